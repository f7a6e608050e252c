// Director profiles: the built-in table, the strict reader and its ordered checks, the writer
// and with_prefs.
#include "director/profile.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "director/fixtures.h"
#include "json/json.h"
#include "log/log.h"

namespace brindlecast_core::director {
namespace {

using namespace testing;
using profile::load;

// Pins three ways a profile is made or changed: read from text, checked as a struct, and derived
// from another profile. The fixture functions supply valid starting values, and each test alters
// its own copy, so a test can break one rule at a time. For reading, a fixture is turned into
// JSON, edited in one member and passed to load; a failure comes back as a message rather than an
// exception. Whole structs are compared where possible, so a change to a built-in number must also
// be made in its fixture.
TEST(ProfileBuiltin, LoadsTheThreeProfilesInTableOrder) {
  // The capture has to exist before the table is loaded, otherwise an error logged during that
  // call would escape the zero count checked below.
  log::ScopedCapture cap;
  const auto all = profile::builtin();
  ASSERT_EQ(all.size(), 3u);
  DirectorProfile want_corporate = corporate();
  want_corporate.name = "Corporate";
  want_corporate.description =
      "Calm and steady: few cuts, mostly the balanced and display shots, no camera moves.";
  want_corporate.prompt_hint =
      "Prefer staying on the current shot. Switch only for a clear reason such as the speaker "
      "referring to the screen.";
  DirectorProfile want_dynamic = dynamic();
  want_dynamic.name = "Dynamic";
  want_dynamic.description = "Lively: switches readily and uses camera moves.";
  want_dynamic.prompt_hint =
      "Keep the picture moving. Use close shots for emphasis and camera moves when the topic "
      "changes.";
  DirectorProfile want_broadcast = broadcast();
  want_broadcast.name = "Broadcast";
  want_broadcast.description =
      "News style: clean dissolves, occasional slow moves, avoids repeating a shot.";
  want_broadcast.prompt_hint =
      "Vary shots like a news director. Avoid returning to the same shot twice in a row.";
  EXPECT_EQ(all[0], want_corporate);
  EXPECT_EQ(all[1], want_dynamic);
  EXPECT_EQ(all[2], want_broadcast);
  EXPECT_EQ(cap->size(), 0u);

  // The texts themselves: one object each, a line break before "prompt_hint" and at the end.
  for (std::string_view text : profile::builtin_texts()) {
    // Searching for the newline together with the key pins the layout of the text; the same JSON
    // on one line would load equally well but fail here.
    EXPECT_NE(text.find("\n\"prompt_hint\""), std::string_view::npos);
    EXPECT_TRUE(text.ends_with("}\n"));
  }
}

TEST(ProfileBuiltin, FailingTextIsLoggedAndSkipped) {
  log::ScopedCapture cap;
  // The faulty text sits between two good ones, and the good ones are in reverse table order. This
  // shows that loading goes on after a failure and that results follow the input order.
  const std::vector<std::string_view> texts = {
      profile::builtin_texts()[2],
      R"({"version":2})",
      profile::builtin_texts()[0],
  };
  const auto got = profile::load_each(texts);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].id, "broadcast");
  EXPECT_EQ(got[1].id, "corporate");
  const auto events = cap->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, log::Level::Error);
  EXPECT_EQ(events[0].target, "brindlecast_core::director::profile");
  // The faulty text holds only the version key, so it fails as an incomplete object before its
  // version number is judged.
  EXPECT_TRUE(events[0].message.starts_with("profile json: ")) << events[0].message;
}

// A valid profile text with one member replaced (or, with an empty value, removed) or added.
std::string text_with(const std::string& key, const std::string& value) {
  json::Value v = json::to_value(dynamic());
  auto& members = v.as_object().members;
  bool found = false;
  for (auto it = members.begin(); it != members.end(); ++it) {
    if (it->key == key) {
      found = true;
      if (value.empty()) {
        members.erase(it);
      } else {
        // Parsing the value keeps its JSON type, so 500.0 stays a float and can be told from an
        // integer duration.
        it->value = json::parse(value);
      }
      // Leaving the loop here is required after an erase, which makes the iterator unusable for
      // the next step.
      break;
    }
  }
  // Reached for a key the writer does not produce, such as "tags". An empty value makes sense only
  // for a key that is present, since here it would go to the parser.
  if (!found) v.add(key, json::parse(value));
  return json::write_compact(v);
}

