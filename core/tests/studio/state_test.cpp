/*
 * Covers the saved studio state: reading it from JSON, writing it back, the validity rules of
 * looks and placements, the per-camera AI overrides and the clean-up against a list of studios.
 * The reader decides whether the JSON has the right shape, validate() judges single values, and
 * sanitize() drops what no longer fits the known studios. The effective AI flag of a camera
 * combines two sources, the override in the state and the flag in the definition. Definitions come
 * from the built-in studio or a three-camera variant of it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "json/json.h"
#include "studio/definition.h"
#include "studio/state.h"

namespace studio = brindlecast_core::studio;
namespace json = brindlecast_core::json;
using studio::DisplayFit;
using studio::Easing;
using studio::Look;
using studio::Placement;
using studio::StudioState;

namespace {

// Returns a copy, so small_studio() can rename and remove cameras freely; at(0) throws on an empty
// list instead of reading past its end.
studio::StudioDefinition office() {
  auto list = studio::builtin();
  EXPECT_EQ(list.size(), 1u);
  return list.at(0);
}

// A second studio built from the first, with its own id and cameras "a" (AI off by its own
// flag), "b" and "c".
studio::StudioDefinition small_studio() {
  studio::StudioDefinition s = office();
  s.id = "loft";
  // Three cameras are fewer than the four that validate() of a definition asks for. That does not
  // matter here, as the state functions take the definition as it is.
  s.cameras.resize(3);
  s.cameras[0].id = "a";
  s.cameras[0].ai_enabled = false;
  s.cameras[1].id = "b";
  s.cameras[2].id = "c";
  return s;
}

// ---- reading ------------------------------------------------------------------------------

struct ReadCase {
  // Also used as the name of the generated test, so it must be unique and made of letters, digits
  // and underscores.
  const char* name;
  const char* text;
  bool ok;
  StudioState want;            // when ok
  const char* error_has = "";  // when not ok: a piece of the reader's message
};

// Starts from the default state and applies one change, so a case spells out just what its JSON
// sets and expects defaults elsewhere.
StudioState with(auto&& change) {
  StudioState s;
  change(s);
  return s;
}

class StateRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(StateRead, ReadsLeniently) {
  const ReadCase& c = GetParam();
  auto got = studio::state_from_json(c.text);
  // Has to be an assertion that stops the test: the branches below take the value or the error,
  // and just one of them exists.
  ASSERT_EQ(got.has_value(), c.ok) << (got ? std::string("read") : got.error());
  if (c.ok) {
    EXPECT_EQ(*got, c.want);
  } else {
    EXPECT_NE(got.error().find(c.error_has), std::string::npos) << got.error();
  }
}

// Two policies for repeated keys meet in these cases. In records with fixed keys, such as the
// state itself or a placement, a repeat is an error; in maps keyed by a studio or camera id, the
// last value wins. Unknown record keys are skipped, but a missing required key, a wrong type or an
// unlisted word fails, with the key or word in the message.
INSTANTIATE_TEST_SUITE_P(
    Cases, StateRead,
    ::testing::Values(
        ReadCase{"empty_object_is_default", "{}", true, StudioState{}},
        ReadCase{"extra_key_ignored", R"({"theme":"dark","easing":"snappy"})", true,
                 with([](StudioState& s) { s.easing = Easing::Snappy; })},
        ReadCase{"linear_reads", R"({"easing":"linear"})", true,
                 with([](StudioState& s) { s.easing = Easing::Linear; })},
        ReadCase{"unlisted_easing_fails", R"({"easing":"bouncy"})", false, {}, "bouncy"},
        ReadCase{"null_easing_fails", R"({"easing":null})", false, {}, "easing"},
        ReadCase{"active_null_is_none", R"({"active":null})", true, StudioState{}},
        ReadCase{"active_string", R"({"active":"ceo_office"})", true,
                 with([](StudioState& s) { s.active = "ceo_office"; })},
        ReadCase{"active_number_fails", R"({"active":3})", false, {}, "active"},
        ReadCase{"placement_without_y", R"({"placements":{"s":{"x":0.5,"z":-1,"scale":2}}})", true,
                 with([](StudioState& s) {
                   // Order x, y, z, scale. The y is absent from the text and reads as 0, whereas
                   // leaving out z is an error in a later case.
                   s.placements["s"] = {0.5f, 0.0f, -1.0f, 2.0f};
                 })},
        ReadCase{"placement_extra_key_skipped",
                 R"({"placements":{"s":{"x":1,"y":0.25,"z":0,"scale":1,"w":9}}})", true,
                 with([](StudioState& s) {
                   // The unknown "w" must not shift or replace any of the four known values.
                   s.placements["s"] = {1.0f, 0.25f, 0.0f, 1.0f};
                 })},
        ReadCase{"placement_without_z_fails",
                 R"({"placements":{"s":{"x":0,"scale":1}}})",
                 false,
                 {},
                 "z"},
        ReadCase{"placement_repeated_key_fails",
                 R"({"placements":{"s":{"x":0,"x":1,"z":0,"scale":1}}})",
                 false,
                 {},
                 "x"},
        ReadCase{"placement_string_number_fails",
                 R"({"placements":{"s":{"x":"0","z":0,"scale":1}}})",
                 false,
                 {},
                 "x"},
        ReadCase{"look_reads_and_skips",
                 R"({"looks":{"s":{"led":"#ABCDEF","lighting":"day","x":1}}})", true,
                 with([](StudioState& s) {
                   // Lighting comes first here although the text gives led first, as keys are
                   // matched by name. The capitals of the colour are kept as written.
                   s.looks["s"] = {"day", "#ABCDEF"};
                 })},
        ReadCase{
            "look_without_led_fails", R"({"looks":{"s":{"lighting":"day"}}})", false, {}, "led"},
        ReadCase{"display_fit_reads", R"({"display_fit":{"a":"cover","b":"contain"}})", true,
                 with([](StudioState& s) {
                   s.display_fit["a"] = DisplayFit::Cover;
                   s.display_fit["b"] = DisplayFit::Contain;
                 })},
        ReadCase{"display_fit_unknown_fails", R"({"display_fit":{"a":"fill"}})", false, {}, "fill"},
        ReadCase{"map_repeated_key_keeps_last", R"({"display_fit":{"a":"cover","a":"contain"}})",
                 true, with([](StudioState& s) { s.display_fit["a"] = DisplayFit::Contain; })},
        ReadCase{"ai_nested_maps", R"({"ai":{"s":{"wide":false,"closeup":true,"wide":true}}})",
                 true, with([](StudioState& s) {
                   // "wide" appears twice in the text, first false and then true, and ends as
                   // true.
                   s.ai["s"] = {{"closeup", true}, {"wide", true}};
                 })},
        ReadCase{"ai_non_boolean_fails", R"({"ai":{"s":{"wide":1}}})", false, {}, "wide"},
        ReadCase{"record_repeated_key_fails",
                 R"({"easing":"smooth","easing":"linear"})",
                 false,
                 {},
                 "easing"},
        ReadCase{"null_map_fails", R"({"looks":null})", false, {}, "looks"},
        ReadCase{"not_an_object_fails", R"(["smooth"])", false, {}, ""},
        ReadCase{"malformed_fails", R"({"easing":)", false, {}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- writing ------------------------------------------------------------------------------

TEST(StateWrite, DefaultCompactListsEveryKeyInOrder) {
  // Nothing is left out when it is empty: an unset active is written as null and an empty map as
  // {}.
  EXPECT_EQ(
      json::to_compact(StudioState{}),
      R"({"easing":"smooth","active":null,"placements":{},"looks":{},"display_fit":{},"ai":{}})");
}

// Inserts keys out of order on purpose of the comparison below, where each map must come out
// sorted by bytes.
TEST(StateWrite, PrettyFormOrdersMapsByKeyBytes) {
  StudioState s;
  s.easing = Easing::Snappy;
  s.active.emplace("ceo_office");
  // 0.1f must be written as 0.1, the shortest form for a float, and not with the extra digits it
  // gets when widened to double.
  s.placements["b"] = {0.1f, 0.0f, -0.5f, 1.25f};
  // Capital B is byte 0x42 and small b is 0x62, so this later entry is written first.
  s.placements["B"] = {1.0f, -1.0f, 0.0f, 0.5f};
  s.looks["ceo_office"] = {"gold", "#ffdcad"};
  s.display_fit["z"] = DisplayFit::Cover;
  s.display_fit["\xC3\xA9"] = DisplayFit::Contain;  // "é" sorts after every ASCII key
  // The underscore is byte 0x5F and z is 0x7A, which puts this entry before "z".
  s.display_fit["_"] = DisplayFit::Contain;
  // The inner map is sorted too: closeup is written before wide.
  s.ai["ceo_office"] = {{"wide", false}, {"closeup", true}};
  EXPECT_EQ(json::to_pretty(s),
            "{\n"
            "  \"easing\": \"snappy\",\n"
            "  \"active\": \"ceo_office\",\n"
            "  \"placements\": {\n"
            "    \"B\": {\n"
            "      \"x\": 1.0,\n"
            "      \"y\": -1.0,\n"
            "      \"z\": 0.0,\n"
            "      \"scale\": 0.5\n"
            "    },\n"
            "    \"b\": {\n"
            "      \"x\": 0.1,\n"
            "      \"y\": 0.0,\n"
            "      \"z\": -0.5,\n"
            "      \"scale\": 1.25\n"
            "    }\n"
            "  },\n"
            "  \"looks\": {\n"
            "    \"ceo_office\": {\n"
            "      \"lighting\": \"gold\",\n"
            "      \"led\": \"#ffdcad\"\n"
            "    }\n"
            "  },\n"
            "  \"display_fit\": {\n"
            "    \"_\": \"contain\",\n"
            "    \"z\": \"cover\",\n"
            "    \"\xC3\xA9\": \"contain\"\n"
            "  },\n"
            "  \"ai\": {\n"
            "    \"ceo_office\": {\n"
            "      \"closeup\": true,\n"
            "      \"wide\": false\n"
            "    }\n"
            "  }\n"
            "}");
  // Both written forms must read back to an equal state, so saving and loading loses nothing,
  // float values included.
  auto back = studio::state_from_json(json::to_pretty(s));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, s);
  auto compact_back = studio::state_from_json(json::to_compact(s));
  ASSERT_TRUE(compact_back) << compact_back.error();
  EXPECT_EQ(*compact_back, s);
}

// ---- validity rules -----------------------------------------------------------------------

struct LookCase {
  // Must be 1 to 24 bytes of small letters and underscores.
  const char* lighting;
  // Must be '#' followed by exactly six hex digits, in either case.
  const char* led;
  bool valid;
};

class LookRule : public ::testing::TestWithParam<LookCase> {};

TEST_P(LookRule, Validates) {
  const LookCase& c = GetParam();
  const auto result = Look{c.lighting, c.led}.validate();
  EXPECT_EQ(result.has_value(), c.valid) << c.lighting << " " << c.led;
  if (!result) {
    // One message serves both fields, so it does not tell which of them was wrong.
    EXPECT_EQ(result.error(), "look: lighting is a [a-z_] id, led is #rrggbb");
  }
}

// Each bad value breaks one thing: 25 bytes of lighting, a capital, a digit, a hyphen, or a colour
// that is too short or too long. "ffdcad0" has the right length of seven but no '#', and "#ffdcag"
// has the right shape but a letter beyond f, so neither a length check nor a prefix check would be
// enough alone.
INSTANTIATE_TEST_SUITE_P(
    Cases, LookRule,
    ::testing::Values(LookCase{"gold", "#ffdcad", true}, LookCase{"warm_day", "#A0B1C2", true},
                      LookCase{"_", "#000000", true},
                      LookCase{"abcdefghijklmnopqrstuvwx", "#ffffff", true},    // 24 bytes
                      LookCase{"abcdefghijklmnopqrstuvwxy", "#ffffff", false},  // 25 bytes
                      LookCase{"", "#ffffff", false}, LookCase{"Gold", "#ffffff", false},
                      LookCase{"gold2", "#ffffff", false}, LookCase{"go-ld", "#ffffff", false},
                      LookCase{"gold", "#fff", false}, LookCase{"gold", "#ffdcad0", false},
                      LookCase{"gold", "ffdcad0", false}, LookCase{"gold", "ffdcad", false},
                      LookCase{"gold", "#ffdcag", false}, LookCase{"gold", "", false}));

struct PlacementCase {
  // Listed as x, y, z, scale.
  Placement p;
  bool valid;
};

class PlacementRule : public ::testing::TestWithParam<PlacementCase> {};

TEST_P(PlacementRule, Validates) {
  const PlacementCase& c = GetParam();
  // in_range() and validate() must agree on each case; the second merely adds a message.
  EXPECT_EQ(c.p.in_range(), c.valid);
  const auto result = c.p.validate();
  EXPECT_EQ(result.has_value(), c.valid);
  if (!result) {
    EXPECT_EQ(result.error(), "placement out of range (x,y,z in -1..1 m, scale 0.5..2)");
  }
}

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// The limits themselves are valid: -1 and 1 for the position, 0.5 and 2 for the scale. Values just
// outside, such as 1.01 or 0.49, fail, and so do NaN and infinity, which would spoil later
// arithmetic.
INSTANTIATE_TEST_SUITE_P(
    Cases, PlacementRule,
    ::testing::Values(PlacementCase{{0, 0, 0, 1}, true}, PlacementCase{{-1, 1, -1, 0.5f}, true},
                      PlacementCase{{1, -1, 1, 2}, true}, PlacementCase{{1.5f, 0, 0, 1}, false},
                      PlacementCase{{0, -1.01f, 0, 1}, false},
                      PlacementCase{{0, 0, 1.01f, 1}, false}, PlacementCase{{0, 0, 0, 3}, false},
                      PlacementCase{{0, 0, 0, 0.49f}, false}, PlacementCase{{kNan, 0, 0, 1}, false},
                      PlacementCase{{0, 0, 0, kInf}, false},
                      PlacementCase{{0, 0, 0, kNan}, false}));

// ---- AI flags -----------------------------------------------------------------------------

TEST(StateAi, DisablingAllButOneCameraSucceedsAndTheLastFails) {
  const auto def = office();
  ASSERT_EQ(def.cameras.size(), 8u);
  StudioState s;
  // The bound i + 1 < size stops one short, so seven of the eight cameras are switched off and the
  // last stays on.
  for (std::size_t i = 0; i + 1 < def.cameras.size(); ++i) {
    ASSERT_TRUE(s.set_ai(def, def.cameras[i].id, false)) << def.cameras[i].id;
    EXPECT_FALSE(s.ai_enabled(def, def.cameras[i].id));
  }
  const std::string& last = def.cameras.back().id;
  // Kept to show that a refused change leaves no trace, not even a stored override for the last
  // camera.
  const StudioState before = s;
  const auto refused = s.set_ai(def, last, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "at least one camera must stay AI-enabled");
  EXPECT_EQ(s, before);
  EXPECT_TRUE(s.ai_enabled(def, last));
}

TEST(StateAi, DisablingAnAlreadyDisabledCameraWhileAllOthersAreOffFails) {
  const auto def = office();
  StudioState s;
  // Writes the overrides directly, because set_ai() would refuse the last one and this state could
  // not be reached through it.
  for (const auto& cam : def.cameras) s.ai["ceo_office"][cam.id] = false;
  const StudioState before = s;
  // What counts is whether some other camera is still on, not whether this call changes anything.
  // Repeating false for a camera that is already off is therefore refused too.
  const auto r = s.set_ai(def, "wide", false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "at least one camera must stay AI-enabled");
  EXPECT_EQ(s, before);
  // Enabling needs no other camera.
  EXPECT_TRUE(s.set_ai(def, "wide", true));
  EXPECT_TRUE(s.ai_enabled(def, "wide"));
}

TEST(StateAi, UnknownCameraFailsAndReadsAsDisabled) {
  const auto def = office();
  StudioState s;
  // An unknown id is refused even when enabling, where the last-camera rule plays no part.
  const auto r = s.set_ai(def, "crane", true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "unknown camera crane");
  // The refusal must not leave an empty map for the studio behind.
  EXPECT_TRUE(s.ai.empty());
  EXPECT_FALSE(s.ai_enabled(def, "crane"));
}

TEST(StateAi, OverridesWinOverDefinitionFlagsAndAreStoredEvenWhenEqual) {
  const auto loft = small_studio();
  StudioState s;
  // Without an override the camera's own flag decides: "a" is off and "b" is on.
  EXPECT_FALSE(s.ai_enabled(loft, "a"));
  EXPECT_TRUE(s.ai_enabled(loft, "b"));

  ASSERT_TRUE(s.set_ai(loft, "b", true));  // equal to its own flag, still stored
  EXPECT_EQ(s.ai.at("loft"), (studio::IdMap<bool>{{"b", true}}));

  // From here the overrides alone change the picture: "a" goes on, then "c" and "b" go off. Both
  // of these are allowed because "a" remains, even though its own flag is off.
  ASSERT_TRUE(s.set_ai(loft, "a", true));
  EXPECT_TRUE(s.ai_enabled(loft, "a"));
  ASSERT_TRUE(s.set_ai(loft, "c", false));
  ASSERT_TRUE(s.set_ai(loft, "b", false));
  // "a" is on only through its override: it is the last one and cannot go.
  EXPECT_FALSE(s.set_ai(loft, "a", false));
  // An override for one studio does not touch another with the same camera ids.
  EXPECT_TRUE(s.ai_enabled(office(), "wide"));
}

// ---- sanitize -----------------------------------------------------------------------------

TEST(StateSanitize, RepairsAgainstTheStudioList) {
  // sanitize() compares the state with this list: "ceo_office" and "loft" are known, "gone" is
  // not.
  const std::vector<studio::StudioDefinition> studios{office(), small_studio()};
  StudioState s;
  s.easing = Easing::Linear;
  s.active = "gone";
  // The first sits on the limits and stays. The second is for a known studio but has x = 1.5, and
  // the third belongs to no studio, so both go.
  s.placements = {
      {"ceo_office", {-1, 0, 0, 0.5f}}, {"loft", {1.5f, 0, 0, 1}}, {"gone", {0, 0, 0, 1}}};
  s.looks = {{"ceo_office", {"gold", "#ffdcad"}},
             {"loft", {"gold", "#fff"}},
             {"gone", {"day", "#000000"}}};
  s.display_fit = {{"loft", DisplayFit::Cover}, {"gone", DisplayFit::Cover}};
  // Cleaned camera by camera: "crane" does not exist in this studio and goes, while the entry for
  // "wide" stays.
  s.ai["ceo_office"] = {{"wide", false}, {"crane", true}};
  s.ai["loft"] = {{"b", false}, {"c", false}};  // with "a" off by its own flag: none left
  s.ai["gone"] = {{"x", true}};

  // Bad entries are dropped, not corrected: 1.5 is not pulled back to 1.
  s.sanitize(studios);

  // Built from the default state, so active is expected to be unset again, and loft is expected to
  // have neither a placement nor a look.
  StudioState want;
  want.easing = Easing::Linear;
  want.placements = {{"ceo_office", {-1, 0, 0, 0.5f}}};
  want.looks = {{"ceo_office", {"gold", "#ffdcad"}}};
  want.display_fit = {{"loft", DisplayFit::Cover}};
  // No entry for loft: its overrides leave no camera on, so the whole map goes instead of one of
  // the two entries being chosen.
  want.ai["ceo_office"] = {{"wide", false}};
  EXPECT_EQ(s, want);
  EXPECT_TRUE(s.ai_enabled(studios[1], "b"));  // the definition's own flags apply again
  EXPECT_FALSE(s.ai_enabled(studios[1], "a"));
}

TEST(StateSanitize, KeepsAValidActiveAndDropsEverythingForAnEmptyList) {
  StudioState s;
  s.active = "ceo_office";
  // A default placement is valid, as the comparison below needs it to survive.
  s.placements["ceo_office"] = {};
  s.looks["ceo_office"] = {"gold", "#ffdcad"};
  s.display_fit["ceo_office"] = DisplayFit::Cover;
  s.ai["ceo_office"] = {{"wide", true}};

  StudioState kept = s;
  kept.sanitize(std::vector{office()});
  // Sanitizing a sound state changes nothing, not even an override that is simply true.
  EXPECT_EQ(kept, s);

  // With no known studios every id is unknown. The easing had its default value, so the result
  // equals a fresh state.
  s.sanitize({});
  EXPECT_EQ(s, StudioState{});
}

TEST(StateSanitize, DropsLooksByEachRule) {
  // Two states are needed because the map holds one look per studio. Both looks have a good
  // colour, so the lighting alone is at fault: a capital in one, a digit in the other.
  StudioState s;
  s.looks["ceo_office"] = {"Gold", "#ffdcad"};
  StudioState digit;
  digit.looks["ceo_office"] = {"gold1", "#ffdcad"};
  for (StudioState* st : {&s, &digit}) {
    st->sanitize(std::vector{office()});
    EXPECT_TRUE(st->looks.empty());
  }
}

TEST(StateSanitize, StudioWithEveryOverrideOffLosesItsMap) {
  const auto def = office();
  StudioState s;
  // Fills the map directly, since set_ai() would refuse to switch off the last camera.
  for (const auto& cam : def.cameras) s.ai["ceo_office"][cam.id] = false;
  s.sanitize(std::vector{def});
  EXPECT_TRUE(s.ai.empty());
  // With the map gone the definition's flags apply again, so no studio is left without an AI
  // camera.
  for (const auto& cam : def.cameras) EXPECT_TRUE(s.ai_enabled(def, cam.id)) << cam.id;
}

}  // namespace
