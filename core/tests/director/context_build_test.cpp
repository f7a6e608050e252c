/*
 * Checks what context::build gathers from a Director, a list of final texts and an optional
 * partial text. Small helpers assemble the Director from the single built-in studio, a set of
 * camera ids and a profile looked up by id. The plain tests compare cameras, finals and partial
 * with exact expectations, and a parameterised suite runs the same studio against varied profiles
 * to see which transitions remain. The cleaned partial is compared with the result of
 * context::clip.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "director/context.h"
#include "director/machine.h"
#include "director/profile.h"
#include "studio/definition.h"

namespace brindlecast_core::director {
namespace {

using context::Context;
using context::CtxCamera;

// Relies on the built-in list holding exactly one studio; at(0) throws on an empty list instead of
// reading past its end.
studio::StudioDefinition office() {
  auto list = studio::builtin();
  EXPECT_EQ(list.size(), 1u);
  return list.at(0);
}

DirectorProfile builtin_profile(const std::string& id) {
  for (auto& p : profile::builtin()) {
    if (p.id == id) return p;
  }
  // ASSERT macros can't be used in a function that returns a value, so an unknown id records a
  // failure and a default profile is returned.
  ADD_FAILURE() << "no built-in profile " << id;
  return {};
}

machine::AiSet every_camera(const studio::StudioDefinition& s) {
  machine::AiSet ai;
  for (const auto& c : s.cameras) ai.insert(c.id);
  return ai;
}

// Studio and timings are fixed here, which leaves the AI set and the profile as the parts a test
// varies.
Director director(machine::AiSet ai, DirectorProfile profile) {
  return Director(office(), std::move(ai), std::move(profile), machine::DirectorTimings{});
}

TEST(ContextBuild, BuiltInStudioWithBroadcastListsEveryCameraAndItsTransitions) {
  const auto s = office();
  const Context ctx =
      context::build(director(every_camera(s), builtin_profile("broadcast")), {}, std::nullopt);
  const std::vector<CtxCamera> want = {
      {"wide", "Whole suite with skyline and display wall"},
      {"presenter", "Speaker at the desk"},
      {"balanced", "Speaker with the display wall behind"},
      {"display", "Display wall"},
      {"right_angle", "Three-quarter from the right, desk and wall"},
      {"left_angle", "Three-quarter from the left, skyline behind"},
      {"closeup", "Tight on the speaker"},
      {"low_hero", "Low angle looking up at speaker and display"},
  };
  EXPECT_EQ(ctx.cameras, want);
  EXPECT_EQ(ctx.transitions, (std::vector<Transition>{Transition::Dissolve, Transition::Track}));
  EXPECT_TRUE(ctx.finals.empty());
  EXPECT_FALSE(ctx.partial.has_value());
}

TEST(ContextBuild, CamerasFollowStudioOrderAndOnlyTheAiSet) {
  const Context some = context::build(
      director({"closeup", "wide", "balanced"}, builtin_profile("dynamic")), {}, std::nullopt);
  std::vector<std::string> ids;
  for (const auto& c : some.cameras) ids.push_back(c.id);
  // The result matches neither the order given (closeup, wide, balanced) nor alphabetical order
  // (balanced, closeup, wide), so it has to come from the studio's own list.
  EXPECT_EQ(ids, (std::vector<std::string>{"wide", "balanced", "closeup"}));

  // Ids the studio doesn't have add no entry and cause no failure.
  const Context none =
      context::build(director({"crane", "jib"}, builtin_profile("dynamic")), {}, std::nullopt);
  EXPECT_TRUE(none.cameras.empty());
}

struct TransitionCase {
  // Becomes the suffix of the generated test name, so it must be unique in the suite and hold only
  // letters, digits and underscores.
  const char* name;
  DirectorProfile profile;
  std::vector<Transition> want;
};

// Takes the profile by value, so a case changes its own copy.
DirectorProfile tweak(DirectorProfile p, std::vector<Transition> allowed, float track_per_min) {
  p.allowed_transitions = std::move(allowed);
  p.track_per_min = track_per_min;
  return p;
}

class ContextTransitions : public ::testing::TestWithParam<TransitionCase> {};

TEST_P(ContextTransitions, FollowTheProfile) {
  const auto s = office();
  const Context ctx =
      context::build(director(every_camera(s), GetParam().profile), {}, std::nullopt);
  EXPECT_EQ(ctx.transitions, GetParam().want);
}

using T = Transition;
// A track budget of 0 or below takes Track out of the list although the profile allows it: {Track,
// Cut} with 0.0 leaves {Cut}. With a budget of 1.0 the list passes unchanged, repeats included, so
// entries are filtered but not deduplicated. Preferring track on corporate, which by itself gives
// Cut and Dissolve, yields Track and then Dissolve.
INSTANTIATE_TEST_SUITE_P(
    Cases, ContextTransitions,
    ::testing::Values(
        TransitionCase{"dynamic", builtin_profile("dynamic"), {T::Cut, T::Dissolve, T::Track}},
        TransitionCase{"corporate", builtin_profile("corporate"), {T::Cut, T::Dissolve}},
        TransitionCase{
            "style_cut",
            builtin_profile("dynamic").with_prefs({profile::TransitionStyle::Cut, {}, {}}),
            {T::Cut}},
        TransitionCase{
            "style_track",
            builtin_profile("corporate").with_prefs({profile::TransitionStyle::Track, {}, {}}),
            {T::Track, T::Dissolve}},
        TransitionCase{"track_without_budget",
                       tweak(builtin_profile("dynamic"), {T::Track, T::Cut}, 0.0f),
                       {T::Cut}},
        TransitionCase{"negative_budget",
                       tweak(builtin_profile("dynamic"), {T::Cut, T::Track}, -1.0f),
                       {T::Cut}},
        TransitionCase{
            "duplicates_stay",
            tweak(builtin_profile("dynamic"), {T::Cut, T::Track, T::Cut, T::Track}, 1.0f),
            {T::Cut, T::Track, T::Cut, T::Track}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ContextBuild, TakesTheNewestFiveFinalsBeforeClipping) {
  const auto s = office();
  const Director d = director(every_camera(s), builtin_profile("broadcast"));
  const std::vector<std::string> seven = {"one", "two", "three", "four", "five", "six", "seven"};
  EXPECT_EQ(context::build(d, seven, std::nullopt).finals,
            (std::vector<std::string>{"three", "four", "five", "six", "seven"}));

  // The newest five are taken first: three, four, five, six and the blank one. The blank is
  // dropped afterwards and "two" isn't brought back to fill its place, so four remain.
  const std::vector<std::string> newest_blank = {"one",  "two", "  three\n", "four",
                                                 "five", "six", " \t "};
  EXPECT_EQ(context::build(d, newest_blank, std::nullopt).finals,
            (std::vector<std::string>{"three", "four", "five", "six"}));

  const std::vector<std::string> short_list = {"  so   this is\tthe chart  "};
  EXPECT_EQ(context::build(d, short_list, std::nullopt).finals,
            (std::vector<std::string>{"so this is the chart"}));
}

TEST(ContextBuild, PartialIsClippedAndLeftOutWhenEmpty) {
  const auto s = office();
  const Director d = director(every_camera(s), builtin_profile("broadcast"));
  // A piece is 12 bytes, so the loop ends after 42 pieces at 504. Collapsed, a piece takes 11
  // characters, which still makes 461 without the last space, so the cut at 300 applies.
  std::string long_partial;
  while (long_partial.size() < 500) long_partial += "next  slide\n";
  const Context ctx = context::build(d, {}, long_partial);
  ASSERT_TRUE(ctx.partial.has_value());
  EXPECT_EQ(*ctx.partial, context::clip(long_partial));
  EXPECT_EQ(ctx.partial->size(), 300u);
  EXPECT_EQ(ctx.partial->substr(0, 22), "next slide next slide ");

  // A partial that clips to nothing is reported as absent, not as an empty string; U+3000 counts
  // as white space here.
  EXPECT_FALSE(context::build(d, {}, std::string(" \n\t\u3000 ")).partial.has_value());
  EXPECT_FALSE(context::build(d, {}, std::string()).partial.has_value());
  EXPECT_EQ(context::build(d, {}, std::string(" hello ")).partial,
            std::optional<std::string>("hello"));
}

}  // namespace
}  // namespace brindlecast_core::director