TEST(ProfileLoad, ChecksAndMessages) {
  struct Row {
    const char* name;
    std::string text;
    const char* error;  // nullptr: loads; "profile json: " rows compare the prefix
  };
  // Ids one byte either side of the length limit: 32 is accepted and 33 is refused.
  const std::string id32(32, 'p');
  const std::string id33(33, 'p');
  // Limits are inclusive, so most come as a pair: hold_bias 1 loads and 1.01 does not. The row
  // where version 2 wins has bad values in its other keys but leaves out both durations, so those
  // two may be absent, unlike dwell_multiplier.
  const std::vector<Row> rows = {
      {"the dynamic profile as written", text_with("id", "\"dynamic\""), nullptr},
      {"version 2", text_with("version", "2"), "unsupported version 2"},
      {"version 2 wins over other faults",
       R"({"version":2,"id":"","name":"","description":"","prompt_hint":"","hold_bias":9,"repeat_penalty":9,"allowed_transitions":[],"track_per_min":9,"dwell_multiplier":9})",
       "unsupported version 2"},
      {"empty id", text_with("id", "\"\""), "bad id"},
      {"33-byte id", text_with("id", "\"" + id33 + "\""), "bad id"},
      {"32-byte id", text_with("id", "\"" + id32 + "\""), nullptr},
      {"hold_bias 1", text_with("hold_bias", "1"), nullptr},
      {"hold_bias 1.01", text_with("hold_bias", "1.01"), "profile dynamic: value out of range"},
      {"hold_bias -0.1", text_with("hold_bias", "-0.1"), "profile dynamic: value out of range"},
      {"repeat_penalty 0.3", text_with("repeat_penalty", "0.3"), nullptr},
      {"repeat_penalty 0.31", text_with("repeat_penalty", "0.31"),
       "profile dynamic: value out of range"},
      {"track_per_min 6", text_with("track_per_min", "6"), nullptr},
      {"track_per_min 6.5", text_with("track_per_min", "6.5"),
       "profile dynamic: value out of range"},
      {"dwell_multiplier 0.5", text_with("dwell_multiplier", "0.5"), nullptr},
      {"dwell_multiplier 2", text_with("dwell_multiplier", "2"), nullptr},
      {"dwell_multiplier 0.49", text_with("dwell_multiplier", "0.49"),
       "profile dynamic: value out of range"},
      {"only track", text_with("allowed_transitions", "[\"track\"]"),
       "profile dynamic: needs cut or dissolve"},
      {"no transitions", text_with("allowed_transitions", "[]"),
       "profile dynamic: needs cut or dissolve"},
      {"track and cut", text_with("allowed_transitions", "[\"track\",\"cut\"]"), nullptr},
      {"duplicates allowed", text_with("allowed_transitions", "[\"cut\",\"cut\"]"), nullptr},
      {"unknown transition", text_with("allowed_transitions", "[\"wipe\"]"), "profile json: "},
      {"missing dwell_multiplier", text_with("dwell_multiplier", ""), "profile json: "},
      {"extra key tags", text_with("tags", "[]"), "profile json: "},
      {"durations null", text_with("dissolve_ms", "null"), nullptr},
      {"negative duration", text_with("track_ms", "-5"), "profile json: "},
      {"a float duration", text_with("track_ms", "500.0"), "profile json: "},
      {"version as float", text_with("version", "1.0"), "profile json: "},
      {"not an object", "[1]", "profile json: "},
      {"a key given twice", R"({"version":1,"version":1})", "profile json: "},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const auto got = load(r.text);
    if (!r.error) {
      // The streamed error is evaluated only when the expectation fails, so error() is not called
      // on a result that holds a value.
      EXPECT_TRUE(got.has_value()) << got.error();
      continue;
    }
    // This must stop the test on failure, because error() may not be read from a successful
    // result.
    ASSERT_FALSE(got.has_value());
    const std::string_view want = r.error;
    // The rest of such a message is detail from the JSON reading, so only the prefix is fixed,
    // plus the rule that something follows it.
    if (want == "profile json: ") {
      EXPECT_TRUE(got.error().starts_with(want)) << got.error();
      EXPECT_GT(got.error().size(), want.size());
    } else {
      EXPECT_EQ(got.error(), want);
    }
  }
}

// Calls validate directly because JSON has no way to write NaN or infinity.
TEST(ProfileLoad, ValueRangeIsCheckedBeforeTransitions) {
  DirectorProfile p = dynamic();
  // The empty list stays in place for all three checks, so each would report the missing cut or
  // dissolve if transitions were looked at first.
  p.allowed_transitions = {};
  p.repeat_penalty = 0.5f;
  EXPECT_EQ(p.validate().error(), "profile dynamic: value out of range");
  // NaN makes every ordered comparison false, so a check that only asks whether the value is below
  // the minimum or above the maximum would let it through.
  p.repeat_penalty = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(p.validate().error(), "profile dynamic: value out of range");
  // Put back in range so that the infinite budget is the only range fault left.
  p.repeat_penalty = 0.0f;
  p.track_per_min = std::numeric_limits<float>::infinity();
  EXPECT_EQ(p.validate().error(), "profile dynamic: value out of range");
}

