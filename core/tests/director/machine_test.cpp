// Scenario tables for the director state machine: each scenario drives a fresh director with
// explicit events and checks, after every step, the state, the shots and asks produced and
// whatever else the step names (camera on air, pending decision, counters, rejections).
#include "director/machine.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "director/fixtures.h"
#include "json/json.h"

namespace brindlecast_core::director {

// GoogleTest finds PrintTo by argument-dependent lookup, so both overloads stay in this namespace
// and outside the unnamed one below. Moved in there they would be passed over, and a failed check
// would fall back to generic printing.
void PrintTo(const Shot& s, std::ostream* os) {
  *os << spelling(s.kind) << ":" << s.camera;
  // Tests for presence, not size, so a duration of 0 would still be printed. A shot to wide with
  // 400 ms ends in wide/400, one without its own duration ends in wide.
  if (s.ms) *os << "/" << *s.ms;
}
void PrintTo(DirectorState s, std::ostream* os) { *os << spelling(s); }

namespace {

using namespace testing;
using machine::AiSet;
using machine::Millis;
using S = DirectorState;

// Event builders, so that the tables read as a script.
Event enable() { return Event::Enable{}; }
Event disable() { return Event::Disable{}; }
// The time travels with the event, so a script sets its intervals itself and boundary steps such
// as 1999 and 2000 are exact, with no clock and no sleeping.
Event speech(Millis t) { return Event::Speech{t}; }
Event answer(std::string text, Millis t) { return Event::LlmAnswer{std::move(text), t}; }
Event tick(Millis t) { return Event::Tick{t}; }
Event manual(Shot shot, Millis t) { return Event::Manual{std::move(shot), t}; }
Event resume(Millis t) { return Event::Resume{t}; }
Event stt_error(Millis t) { return Event::SttError{t}; }
Event llm_error(Millis t) { return Event::LlmError{t}; }
Event done() { return Event::TransitionDone{}; }
Event set_ai(AiSet ai) { return Event::SetAi{std::move(ai)}; }
Event set_profile(DirectorProfile p) { return Event::SetProfile{std::move(p)}; }
Event reconfigure(AiSet ai, DirectorProfile p) {
  return Event::Reconfigure{ceo_office(), std::move(ai), std::move(p)};
}

std::string sw(const std::string& cam, const std::string& tr, double conf) {
  return switch_answer(cam, tr, conf);
}
Shot cut(std::string c) { return Shot::cut(std::move(c)); }
// An empty ms leaves the duration unset. The tables give a number where the profile preferences or
// the manual shot name one, as with 2000 for closeup, and leave it out elsewhere.
Shot dis(std::string c, std::optional<std::uint32_t> ms = std::nullopt) {
  return Shot::dissolve(std::move(c), ms);
}
Shot trk(std::string c, std::optional<std::uint32_t> ms = std::nullopt) {
  return Shot::track(std::move(c), ms);
}

AiSet all() { return all_cameras(ceo_office()); }
// Erasing an id that is not in the set changes nothing, so a misspelt id would quietly give the
// full set.
AiSet all_but(const std::string& id) {
  AiSet a = all();
  a.erase(id);
  return a;
}

// One step: the event, then what must hold afterwards. Null pointers and empty optionals are
// not checked; "" for `pending` and `reason` means "none".
struct Step {
  // Steps are filled by position, so the field order is part of each table. A new field belongs at
  // the end; put further up, it would shift the values of the rows that reach past it. Event and
  // state have no default here and are given in each row.
  Event event;
  S state;
  // Shots and asks are compared at every step, so leaving them out asserts that the event produced
  // no shot and no ask.
  std::vector<Shot> shots = {};
  int asks = 0;
  const char* current = nullptr;
  const char* pending = nullptr;
  // An empty optional skips the check, while false or 0 demands that value. A row that needs only
  // a later field therefore writes {} here and for the counters.
  std::optional<bool> in_flight = {};
  std::optional<std::uint32_t> stt = {};
  std::optional<std::uint32_t> llm = {};
  const char* reason = nullptr;
  // A bare {} here means unchecked; a row that expects an empty list has to spell out
  // std::vector<std::string>{}.
  std::optional<std::vector<std::string>> rejected = {};
};

struct Scenario {
  const char* name;
  DirectorProfile profile;
  std::vector<Step> steps;
  AiSet ai = all();
  // Comes last so that a row can change one timing by name, as the rotation scenario does with
  // rotate_every_ms, and keep the defaults for the others.
  machine::DirectorTimings timings = {};
};

// Plays one scenario against a director of its own, so no counter, pending decision or shot
// carries over from one row to the next. The checks are EXPECT ones: a failed step is reported and
// the script goes on, so later failures in the same scenario may follow from the first.
void run(const Scenario& sc) {
  SCOPED_TRACE(sc.name);
  Director d(ceo_office(), sc.ai, sc.profile, sc.timings);
  int n = 0;
  for (const Step& step : sc.steps) {
    // Steps are numbered from 1, and both traces are printed with a failure. They are what ties a
    // failed check in this shared loop back to its row.
    SCOPED_TRACE("step " + std::to_string(++n));
    std::vector<Shot> shots;
    int asks = 0;
    // Shots are collected in the order they were produced, and that order is compared. Any other
    // effect is only counted as an ask, so its place relative to a shot is not checked.
    for (const Effect& e : d.handle(step.event)) {
      if (const auto* s = std::get_if<ShotEffect>(&e)) {
        shots.push_back(s->shot);
      } else {
        ++asks;
      }
    }
    const Status st = d.status();
    EXPECT_EQ(st.state, step.state);
    EXPECT_EQ(shots, step.shots);
    EXPECT_EQ(asks, step.asks);
    if (step.current) {
      EXPECT_EQ(st.current, step.current);
    }
    if (step.pending) {
      // value_or turns a missing decision into an empty string so that the texts can be compared,
      // but then an empty text that is present would pass for none. The check after it compares
      // presence itself and tells the two apart.
      EXPECT_EQ(st.pending.value_or(""), step.pending);
      EXPECT_EQ(st.pending.has_value(), *step.pending != '\0');
    }
    if (step.in_flight) {
      EXPECT_EQ(st.in_flight, *step.in_flight);
    }
    if (step.stt) {
      EXPECT_EQ(st.stt_failures, *step.stt);
    }
    if (step.llm) {
      EXPECT_EQ(st.llm_failures, *step.llm);
    }
    if (step.reason) {
      EXPECT_EQ(st.reason.value_or(""), step.reason);
      EXPECT_EQ(st.reason.has_value(), *step.reason != '\0');
    }
    if (step.rejected) {
      EXPECT_EQ(st.rejected, *step.rejected);
    }
  }
}

// ---- asking and answering -----------------------------------------------------------------

TEST(DirectorScenario, AsksAnswersAndDwell) {
  // Corporate's dwell is 7000 ms times 1.5, so a cut at 1500 holds the next one until 12000; with
  // confidence 0.9 the wait is 3000 ms and ends at 4500. Dynamic's 7000 times 0.7 gives 4900,
  // which is lifted to 7000, so 1100 leads to 8100. Asks are at least 1000 ms apart and one at a
  // time. An ask may be 3500 ms old: one from 1000 still stands at 4500 and times out at 4501, and
  // an answer at 12500 to an ask from 9000 is taken.
  const std::vector<Scenario> table = {
      {"accepted cut goes on air at once, then dwell holds the next decision (corporate 10500 ms)",
       corporate(),
       {
           {enable(), S::Idle, {}, 0, "balanced"},
           {enable(), S::Idle},  // Enable outside DISABLED changes nothing
           {speech(1000), S::Idle, {}, 1},
           {answer(sw("closeup", "cut", 0.8), 1500),
            S::Holding,
            {cut("closeup")},
            0,
            "closeup",
            "",
            false,
            {},
            0,
            ""},
           {enable(), S::Holding},
           {speech(1999), S::Holding, {}, 0},  // 999 ms after the last ask
           {speech(2000), S::Holding, {}, 1},  // 1000 ms after it
           {answer(sw("wide", "cut", 0.8), 5500),
            S::TransitionPending,
            {},
            0,
            "closeup",
            "cut → wide"},
           {tick(11999), S::TransitionPending, {}, 0, "closeup", "cut → wide"},
           {tick(12000), S::Holding, {cut("wide")}, 0, "wide", ""},
       }},
      {"a strongly confident decision waits only 3000 ms",
       corporate(),
       {
           {enable(), S::Idle},
           {speech(1000), S::Idle, {}, 1},
           {answer(sw("closeup", "cut", 0.8), 1500), S::Holding, {cut("closeup")}},
           {speech(3000), S::Holding, {}, 1},
           {answer(sw("wide", "cut", 0.9), 3500),
            S::TransitionPending,
            {},
            0,
            nullptr,
            "cut → wide"},
           {tick(4499), S::TransitionPending},
           {tick(4500), S::Holding, {cut("wide")}, 0, "wide"},
       }},
      {"dynamic dwell is raised to the studio's 7000 ms minimum",
       dynamic(),
       {
           {enable(), S::Idle},
           {speech(1000), S::Idle, {}, 1},
           {answer(sw("closeup", "cut", 0.7), 1100), S::Holding, {cut("closeup")}},
           {speech(2100), S::Holding, {}, 1},
           {answer(sw("wide", "cut", 0.7), 2200), S::TransitionPending},
           {tick(8099), S::TransitionPending},
           {tick(8100), S::Holding, {cut("wide")}},
       }},
      {"outstanding ask, its deadline on a Tick, late and dropped answers",
       corporate(),
       {
           {enable(), S::Idle},
           {speech(1000), S::Idle, {}, 1},
           {speech(2500), S::Idle, {}, 0},  // still outstanding
           {speech(4500), S::Idle, {}, 0},  // 3500 ms old: still outstanding
           {tick(4500), S::Idle, {}, 0, nullptr, nullptr, {}, {}, 0},
           {tick(4501), S::Idle, {}, 0, nullptr, nullptr, {}, {}, 1},  // timed out
           {answer(sw("closeup", "cut", 0.9), 4600),
            S::Idle,
            {},
            0,
            "balanced",
            nullptr,
            {},
            {},
            1,
            "",
            std::vector<std::string>{}},  // its ask is gone: dropped
           {speech(4600), S::Idle, {}, 1},
           {answer(sw("closeup", "cut", 0.9), 8101),
            S::Idle,
            {},
            0,
            "balanced",
            nullptr,
            {},
            {},
            2,
            "missed deadline (3501 ms)",
            std::vector<std::string>{"invalid: missed deadline (3501 ms)"}},
           {speech(9000), S::Idle, {}, 1},
           {answer(sw("closeup", "cut", 0.9), 12500),
            S::Holding,
            {cut("closeup")},
            0,
            "closeup",
            nullptr,
            {},
            {},
            0,
            "",
            std::vector<std::string>{"invalid: missed deadline (3501 ms)"}},
       }},
      {"held answers count no failure and reset the failure count",
       corporate(),
       {
           {enable(), S::Idle},
           {llm_error(500), S::Idle, {}, 0, nullptr, nullptr, {}, {}, 1},
           {speech(1000), S::Idle, {}, 1},
           {answer(sw("balanced", "cut", 0.9), 1100),
            S::Idle,
            {},
            0,
            "balanced",
            nullptr,
            {},
            {},
            0,
            "already on that camera"},
           {speech(2100), S::Idle, {}, 1},
           {answer(sw("closeup", "cut", 0.7), 2200),
            S::Idle,
            {},
            0,
            "balanced",
            nullptr,
            {},
            {},
            0,
            "confidence below threshold"},  // 0.7 < 0.73
           {speech(3200), S::Idle, {}, 1},
           {answer(sw("closeup", "cut", 0.8), 3300),
            S::Holding,
            {cut("closeup")},
            0,
            "closeup",
            nullptr,
            {},
            {},
            0,
            ""},
           {speech(4300), S::Holding, {}, 1},
           {answer(sw("wide", "cut", 0.9), 4400), S::TransitionPending},
           {tick(6300), S::Holding, {cut("wide")}},
           {speech(7300), S::Holding, {}, 1},
           // closeup is among the recent shots once: 0.8 - 0.15 = 0.65 < 0.73
           {answer(sw("closeup", "cut", 0.8), 7400),
            S::Holding,
            {},
            0,
            "wide",
            "",
            {},
            {},
            0,
            "confidence below threshold",
            std::vector<std::string>{"held: already on that camera",
                                     "held: confidence below threshold",
                                     "held: confidence below threshold"}},
       }},
      {"a hold answer drops the pending decision",
       corporate(),
       {
           {enable(), S::Idle},
           {speech(1000), S::Idle, {}, 1},
           {answer(sw("closeup", "cut", 0.8), 1100), S::Holding, {cut("closeup")}},
           {speech(2100), S::Holding, {}, 1},
           {answer(sw("wide", "dissolve", 0.8), 2200),
            S::TransitionPending,
            {},
            0,
            nullptr,
            "dissolve → wide"},
           {speech(3200), S::TransitionPending, {}, 1},
           {answer(hold_answer(0.2), 3300), S::Holding, {}, 0, "closeup", ""},
           {tick(20000), S::Holding, {}, 0, "closeup", ""},
       }},
      {"an answer while a shot is in flight is dropped and frees the next ask",
       dynamic(),
       {
           {enable(), S::Idle},
           {speech(1000), S::Idle, {}, 1},
           {answer(sw("closeup", "cut", 0.8), 1100), S::Holding, {cut("closeup")}},
           {speech(2100), S::Holding, {}, 1},
           {answer(sw("wide", "dissolve", 0.8), 2200), S::TransitionPending},
           {speech(7000), S::TransitionPending, {}, 1},
           {tick(8100), S::Transitioning, {dis("wide")}, 0, "closeup", "", true},
           {speech(8150), S::Transitioning, {}, 0},  // nothing asks while in flight
           {answer(sw("presenter", "cut", 0.9), 8200),
            S::Transitioning,
            {},
            0,
            "closeup",
            "",
            true,
            {},
            0,
            ""},
           {done(), S::Holding, {}, 0, "wide", "", false},
           {speech(8500), S::Holding, {}, 1},  // no wait for the dropped ask's deadline
       }},
      {"an answer after Disable and Enable is dropped",
       corporate(),
       {
           {enable(), S::Idle},
           {speech(1000), S::Idle, {}, 1},
           {disable(), S::Disabled},
           {speech(1100), S::Disabled, {}, 0},
           {enable(), S::Idle},
           {answer(sw("closeup", "cut", 0.9), 1200), S::Idle, {}, 0, "balanced", "", {}, {}, 0, ""},
           {speech(2000), S::Idle, {}, 1},
       }},
  };
  // Dropped and rejected answers differ in the rows above. After a timeout, after Disable or
  // during a move, the text leaves no reason, no list entry and no change in the failure count. An
  // answer that comes too late but before a Tick has noticed is judged and counted as a failure,
  // as at 8101 for the ask from 4600.
  for (const auto& sc : table) run(sc);
}

// ---- dissolves, moves and the camera-move budget ------------------------------------------

TEST(DirectorScenario, InFlightShotsAndTrackBudget) {
  // Starts from dynamic to keep its budget of two tracks a minute and leaves out dissolve, which
  // an over-budget track would otherwise become.
  DirectorProfile cut_and_track = dynamic();
  cut_and_track.id = "cut_track";
  cut_and_track.allowed_transitions = {Transition::Cut, Transition::Track};

  // A move is in flight for its duration plus 2000 ms. That duration is clamped, while the shot
  // keeps the requested number: a dissolve of 2000 counts as 600 and ends at 1100 + 600 + 2000 =
  // 3700, and a track of 300 counts as 500, so it would end at 3600. Two tracks a minute means
  // 30000 ms between them: after one at 1100, a request at 6100 turns into a dissolve, and one at
  // 31100, exactly at the limit, is a track again. The camera on air changes when the move ends,
  // not when it starts.
  const std::vector<Scenario> table = {
      {"a dissolve counts as in flight for its clamped duration plus settle",
       dynamic().with_prefs({TransitionStyle::Auto, 2000, std::nullopt}),
       {
           {enable(), S::Idle},
           {speech(1000), S::Idle, {}, 1},
           {answer(sw("closeup", "dissolve", 0.9), 1100),
            S::Transitioning,
            {dis("closeup", 2000)},
            0,
            "balanced",
            "",
            true},
           {tick(3699), S::Transitioning, {}, 0, "balanced", "", true},  // 1100 + 600 + 2000
           {tick(3700), S::Holding, {}, 0, "closeup", "", false},
       }},
      {"TransitionDone ends a move before its time; without a move it does nothing",
       dynamic().with_prefs({TransitionStyle::Auto, std::nullopt, 300}),
       {
           {enable(), S::Idle},
           {speech(1000), S::Idle, {}, 1},
           {answer(sw("closeup", "track", 0.9), 1100),
            S::Transitioning,
            {trk("closeup", 300)},
            0,
            "balanced",
            "",
            true},
           {tick(3599), S::Transitioning, {}, 0, "balanced", "", true},  // 1100 + 500 + 2000
           {done(), S::Holding, {}, 0, "closeup", "", false},
           {done(), S::Holding, {}, 0, "closeup", "", false},
       }},
      {"a second track within 30000 ms becomes a dissolve (dynamic)",
       dynamic(),
       {
           {enable(), S::Idle},
           {speech(1000), S::Idle, {}, 1},
           {answer(sw("closeup", "track", 0.9), 1100), S::Transitioning, {trk("closeup")}},
           {tick(5599), S::Transitioning, {}, 0, "balanced"},  // 1100 + 2500 + 2000
           {tick(5600), S::Holding, {}, 0, "closeup"},
           {speech(6000), S::Holding, {}, 1},
           {answer(sw("wide", "track", 0.9), 6100), S::Transitioning, {dis("wide")}},
           {done(), S::Holding, {}, 0, "wide"},
           {speech(31000), S::Holding, {}, 1},
           {answer(sw("closeup", "track", 0.9), 31100), S::Transitioning, {trk("closeup")}},
       }},
      {"without dissolve the over-budget track is dropped",
       cut_and_track,
       {
           {enable(), S::Idle},
           {speech(1000), S::Idle, {}, 1},
           {answer(sw("closeup", "track", 0.9), 1100), S::Transitioning, {trk("closeup")}},
           {done(), S::Holding, {}, 0, "closeup"},
           {speech(5000), S::Holding, {}, 1},
           {answer(sw("wide", "track", 0.9), 5100), S::TransitionPending, {}, 0, "closeup", ""},
           {tick(5150), S::Holding, {}, 0, "closeup", ""},
       }},
  };
  // In the last row the decision is already due, so it is dropped in the same step. The state
  // still reads TRANSITION_PENDING with nothing pending until the next Tick moves it to HOLDING,
  // which is why the row checks both.
  for (const auto& sc : table) run(sc);
}

// ---- failures and the degraded mode -------------------------------------------------------

TEST(DirectorScenario, FailuresAndDegradedMode) {
  // Speech and LLM failures are counted apart, and the third of a kind degrades an enabled
  // director. Speech clears the speech count; a valid answer, even a held one, clears the LLM
  // count. Speech lifts the mode once both counts are below three, so at 2600 three LLM failures
  // keep it degraded. The fallback to balanced comes 60000 ms after degrading: 3000 gives 63000,
  // and its dissolve ends at 63000 + 600 + 2000 = 65600. Under a manual shot the change waits for
  // Resume, so Resume at 4000 gives 64000.
  const std::vector<Scenario> table = {
      {"three invalid answers degrade; a hold answer lifts it",
       corporate(),
       {
           {enable(), S::Idle},
           {speech(1000), S::Idle, {}, 1},
           {answer("not json", 1100), S::Idle, {}, 0, nullptr, nullptr, {}, {}, 1},
           {speech(2100), S::Idle, {}, 1},
           {answer(sw("nope", "cut", 0.9), 2200),
            S::Idle,
            {},
            0,
            nullptr,
            nullptr,
            {},
            {},
            2,
            "unknown camera \"nope\""},
           {speech(3200), S::Idle, {}, 1},
           {answer(sw("closeup", "cut", 1.5), 3300),
            S::Degraded,
            {},
            0,
            nullptr,
            nullptr,
            {},
            {},
            3,
            "confidence outside 0..1"},
           {speech(4300), S::Degraded, {}, 1},  // still asks while degraded
           {answer(hold_answer(0.2), 4400), S::Holding, {}, 0, nullptr, nullptr, {}, {}, 0, ""},
       }},
      {"three speech failures degrade; speech lifts it",
       corporate(),
       {
           {enable(), S::Idle},
           {stt_error(100), S::Idle, {}, 0, nullptr, nullptr, {}, 1},
           {stt_error(200), S::Idle, {}, 0, nullptr, nullptr, {}, 2},
           {stt_error(300), S::Degraded, {}, 0, nullptr, nullptr, {}, 3},
           {stt_error(400), S::Degraded, {}, 0, nullptr, nullptr, {}, 4},
           {speech(500), S::Holding, {}, 1, nullptr, nullptr, {}, 0},
       }},
      {"counters grow while DISABLED; Enable resets them",
       corporate(),
       {
           {stt_error(100), S::Disabled},
           {stt_error(200), S::Disabled},
           {stt_error(300), S::Disabled, {}, 0, nullptr, nullptr, {}, 3},
           {llm_error(300), S::Disabled, {}, 0, nullptr, nullptr, {}, 3, 1},
           {enable(), S::Idle, {}, 0, nullptr, nullptr, {}, 0, 0},
       }},
      {"degrading drops the pending decision; speech keeps it degraded while the LLM fails",
       corporate(),
       {
           {enable(), S::Idle},
           {speech(100), S::Idle, {}, 1},
           {answer(sw("closeup", "cut", 0.8), 200), S::Holding, {cut("closeup")}},
           {speech(1200), S::Holding, {}, 1},
           {answer(sw("wide", "cut", 0.8), 1300),
            S::TransitionPending,
            {},
            0,
            nullptr,
            "cut → wide"},
           {llm_error(1400), S::TransitionPending, {}, 0, nullptr, "cut → wide", {}, {}, 1},
           {llm_error(1500), S::TransitionPending},
           {llm_error(1600), S::Degraded, {}, 0, nullptr, "", {}, {}, 3},
           {speech(2600), S::Degraded, {}, 1, nullptr, nullptr, {}, 0, 3},
       }},
      {"answers while DEGRADED: invalid keeps it, held keeps it but clears the count",
       corporate(),
       {
           {enable(), S::Idle},
           {llm_error(100), S::Idle},
           {llm_error(200), S::Idle},
           {llm_error(300), S::Degraded, {}, 0, nullptr, nullptr, {}, {}, 3},
           {speech(1000), S::Degraded, {}, 1},
           {answer("[]", 1100), S::Degraded, {}, 0, nullptr, nullptr, {}, {}, 4},
           {speech(2100), S::Degraded, {}, 1},
           {answer(sw("balanced", "cut", 0.9), 2200),
            S::Degraded,
            {},
            0,
            "balanced",
            nullptr,
            {},
            {},
            0,
            "already on that camera"},
           {speech(3200), S::Holding, {}, 1},  // the count is below the threshold now
       }},
      {"an accepted switch while DEGRADED goes on air",
       corporate(),
       {
           {enable(), S::Idle},
           {llm_error(100), S::Idle},
           {llm_error(200), S::Idle},
           {llm_error(300), S::Degraded},
           {speech(1000), S::Degraded, {}, 1},
           {answer(sw("closeup", "dissolve", 0.9), 1100),
            S::Transitioning,
            {dis("closeup")},
            0,
            "balanced",
            "",
            true,
            {},
            0,
            ""},
       }},
      {"speech failures during a move degrade; the move still finishes",
       corporate(),
       {
           {enable(), S::Idle},
           {speech(100), S::Idle, {}, 1},
           {answer(sw("closeup", "dissolve", 0.9), 200), S::Transitioning, {dis("closeup")}},
           {stt_error(300), S::Transitioning},
           {stt_error(400), S::Transitioning},
           {stt_error(500), S::Degraded, {}, 0, "balanced", nullptr, true, 3},
           {tick(2799), S::Degraded, {}, 0, "balanced", nullptr, true},
           {tick(2800), S::Degraded, {}, 0, "closeup", nullptr, false},
           {done(), S::Degraded, {}, 0, "closeup"},
       }},
      {"a stale ask on a Tick is a failure and can degrade",
       corporate(),
       {
           {enable(), S::Idle},
           {llm_error(100), S::Idle},
           {llm_error(200), S::Idle},
           {speech(1000), S::Idle, {}, 1},
           {tick(4500), S::Idle, {}, 0, nullptr, nullptr, {}, {}, 2},
           {tick(4550), S::Degraded, {}, 0, nullptr, nullptr, {}, {}, 3},
           {tick(4600), S::Degraded, {}, 0, nullptr, nullptr, {}, {}, 3},  // only once
       }},
      {"60000 ms after degrading it dissolves to balanced once",
       corporate(),
       {
           {enable(), S::Idle},
           {speech(100), S::Idle, {}, 1},
           {answer(sw("closeup", "cut", 0.9), 200), S::Holding, {cut("closeup")}},
           {llm_error(1000), S::Holding},
           {llm_error(2000), S::Holding},
           {llm_error(3000), S::Degraded},
           {tick(62999), S::Degraded, {}, 0, "closeup"},
           {tick(63000), S::Degraded, {dis("balanced")}, 0, "closeup", nullptr, true},
           {tick(65599), S::Degraded, {}, 0, "closeup", nullptr, true},
           {tick(65600), S::Degraded, {}, 0, "balanced", nullptr, false},
           {tick(200000), S::Degraded, {}, 0, "balanced"},
       }},
      {"the fallback cuts when the profile allows no dissolve",
       corporate().with_prefs({TransitionStyle::Cut, std::nullopt, std::nullopt}),
       {
           {enable(), S::Idle},
           {manual(cut("closeup"), 100), S::ManualOverride, {cut("closeup")}},
           {llm_error(1000), S::ManualOverride, {}, 0, nullptr, nullptr, {}, {}, 1},
           {llm_error(2000), S::ManualOverride},
           {llm_error(3000), S::ManualOverride, {}, 0, nullptr, nullptr, {}, {}, 3},
           {resume(4000), S::Degraded},
           {tick(63999), S::Degraded, {}, 0, "closeup"},
           {tick(64000), S::Degraded, {cut("balanced")}, 0, "balanced"},
           {tick(64050), S::Degraded, {}, 0, "balanced"},
       }},
      {"no fallback when balanced is not AI-enabled (the director starts on the first camera)",
       corporate(),
       {
           {enable(), S::Idle, {}, 0, "wide"},
           {llm_error(1000), S::Idle},
           {llm_error(2000), S::Idle},
           {llm_error(3000), S::Degraded},
           {tick(63000), S::Degraded, {}, 0, "wide"},
           {tick(120000), S::Degraded, {}, 0, "wide"},
       },
       all_but("balanced")},
      {"no fallback when balanced is already on air",
       corporate(),
       {
           {enable(), S::Idle, {}, 0, "balanced"},
           {llm_error(1000), S::Idle},
           {llm_error(2000), S::Idle},
           {llm_error(3000), S::Degraded},
           {tick(63000), S::Degraded, {}, 0, "balanced"},
       }},
      {"with rotation on, the degraded director rotates through the AI cameras",
       corporate(),
       {
           {enable(), S::Idle},
           {llm_error(100), S::Idle},
           {llm_error(200), S::Idle},
           {llm_error(300), S::Degraded},
           {tick(400), S::Degraded, {dis("display")}, 0, "balanced", nullptr, true},
           {tick(3000), S::Degraded, {}, 0, "display", nullptr, false},
           {tick(5399), S::Degraded, {}},
           {tick(5400), S::Degraded, {dis("right_angle")}},
       },
       all(),
       {.rotate_every_ms = 5000}},
  };
  // A timed-out ask is removed when it is counted. That is why the ask from 1000 raises the count
  // to 3 at 4550 and the Tick at 4600 adds nothing. Rotation begins on the first Tick after
  // degrading and is timed from the start of a shot: 400 + 5000 = 5400, although that dissolve is
  // over at 3000.
  for (const auto& sc : table) run(sc);
}

// ---- manual shots and Resume --------------------------------------------------------------

TEST(DirectorScenario, ManualShotsInEveryState) {
  // A manual shot skips the AI set; it is refused for a camera the studio lacks, or for a dissolve
  // or track while a move is in flight. A cut replaces the move. A shot that is taken leads to
  // MANUAL_OVERRIDE, except in DISABLED, where the state stays. Resume restarts the timers: after
  // a cut at 1300 and Resume at 5000 the dwell ends at 5000 + 10500 = 15500, and a degraded
  // director resumed at 70000 falls back at 130000.
  const std::vector<Scenario> table = {
      {"DISABLED: the shot goes on air and the state stays",
       corporate(),
       {
           {manual(cut("closeup"), 100), S::Disabled, {cut("closeup")}, 0, "closeup"},
           {manual(cut("nope"), 200), S::Disabled, {}, 0, "closeup"},  // not a studio camera
           {enable(), S::Idle},
           {tick(300), S::Holding},  // IDLE with a shot on air
       }},
      {"IDLE and MANUAL_OVERRIDE: a move in flight blocks dissolves, not cuts",
       corporate(),
       {
           {enable(), S::Idle},
           {manual(dis("wide", 400), 200),
            S::ManualOverride,
            {dis("wide", 400)},
            0,
            "balanced",
            nullptr,
            true},
           {manual(dis("closeup"), 300), S::ManualOverride, {}, 0, "balanced", nullptr, true},
           {manual(trk("closeup"), 300), S::ManualOverride, {}, 0, "balanced", nullptr, true},
           {manual(cut("presenter"), 400),
            S::ManualOverride,
            {cut("presenter")},
            0,
            "presenter",
            nullptr,
            false},
           {speech(5000), S::ManualOverride, {}, 0},  // speech is ignored
           {tick(10000), S::ManualOverride},
           {resume(10000), S::Holding},
           {resume(10100), S::Holding},  // only in MANUAL_OVERRIDE
       }},
      {"AI cameras are not consulted for manual shots",
       corporate(),
       {
           {enable(), S::Idle},
           {manual(cut("closeup"), 100), S::ManualOverride, {cut("closeup")}, 0, "closeup"},
       },
       AiSet{"balanced"}},
      {"HOLDING: taken, and Resume restarts the dwell",
       corporate(),
       {
           {enable(), S::Idle},
           {speech(100), S::Idle, {}, 1},
           {answer(sw("closeup", "cut", 0.9), 200), S::Holding, {cut("closeup")}},
           {speech(1200), S::Holding, {}, 1},
           {manual(cut("wide"), 1300), S::ManualOverride, {cut("wide")}, 0, "wide"},
           {answer(sw("presenter", "cut", 0.9), 1400), S::ManualOverride, {}, 0, "wide"},
           {resume(5000), S::Holding},
           {speech(6000), S::Holding, {}, 1},
           {answer(sw("presenter", "cut", 0.8), 6100), S::TransitionPending},
           {tick(15499), S::TransitionPending},
           {tick(15500), S::Holding, {cut("presenter")}},  // 10500 ms after Resume
       }},
      {"TRANSITION_PENDING: the pending decision is dropped",
       corporate(),
       {
           {enable(), S::Idle},
           {speech(100), S::Idle, {}, 1},
           {answer(sw("closeup", "cut", 0.8), 200), S::Holding, {cut("closeup")}},
           {speech(1200), S::Holding, {}, 1},
           {answer(sw("wide", "cut", 0.8), 1300),
            S::TransitionPending,
            {},
            0,
            nullptr,
            "cut → wide"},
           {manual(dis("presenter"), 1400),
            S::ManualOverride,
            {dis("presenter")},
            0,
            "closeup",
            ""},
           {tick(4000), S::ManualOverride, {}, 0, "presenter", "", false},
       }},
      {"TRANSITIONING: a manual dissolve is ignored, a cut replaces the move",
       dynamic(),
       {
           {enable(), S::Idle},
           {speech(100), S::Idle, {}, 1},
           {answer(sw("closeup", "track", 0.9), 200), S::Transitioning, {trk("closeup")}},
           {manual(dis("wide"), 300), S::Transitioning, {}, 0, "balanced", nullptr, true},
           {manual(cut("wide"), 400), S::ManualOverride, {cut("wide")}, 0, "wide", nullptr, false},
           {tick(10000), S::ManualOverride, {}, 0, "wide"},
       }},
      {"DEGRADED: taken; Resume returns to DEGRADED with a fresh start",
       corporate(),
       {
           {enable(), S::Idle},
           {llm_error(100), S::Idle},
           {llm_error(200), S::Idle},
           {llm_error(300), S::Degraded},
           {manual(cut("closeup"), 1000), S::ManualOverride, {cut("closeup")}},
           {resume(70000), S::Degraded, {}, 0, nullptr, nullptr, {}, {}, 3},
           {tick(129999), S::Degraded, {}, 0, "closeup"},
           {tick(130000), S::Degraded, {dis("balanced")}},
       }},
  };
  // The answer at 1400 belongs to an ask made before the manual shot and leaves wide on air. A
  // manual dissolve still ends by itself: the one from 1400 is done at 1400 + 600 + 2000 = 4000,
  // which changes the camera on air but not the state.
  for (const auto& sc : table) run(sc);
}

// ---- reconfiguration ----------------------------------------------------------------------

TEST(DirectorScenario, ReconfigureSetAiSetProfile) {
  // SetAi keeps a pending decision whose camera is still allowed: removing presenter leaves the
  // switch to wide, removing wide clears it. SetProfile clears the switch to presenter although
  // that camera is allowed. Both leave the state at TRANSITION_PENDING, and the next Tick moves it
  // to HOLDING. Reconfigure resets the camera, the move, the counters, the reason and the
  // rejections, and puts an enabled director in IDLE. The Tick at 400 then stays in IDLE, whereas
  // IDLE with a shot on air would turn into HOLDING.
  const std::vector<Scenario> table = {
      {"SetAi drops a pending decision for a camera it removes, SetProfile drops any",
       corporate(),
       {
           {enable(), S::Idle},
           {speech(100), S::Idle, {}, 1},
           {answer(sw("closeup", "cut", 0.8), 200), S::Holding, {cut("closeup")}},
           {speech(1200), S::Holding, {}, 1},
           {answer(sw("wide", "cut", 0.8), 1300),
            S::TransitionPending,
            {},
            0,
            nullptr,
            "cut → wide"},
           {set_ai(all_but("presenter")), S::TransitionPending, {}, 0, nullptr, "cut → wide"},
           {set_ai(all_but("wide")), S::TransitionPending, {}, 0, nullptr, ""},
           {tick(1350), S::Holding, {}, 0, nullptr, ""},
           {speech(2300), S::Holding, {}, 1},
           {answer(sw("wide", "cut", 0.8), 2400),
            S::Holding,
            {},
            0,
            nullptr,
            "",
            {},
            {},
            1,
            "camera wide is not enabled for the director"},
           {speech(3400), S::Holding, {}, 1},
           {answer(sw("presenter", "cut", 0.8), 3500),
            S::TransitionPending,
            {},
            0,
            nullptr,
            "cut → presenter",
            {},
            {},
            0},
           {set_profile(dynamic()), S::TransitionPending, {}, 0, nullptr, ""},
           {tick(3550), S::Holding},
       }},
      {"Reconfigure starts afresh and keeps the director enabled",
       corporate(),
       {
           {enable(), S::Idle},
           {speech(100), S::Idle, {}, 1},
           {answer(sw("closeup", "dissolve", 0.8), 200), S::Transitioning, {dis("closeup")}},
           {llm_error(300), S::Transitioning, {}, 0, nullptr, nullptr, true, {}, 1},
           {reconfigure(all(), dynamic()),
            S::Idle,
            {},
            0,
            "balanced",
            "",
            false,
            0,
            0,
            "",
            std::vector<std::string>{}},
           {tick(400), S::Idle},  // nothing on air since the reconfiguration
           {disable(), S::Disabled},
           {reconfigure(all_but("balanced"), broadcast()), S::Disabled, {}, 0, "wide"},
       }},
  };
  // A switch to a camera outside the AI set counts as an LLM failure, unlike a held answer, and
  // the accepted switch to presenter brings the count back to 0. Reconfigure without balanced
  // starts on wide, as a newly built director does.
  for (const auto& sc : table) run(sc);
}

// ---- construction, status and rotation ----------------------------------------------------

TEST(Director, StartsOnBalancedWhenAllowed) {
  struct Row {
    AiSet ai;
    const char* current;
  };
  // An empty set still starts on balanced, while a filled set that lacks it sends the director to
  // the studio's first camera and not to the first allowed one: with closeup alone it starts on
  // wide.
  const std::vector<Row> rows = {
      {{}, "balanced"},
      {all(), "balanced"},
      {all_but("balanced"), "wide"},
      {{"closeup"}, "wide"},
  };
  for (const auto& r : rows) {
    Director d(ceo_office(), r.ai, corporate(), {});
    EXPECT_EQ(d.status().current, r.current);
    EXPECT_EQ(d.status().state, S::Disabled);
  }
}

TEST(Director, StatusShowsPendingAndLatestReason) {
  Director d(ceo_office(), all(), dynamic(), {});
  d.handle(enable());
  d.handle(speech(100));
  // An empty object is well-formed JSON but holds no decision, and its rejection still carries the
  // bad json prefix checked at the end.
  d.handle(answer("{}", 200));  // invalid
  d.handle(speech(1200));
  d.handle(answer(sw("closeup", "cut", 0.9), 1300));  // cut at once
  d.handle(speech(2300));
  // The cut went out at 1300, so this switch is due at 4300. No event gets that far, which keeps
  // it pending for the checks.
  d.handle(answer(sw("wide", "track", 0.9), 2400));  // waits for the 3000 ms dwell
  const Status s = d.status();
  EXPECT_EQ(s.state, S::TransitionPending);
  EXPECT_EQ(s.profile, "dynamic");
  EXPECT_EQ(s.current, "closeup");
  EXPECT_EQ(s.pending, "track → wide");
  EXPECT_FALSE(s.in_flight);
  // The accepted answers clear the latest reason but not the list, so the first rejection is still
  // there.
  EXPECT_EQ(s.reason, std::nullopt);
  // ASSERT, because the next check reads the first entry and must not run on an empty list.
  ASSERT_EQ(s.rejected.size(), 1u);
  // Only the start is compared, since the rest is the parser's own message. With position 0, rfind
  // can match nowhere but at the start, so a result of 0 means that the prefix is there.
  EXPECT_EQ(s.rejected[0].rfind("invalid: bad json: ", 0), 0u) << s.rejected[0];
}

// Compares whole texts, so the key order and the null for a missing pending or reason are checked
// too. A change to the JSON form has to be made in all four expected texts.
TEST(Director, StatusJson) {
  Director d(ceo_office(), all(), corporate(), {});
  EXPECT_EQ(json::to_compact(d.status()),
            R"({"state":"DISABLED","profile":"corporate","current":"balanced","pending":null,)"
            R"("in_flight":false,"stt_failures":0,"llm_failures":0,"reason":null,"rejected":[]})");
  d.handle(enable());
  d.handle(speech(100));
  // A held answer sets a reason and a list entry but counts no failure, so the LLM count of 1
  // below comes from llm_error alone.
  d.handle(answer(sw("balanced", "cut", 0.9), 200));  // held
  d.handle(stt_error(300));
  d.handle(llm_error(400));
  EXPECT_EQ(
      json::to_compact(d.status()),
      R"({"state":"IDLE","profile":"corporate","current":"balanced","pending":null,)"
      R"("in_flight":false,"stt_failures":1,"llm_failures":1,"reason":"already on that camera",)"
      R"("rejected":["held: already on that camera"]})");
  // This speech clears the speech count; the accepted answer after it clears the LLM count and the
  // reason.
  d.handle(speech(1400));
  d.handle(answer(sw("closeup", "dissolve", 0.9), 1500));  // on air at once
  EXPECT_EQ(json::to_compact(d.status()),
            R"({"state":"TRANSITIONING","profile":"corporate","current":"balanced","pending":null,)"
            R"("in_flight":true,"stt_failures":0,"llm_failures":0,"reason":null,)"
            R"("rejected":["held: already on that camera"]})");
  // Ends the dissolve before its time of 1500 + 600 + 2000 = 4100; with the move still in flight,
  // the speech at 3000 would not ask.
  d.handle(done());
  d.handle(speech(3000));
  // Corporate's dwell of 10500 ms is still running, so the switch waits and fills pending.
  d.handle(answer(sw("wide", "dissolve", 0.8), 3100));
  EXPECT_EQ(json::to_compact(d.status()),
            R"({"state":"TRANSITION_PENDING","profile":"corporate","current":"closeup",)"
            R"("pending":"dissolve → wide","in_flight":false,"stt_failures":0,"llm_failures":0,)"
            R"("reason":null,"rejected":["held: already on that camera"]})");
}

// The list stops at eight while rejection_count goes on counting, so ten held answers give 8 and
// 10.
TEST(Director, RejectionListKeepsTheNewestEight) {
  Director d(ceo_office(), all(), corporate(), {});
  d.handle(enable());
  for (Millis i = 0; i < 10; ++i) {
    // One second per round keeps to the spacing between asks, and each answer carries the same
    // time as its ask, so no round goes without an ask or runs late.
    d.handle(speech(1000 * (i + 1)));
    // Confidence falls from 0.9 to 0.81 and stays above corporate's threshold of 0.73, so that low
    // confidence does not become the reason instead.
    d.handle(answer(sw("balanced", "cut", 0.9 - 0.01 * static_cast<double>(i)), 1000 * (i + 1)));
  }
  const auto& rejected = d.status().rejected;
  EXPECT_EQ(d.rejection_count(), 10u);
  ASSERT_EQ(rejected.size(), 8u);
  for (const auto& r : rejected) EXPECT_EQ(r, "held: already on that camera");
}

// The director is not enabled here: manual shots go on air in DISABLED too, and so fill both lists
// without asks or answers.
TEST(Director, HistoryKeepsTheNewestFiveAndRecentShotsTheWindow) {
  Director d(ceo_office(), all(), corporate(), {});
  const std::vector<std::string> cams = {"wide",    "presenter", "display",
                                         "closeup", "low_hero",  "left_angle"};
  Millis t = 100;
  for (const auto& c : cams) d.handle(manual(cut(c), t += 100));
  // Six cuts into five places push out wide, the oldest, and the rest stay oldest first. Both
  // history() calls must refer to the same container, or the two iterators would not form a range.
  EXPECT_EQ(
      std::vector<std::string>(d.history().begin(), d.history().end()),
      (std::vector<std::string>{"presenter", "display", "closeup", "low_hero", "left_angle"}));
  // The window for recent shots is shorter, so presenter has left it too; the newest is again
  // last, as in the rows of NextRotation.
  EXPECT_EQ(d.recent_shots(),
            (std::vector<std::string>{"display", "closeup", "low_hero", "left_angle"}));
}

TEST(Director, NextRotation) {
  struct Row {
    const char* name;
    AiSet ai;
    std::string current;
    // Oldest first, so the last two entries are the ones a rotation avoids.
    std::vector<std::string> recent;
    std::optional<std::string> want;
  };
  // The search starts after current and goes round in studio order. With wide, display and
  // right_angle as recent, the newest two block display and right_angle, so left_angle comes next.
  // With wide and closeup as the newest, display is free again. If each candidate is blocked, the
  // block is ignored and the first one after current wins: closeup comes before wide. The current
  // camera is no candidate, so a set of balanced alone gives none.
  const std::vector<Row> rows = {
      {"after current in studio order", all(), "balanced", {}, "display"},
      {"wraps round", all(), "low_hero", {}, "wide"},
      {"current not usable: from the start", {"closeup", "wide"}, "balanced", {}, "wide"},
      {"skips the two newest recent",
       all(),
       "balanced",
       {"wide", "display", "right_angle"},
       "left_angle"},
      {"older recent ids do not count",
       all(),
       "balanced",
       {"display", "right_angle", "wide", "closeup"},
       "display"},
      {"all candidates recent: the first",
       {"wide", "balanced", "closeup"},
       "balanced",
       {"closeup", "wide"},
       "closeup"},
      {"only current usable: none", {"balanced"}, "balanced", {}, std::nullopt},
      {"empty AI set: none", {}, "balanced", {}, std::nullopt},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(machine::next_rotation(ceo_office(), r.ai, r.current, r.recent), r.want) << r.name;
  }
}

}  // namespace
}  // namespace brindlecast_core::director
