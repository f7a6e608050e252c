// The decision vocabulary: enumeration spellings and display names, the answer check with its
// ordered rules, and the JSON form of shots.
#include "director/decision.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "director/fixtures.h"
#include "director/machine.h"
#include "json/json.h"

namespace brindlecast_core::director {
namespace {

using namespace testing;

TEST(DirectorEnums, SpellingsAndDisplayNames) {
  EXPECT_EQ(spelling(Transition::Cut), "cut");
  EXPECT_EQ(spelling(Transition::Dissolve), "dissolve");
  EXPECT_EQ(spelling(Transition::Track), "track");
  EXPECT_EQ(display_name(Transition::Cut), "Cut");
  EXPECT_EQ(display_name(Transition::Dissolve), "Dissolve");
  EXPECT_EQ(display_name(Transition::Track), "Track");
  EXPECT_EQ(spelling(Action::Hold), "hold");
  EXPECT_EQ(spelling(Action::Switch), "switch");
  EXPECT_EQ(display_name(Action::Hold), "Hold");
  EXPECT_EQ(display_name(Action::Switch), "Switch");
  const std::vector<std::string_view> intents = {"presenter", "display", "overview", "balanced",
                                                 "hold"};
  // The cast from the index also pins the enumerators' order: presenter has to be 0 and hold 4.
  for (std::size_t i = 0; i < intents.size(); ++i) {
    EXPECT_EQ(spelling(static_cast<Intent>(i)), intents[i]);
  }
  struct StateRow {
    DirectorState s;
    const char* spelling;
    const char* name;
  };
  // A state has two separate forms: upper case with underscores as its spelling, and joined words
  // without a space as its display name.
  const std::vector<StateRow> states = {
      {DirectorState::Disabled, "DISABLED", "Disabled"},
      {DirectorState::Idle, "IDLE", "Idle"},
      {DirectorState::Holding, "HOLDING", "Holding"},
      {DirectorState::TransitionPending, "TRANSITION_PENDING", "TransitionPending"},
      {DirectorState::Transitioning, "TRANSITIONING", "Transitioning"},
      {DirectorState::ManualOverride, "MANUAL_OVERRIDE", "ManualOverride"},
      {DirectorState::Degraded, "DEGRADED", "Degraded"},
  };
  for (const auto& r : states) {
    EXPECT_EQ(spelling(r.s), r.spelling);
    EXPECT_EQ(display_name(r.s), r.name);
    // The spelling, not the display name, is what converts back to the enumerator.
    EXPECT_EQ(json::enum_from<DirectorState>(r.spelling), r.s);
  }
}

// ---- decision::validate -------------------------------------------------------------------

enum class Want { Accepted, Hold, Held, Invalid };

// One answer and the circumstances it is judged in. The defaults describe an ordinary ask, and a
// row overrides them by position, so a row that changes a late field has to spell out the ones
// before it. Inserting or moving a field shifts the meaning of the existing rows.
struct Row {
  const char* name;
  std::string text;
  // Accepted expects a decision and Hold a success without one. Held and Invalid both expect an
  // error and differ in the kind of the Rejection.
  Want want;
  std::string reason = {};       // held or invalid: the exact reason ("bad json: " rows: prefix)
  const char* target = nullptr;  // accepted: the decision
  // Compared for accepted rows alone; in the others it is a filler that lets the row reach the
  // fields after it.
  Transition transition = Transition::Cut;
  // Decides which transitions pass and how high the confidence threshold lies: with the default
  // minimum of 0.55 it is 0.73 for corporate and 0.58 for dynamic.
  DirectorProfile profile = corporate();
  // Milliseconds since the ask. With a deadline of 3500, an answer at 3500 is in time and one at
  // 3501 is late. Lateness is checked before the confidence range, so confidence 1.5 after 4000 ms
  // is reported as a missed deadline.
  std::uint64_t elapsed = 100;
  // A camera found in this list needs more confidence. Under corporate, 0.8 for closeup clears
  // 0.73 when closeup isn't listed and is held when it appears once. Under dynamic, 0.6 clears
  // 0.58 but is held after two recent uses.
  std::vector<std::string> recent = {};
  // Consulted after the studio's own cameras: an unknown camera together with an empty set is
  // reported as unknown, not as disabled.
  machine::AiSet ai = all_cameras(ceo_office());
  // Single precision matters at the boundary: 0.58 read as a float lies just below dynamic's
  // threshold of 0.58000004 and is held, while 0.73 meets corporate's threshold and passes.
  float min_confidence = 0.55f;
};

// Trailing spaces change the size without changing the answer. A size below the text's own length
// would cut the text instead.
std::string padded(std::string text, std::size_t size) {
  text.resize(size, ' ');
  return text;
}

std::string sw(const std::string& cam, const std::string& tr, double conf) {
  return switch_answer(cam, tr, conf);
}

// The track budget of 0 is what makes a track switch fail here. The id is changed because the
// rejection quotes it, as in "not allowed by profile no_moves".
DirectorProfile listing_track_without_budget() {
  DirectorProfile p = dynamic();
  p.id = "no_moves";
  p.track_per_min = 0.0f;
  return p;
}

// A hold bias of 1 together with the minimum confidence of 0.9 in its rows drives the threshold to
// the cap of 0.99, so 0.99 passes and 0.98 is held.
DirectorProfile always_hold() {
  DirectorProfile p = corporate();
  p.hold_bias = 1.0f;
  return p;
}

// The rows follow the order of the checks. Several break two rules at once to prove which one is
// reported, so moving a check changes the expected reasons.
TEST(DecisionValidate, ChecksInOrder) {
  // Leaves closeup in the studio but out of the AI set, which separates "not enabled" from
  // "unknown camera".
  const machine::AiSet no_closeup = [] {
    auto a = all_cameras(ceo_office());
    a.erase("closeup");
    return a;
  }();
  // Size is judged on the raw text, padding included, so 4097 bytes fail whatever they hold.
  // Trimming then accepts Unicode white space but not ill-formed bytes such as a lone A0 or the
  // overlong C0 A0. The reader refuses unknown, missing and repeated keys; a null is accepted for
  // the target, transition and intent but not for the reason. Version comes next: an absent one
  // counts as 1, and version 2 is reported even when the answer is also late and its confidence
  // out of range.
  const std::vector<Row> rows = {
      // 1. size
      {"4097 bytes is too large", padded(sw("closeup", "cut", 0.9), 4097), Want::Invalid,
       "payload too large"},
      {"4096 bytes padded with spaces is read", padded(sw("closeup", "cut", 0.9), 4096),
       Want::Accepted, "", "closeup"},
      {"4097 bytes of anything is too large", std::string(4097, 'x'), Want::Invalid,
       "payload too large"},
      // 2. reading
      {"whitespace around the object", "\n\t  " + sw("closeup", "cut", 0.9) + " \r\n",
       Want::Accepted, "", "closeup"},
      {"Unicode white space around the object",
       "\u00a0\u3000\u2028" + sw("closeup", "cut", 0.9) + "\u0085\u202f\u00a0", Want::Accepted, "",
       "closeup"},
      {"other characters around the object are not trimmed", sw("closeup", "cut", 0.9) + "\u00e9",
       Want::Invalid, "bad json: "},
      {"a stray byte is not trimmed", "\xa0" + sw("closeup", "cut", 0.9), Want::Invalid,
       "bad json: "},
      {"an overlong two-byte space is not trimmed", "\xc0\xa0" + sw("closeup", "cut", 0.9),
       Want::Invalid, "bad json: "},
      {"an overlong three-byte line feed is not trimmed",
       sw("closeup", "cut", 0.9) + "\xe0\x80\x8a", Want::Invalid, "bad json: "},
      {"not JSON", "hello", Want::Invalid, "bad json: "},
      {"an extra key", R"({"action":"hold","confidence":0.5,"camera":"wide"})", Want::Invalid,
       "bad json: unknown key \"camera\""},
      {"no confidence", R"({"action":"hold"})", Want::Invalid, "bad json: missing key"},
      {"no action", R"({"confidence":0.5})", Want::Invalid, "bad json: missing key"},
      {"a key given twice", R"({"action":"hold","confidence":0.5,"confidence":0.6})", Want::Invalid,
       "bad json: duplicate key \"confidence\""},
      {"something after the object", sw("closeup", "cut", 0.9) + " {}", Want::Invalid,
       "bad json: "},
      {"two objects' worth of text", "[" + sw("closeup", "cut", 0.9) + "]", Want::Invalid,
       "bad json: "},
      {"unknown action", R"({"action":"jump","confidence":0.5})", Want::Invalid,
       "bad json: unknown value \"jump\""},
      {"unknown transition",
       R"({"action":"switch","target_camera_id":"closeup","transition":"wipe","confidence":0.9})",
       Want::Invalid, "bad json: unknown value \"wipe\""},
      {"reason null is not accepted", R"({"action":"hold","confidence":0.5,"reason":null})",
       Want::Invalid, "bad json: "},
      {"confidence as text", R"({"action":"hold","confidence":"high"})", Want::Invalid,
       "bad json: "},
      {"reason, intent and nulls for optionals",
       R"({"version":1,"action":"switch","target_camera_id":"closeup","transition":"cut","intent":"presenter","confidence":0.9,"reason":"emphasis"})",
       Want::Accepted, "", "closeup"},
      {"null target and transition on a hold",
       R"({"action":"hold","target_camera_id":null,"transition":null,"intent":null,"confidence":0.5})",
       Want::Hold},
      // 3. version
      {"version 2", R"({"version":2,"action":"hold","confidence":0.5})", Want::Invalid,
       "unsupported version"},
      {"version 2 wins over a late, out-of-range answer",
       R"({"version":2,"action":"hold","confidence":7})", Want::Invalid, "unsupported version",
       nullptr, Transition::Cut, corporate(), 9000},
      {"absent version counts as 1", R"({"action":"hold","confidence":0.5})", Want::Hold},
      // 4. deadline
      {"3501 ms after the ask", sw("closeup", "cut", 0.9), Want::Invalid,
       "missed deadline (3501 ms)", nullptr, Transition::Cut, corporate(), 3501},
      {"3500 ms is in time", sw("closeup", "cut", 0.9), Want::Accepted, "", "closeup",
       Transition::Cut, corporate(), 3500},
      {"late beats a bad confidence", sw("closeup", "cut", 1.5), Want::Invalid,
       "missed deadline (4000 ms)", nullptr, Transition::Cut, corporate(), 4000},
      // 5. confidence
      {"hold with confidence 1.5", hold_answer(1.5), Want::Invalid, "confidence outside 0..1"},
      {"negative confidence", hold_answer(-0.1), Want::Invalid, "confidence outside 0..1"},
      {"confidence 0 and 1 are inside", hold_answer(0), Want::Hold},
      {"confidence 1", sw("closeup", "cut", 1), Want::Accepted, "", "closeup"},
      // 6. hold
      {"hold with confidence 0.2 and no target", hold_answer(0.2), Want::Hold},
      {"hold naming an unknown camera is still a hold",
       R"({"action":"hold","target_camera_id":"nope","transition":"track","confidence":0.5})",
       Want::Hold, "", nullptr, Transition::Cut, broadcast()},
      // 7.-11. switch shape
      {"switch without target", R"({"action":"switch","transition":"cut","confidence":0.9})",
       Want::Invalid, "switch without target_camera_id"},
      {"switch with null target",
       R"({"action":"switch","target_camera_id":null,"transition":"cut","confidence":0.9})",
       Want::Invalid, "switch without target_camera_id"},
      {"unknown camera is quoted and escaped", sw(R"(no\"pe)", "cut", 0.9), Want::Invalid,
       R"(unknown camera "no\"pe")"},
      {"camera outside the AI set",
       sw("closeup", "cut", 0.9),
       Want::Invalid,
       "camera closeup is not enabled for the director",
       nullptr,
       Transition::Cut,
       corporate(),
       100,
       {},
       no_closeup},
      {"unknown camera is reported before the AI set",
       sw("nope", "cut", 0.9),
       Want::Invalid,
       R"(unknown camera "nope")",
       nullptr,
       Transition::Cut,
       corporate(),
       100,
       {},
       {}},
      {"switch without transition",
       R"({"action":"switch","target_camera_id":"closeup","confidence":0.9})", Want::Invalid,
       "switch without transition"},
      {"cut with broadcast", sw("closeup", "cut", 0.9), Want::Invalid,
       "transition Cut not allowed by profile broadcast", nullptr, Transition::Cut, broadcast()},
      {"track with corporate", sw("closeup", "track", 0.9), Want::Invalid,
       "transition Track not allowed by profile corporate"},
      {"listed track without a move budget", sw("closeup", "track", 0.9), Want::Invalid,
       "transition Track not allowed by profile no_moves", nullptr, Transition::Cut,
       listing_track_without_budget()},
      {"track with broadcast", sw("closeup", "track", 0.9), Want::Accepted, "", "closeup",
       Transition::Track, broadcast()},
      // 12. on air
      {"switch to the camera on air is held", sw("balanced", "dissolve", 0.9), Want::Held,
       "already on that camera"},
      // 13. threshold (corporate: 0.73; dynamic: 0.58; all in single precision)
      {"corporate 0.8, not recent",
       sw("closeup", "dissolve", 0.8),
       Want::Accepted,
       "",
       "closeup",
       Transition::Dissolve,
       corporate(),
       100,
       {"wide", "presenter", "display", "low_hero"}},
      {"corporate 0.8, once among the recent",
       sw("closeup", "dissolve", 0.8),
       Want::Held,
       "confidence below threshold",
       nullptr,
       Transition::Cut,
       corporate(),
       100,
       {"wide", "closeup", "display", "low_hero"}},
      {"corporate exactly at its threshold 0.73", sw("closeup", "cut", 0.73), Want::Accepted, "",
       "closeup"},
      {"corporate 0.72", sw("closeup", "cut", 0.72), Want::Held, "confidence below threshold"},
      {"dynamic 0.6 with two recent uses",
       sw("closeup", "cut", 0.6),
       Want::Held,
       "confidence below threshold",
       nullptr,
       Transition::Cut,
       dynamic(),
       100,
       {"closeup", "wide", "closeup"}},
      {"dynamic 0.6, not recent", sw("closeup", "cut", 0.6), Want::Accepted, "", "closeup",
       Transition::Cut, dynamic()},
      {"dynamic 0.58 is below the single-precision threshold 0.58000004",
       sw("closeup", "cut", 0.58), Want::Held, "confidence below threshold", nullptr,
       Transition::Cut, dynamic()},
      {"threshold capped at 0.99: 0.99 passes",
       sw("closeup", "cut", 0.99),
       Want::Accepted,
       "",
       "closeup",
       Transition::Cut,
       always_hold(),
       100,
       {},
       all_cameras(ceo_office()),
       0.9f},
      {"threshold capped at 0.99: 0.98 is held",
       sw("closeup", "cut", 0.98),
       Want::Held,
       "confidence below threshold",
       nullptr,
       Transition::Cut,
       always_hold(),
       100,
       {},
       all_cameras(ceo_office()),
       0.9f},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Each row is judged with this camera on air, which is why the row that switches to "balanced"
    // is held as already on that camera, although its confidence of 0.9 is high enough.
    const std::string current = "balanced";
    const studio::StudioDefinition office = ceo_office();
    // Filled by position; 3500 is the deadline in milliseconds that r.elapsed is measured against.
    const decision::CheckContext ctx{office,   r.ai,      current, r.profile,
                                     r.recent, r.elapsed, 3500,    r.min_confidence};
    // The result has two layers: the outer one tells whether the answer passed the checks, the
    // inner one whether it asks for a switch.
    const auto got = decision::validate(r.text, ctx);
    switch (r.want) {
      case Want::Accepted:
        // A failed ASSERT leaves the whole test, so later rows don't run; it also keeps the
        // dereferences below from touching an empty result.
        ASSERT_TRUE(got.has_value()) << got.error().reason;
        ASSERT_TRUE(got->has_value());
        EXPECT_EQ((*got)->camera, r.target);
        EXPECT_EQ((*got)->transition, r.transition);
        break;
      // A hold succeeds with an empty inner value. The target and transition aren't checked for
      // it, so an unknown camera or a low confidence such as 0.2 doesn't matter.
      case Want::Hold:
        ASSERT_TRUE(got.has_value()) << got.error().reason;
        EXPECT_FALSE(got->has_value());
        break;
      case Want::Held:
      case Want::Invalid: {
        ASSERT_FALSE(got.has_value());
        const Rejection& rej = got.error();
        // Held stands for a well-formed answer that isn't acted on, because of the camera on air
        // or the threshold; Invalid stands for one that breaks a rule.
        EXPECT_EQ(rej.kind,
                  r.want == Want::Held ? Rejection::Kind::Held : Rejection::Kind::Invalid);
        // Reading errors are matched by their beginning, so a row can give the bare prefix or add
        // the part that matters, such as "missing key". Other reasons must match in full.
        if (r.reason.starts_with("bad json: ")) {
          EXPECT_TRUE(rej.reason.starts_with(r.reason)) << rej.reason;
          // A row with the bare prefix would also match an empty explanation, so some text after
          // it is required.
          EXPECT_GT(rej.reason.size(), std::string_view("bad json: ").size()) << rej.reason;
        } else {
          EXPECT_EQ(rej.reason, r.reason);
        }
        break;
      }
    }
  }
}

TEST(DecisionValidate, AcceptedDecisionCarriesConfidenceAndTransition) {
  const auto office = ceo_office();
  const auto ai = all_cameras(office);
  const std::string current = "balanced";
  const auto profile = broadcast();
  // No recent cameras and 0 ms elapsed, so neither repetition nor lateness can influence the
  // outcome.
  const decision::CheckContext ctx{office, ai, current, profile, {}, 0, 3500, 0.55f};
  const auto got = decision::validate(sw("display", "dissolve", 0.875), ctx);
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(got->has_value());
  // 0.875 has an exact single-precision value, so the confidence read from the text can be
  // compared without a tolerance.
  EXPECT_EQ(**got, (PendingDecision{"display", 0.875f, Transition::Dissolve}));
}

TEST(DecisionRead, ReadsEveryField) {
  // The keys come in the reverse of the struct's field order, which shows that reading goes by
  // name, not by position.
  const auto d = decision::read(
      R"({"reason":"chart","confidence":0.25,"intent":"overview","transition":"track","target_camera_id":"wide","action":"switch","version":1})");
  ASSERT_TRUE(d.has_value()) << d.error();
  EXPECT_EQ(*d, (DirectorDecision{1, Action::Switch, "wide", Transition::Track, Intent::Overview,
                                  0.25f, "chart"}));
  // Just the two required keys: version falls back to 1 and reason to an empty string, while
  // target, transition and intent stay unset.
  const auto minimal = decision::read(R"({"action":"hold","confidence":1})");
  ASSERT_TRUE(minimal.has_value()) << minimal.error();
  EXPECT_EQ(*minimal, (DirectorDecision{1, Action::Hold, std::nullopt, std::nullopt, std::nullopt,
                                        1.0f, ""}));
}

// ---- Shot JSON ----------------------------------------------------------------------------

TEST(ShotJson, Writes) {
  struct Row {
    Shot shot;
    const char* json;
  };
  // An unset ms is left out, not written as null. A cut writes none even when the Shot carries
  // 300, as the last row shows.
  const std::vector<Row> rows = {
      {Shot::cut("wide"), R"({"kind":"cut","camera":"wide"})"},
      {Shot::dissolve("closeup", 700), R"({"kind":"dissolve","camera":"closeup","ms":700})"},
      {Shot::dissolve("closeup"), R"({"kind":"dissolve","camera":"closeup"})"},
      {Shot::track("low_hero", 4000), R"({"kind":"track","camera":"low_hero","ms":4000})"},
      {Shot::track("low_hero"), R"({"kind":"track","camera":"low_hero"})"},
      {Shot{Transition::Cut, "wide", 300}, R"({"kind":"cut","camera":"wide"})"},
  };
  for (const auto& r : rows) EXPECT_EQ(json::to_compact(r.shot), r.json);
}

TEST(ShotJson, Reads) {
  struct Row {
    const char* json;
    std::optional<Shot> want;  // none: the read fails
  };
  // A cut skips ms without checking it, so 300 and even the text "soon" read as a plain cut. For a
  // dissolve the value counts, and -1 and 1.5 fail. A null ms on a track equals an absent one.
  // Kind and camera are both required, and a repeated kind fails although the two values agree.
  const std::vector<Row> rows = {
      {R"({"kind":"track","camera":"wide"})", Shot::track("wide")},
      {R"({"kind":"track","camera":"wide","ms":null})", Shot::track("wide")},
      {R"({"kind":"dissolve","camera":"closeup","ms":700})", Shot::dissolve("closeup", 700)},
      {R"({"camera":"closeup","kind":"cut","ms":300})", Shot::cut("closeup")},
      {R"({"kind":"cut","camera":"closeup","ms":"soon","extra":[1]})", Shot::cut("closeup")},
      {R"({"kind":"cut","camera":"closeup","note":"x"})", Shot::cut("closeup")},
      {R"({"kind":"wipe","camera":"closeup"})", std::nullopt},
      {R"({"kind":"cut"})", std::nullopt},
      {R"({"camera":"closeup"})", std::nullopt},
      {R"({"kind":"cut","camera":7})", std::nullopt},
      {R"({"kind":"dissolve","camera":"wide","ms":-1})", std::nullopt},
      {R"({"kind":"dissolve","camera":"wide","ms":1.5})", std::nullopt},
      {R"({"kind":"cut","kind":"cut","camera":"wide"})", std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.json);
    // The command surface reads with the skipping policy; the shot skips unknown keys itself,
    // so a strict enclosing read gives the same result.
    for (auto policy : {json::Unknown::Skip, json::Unknown::Reject}) {
      const auto got = json::try_read_text<Shot>(r.json, policy);
      if (r.want) {
        ASSERT_TRUE(got.has_value()) << got.error();
        EXPECT_EQ(*got, *r.want);
      } else {
        EXPECT_FALSE(got.has_value());
      }
    }
  }
}

TEST(ShotJson, RoundTrips) {
  // The values of ms sit at the edges: 0 has to stay distinct from unset, and 4294967295 is the
  // largest 32-bit unsigned number. A cut is used without ms, since a cut holding one would lose
  // it in writing and not compare equal.
  for (const Shot& s : {Shot::cut("wide"), Shot::dissolve("closeup", 0), Shot::track("display"),
                        Shot::track("display", 4294967295u)}) {
    // Read without naming a policy, so the default one is exercised here.
    const auto back = json::try_read_text<Shot>(json::to_compact(s));
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, s);
  }
}

}  // namespace
}  // namespace brindlecast_core::director