TEST(ProfileJson, WritesAllTwelveKeysInOrder) {
  DirectorProfile p = profile::builtin()[2];
  // Also fixes the number format: 0.35 is written short although the float is not exactly 0.35,
  // 1.0 keeps its decimal, and absent durations appear as null instead of being left out.
  EXPECT_EQ(
      json::to_compact(p),
      R"({"version":1,"id":"broadcast","name":"Broadcast","description":"News style: clean dissolves, occasional slow moves, avoids repeating a shot.","prompt_hint":"Vary shots like a news director. Avoid returning to the same shot twice in a row.","hold_bias":0.35,"repeat_penalty":0.25,"allowed_transitions":["dissolve","track"],"track_per_min":1.0,"dwell_multiplier":1.0,"dissolve_ms":null,"track_ms":null})");
  p.dissolve_ms = 450;
  p.track_ms = 3000;
  const std::string text = json::to_compact(p);
  EXPECT_TRUE(text.ends_with(R"("dissolve_ms":450,"track_ms":3000})")) << text;
  const auto back = load(text);
  ASSERT_TRUE(back.has_value()) << back.error();
  // With both durations set, reading the written text must give back an equal struct, floats
  // included.
  EXPECT_EQ(*back, p);
  // The profile list is an array of compact objects in table order.
  const std::string list = json::to_compact(profile::builtin());
  EXPECT_TRUE(list.starts_with(R"([{"version":1,"id":"corporate",)")) << list;
}

TEST(ProfileWithPrefs, ReshapesACopy) {
  struct Row {
    const char* name;
    DirectorProfile base;
    TransitionPrefs prefs;
    std::vector<Transition> allowed;
    float track_per_min;
    bool track_hint;
  };
  // Starts above the 3.0 that the track style guarantees, to show that the budget is raised to a
  // minimum and not overwritten.
  DirectorProfile fast_mover = dynamic();
  fast_mover.track_per_min = 5.0f;
  // Track puts camera moves first and lifts the budget to at least 3.0, while cut and dissolve
  // leave one transition and drop dynamic's budget from 2.0 to 0.0.
  const std::vector<Row> rows = {
      {"track on corporate",
       corporate(),
       {TransitionStyle::Track, std::nullopt, std::nullopt},
       {Transition::Track, Transition::Dissolve},
       3.0f,
       true},
      {"track keeps a larger budget",
       fast_mover,
       {TransitionStyle::Track, std::nullopt, std::nullopt},
       {Transition::Track, Transition::Dissolve},
       5.0f,
       true},
      {"cut on dynamic",
       dynamic(),
       {TransitionStyle::Cut, std::nullopt, std::nullopt},
       {Transition::Cut},
       0.0f,
       false},
      {"dissolve on dynamic",
       dynamic(),
       {TransitionStyle::Dissolve, std::nullopt, std::nullopt},
       {Transition::Dissolve},
       0.0f,
       false},
      {"auto changes only durations",
       dynamic(),
       {TransitionStyle::Auto, 300, 4000},
       {Transition::Cut, Transition::Dissolve, Transition::Track},
       2.0f,
       false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    DirectorProfile base = r.base;
    // Set to values no row asks for, so a duration that was kept by mistake differs from both a
    // replaced and a cleared one.
    base.dissolve_ms = 999;
    base.track_ms = 999;
    base.prompt_hint = "Hint.";
    const DirectorProfile got = base.with_prefs(r.prefs);
    EXPECT_EQ(got.allowed_transitions, r.allowed);
    EXPECT_EQ(got.track_per_min, r.track_per_min);
    EXPECT_EQ(got.dissolve_ms, r.prefs.dissolve_ms);  // always replaced, absent clears
    EXPECT_EQ(got.track_ms, r.prefs.track_ms);
    EXPECT_EQ(got.prompt_hint,
              r.track_hint ? "Hint. Prefer camera moves (track) over dissolves." : "Hint.");
    // Every reshaped profile must still pass the checks; the track style keeps dissolve in its
    // list because track alone would be refused.
    EXPECT_TRUE(got.validate().has_value());
    EXPECT_EQ(got.id, base.id);
    EXPECT_EQ(base.dissolve_ms, 999u);  // the original is untouched
  }
  const std::string suffix = " Prefer camera moves (track) over dissolves.";
  EXPECT_EQ(suffix.size(), 44u);
  const auto corp = profile::builtin()[0];
  // Repeats the hint check on a real built-in text: the suffix brings its own leading space and
  // the original wording stays in front.
  EXPECT_EQ(corp.with_prefs({TransitionStyle::Track, std::nullopt, std::nullopt}).prompt_hint,
            corp.prompt_hint + suffix);
}

}  // namespace
}  // namespace brindlecast_core::director
