#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "director/context.h"
#include "director/fixtures.h"
#include "director/runner.h"
#include "json/json.h"

namespace brindlecast_core::director {
namespace {

using namespace testing;
using runner::Entry;
using runner::Runner;
using runner::ShotSink;

struct Line {
  std::string kind;
  std::string text;
  bool operator==(const Line&) const = default;
};

void PrintTo(const Line& l, std::ostream* os) { *os << l.kind << ": " << l.text; }

// Records the shots it receives; an optional callback runs inside `emit`.
class RecordingSink : public ShotSink {
 public:
  void emit(const Shot& shot) override {
    if (busy_.exchange(true)) overlapped_ = true;
    {
      std::lock_guard lock(mu_);
      shots_.push_back(shot);
    }
    if (on_emit) on_emit(shot);
    busy_ = false;
  }
  std::vector<Shot> shots() const {
    std::lock_guard lock(mu_);
    return shots_;
  }
  bool overlapped() const { return overlapped_; }

  std::function<void(const Shot&)> on_emit;

 private:
  mutable std::mutex mu_;
  std::vector<Shot> shots_;
  std::atomic<bool> busy_{false};
  std::atomic<bool> overlapped_{false};
};

Director make_director(DirectorProfile profile = corporate()) {
  const auto studio = ceo_office();
  return Director(studio, all_cameras(studio), std::move(profile), machine::DirectorTimings{});
}

// Runs `fn` on its own thread; a call that does not finish within a generous bound means a
// deadlock, after which the process cannot go on.
void within_deadline(const std::function<void()>& fn) {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::thread t([&] {
    fn();
    std::lock_guard lock(mu);
    done = true;
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  if (!cv.wait_for(lock, std::chrono::seconds(30), [&] { return done; })) {
    std::fprintf(stderr, "deadlock: the call did not return\n");
    std::abort();
  }
  lock.unlock();
  t.join();
}

class RunnerTest : public ::testing::Test {
 protected:
  void make(DirectorProfile profile = corporate()) {
    sink = std::make_shared<RecordingSink>();
    r = Runner::create(make_director(std::move(profile)), sink);
  }
  void SetUp() override { make(); }

  // Lines written since the previous call.
  std::vector<Line> lines() {
    std::vector<Line> out;
    for (const Entry& e : r->feed_since(seen)) {
      out.push_back({e.kind, e.text});
      seen = e.id;
    }
    return out;
  }

  // Enabled, a manual cut to "wide" at 0 and Resume at 0: HOLDING on "wide" since 0.
  void holding_on_wide() {
    r->send(Event::Enable{});
    r->send(Event::Manual{Shot::cut("wide"), 0});
    r->send(Event::Resume{0});
    ASSERT_EQ(r->with([](Director& d) { return d.state(); }), DirectorState::Holding);
    lines();
  }

  std::shared_ptr<RecordingSink> sink;
  std::shared_ptr<Runner> r;
  std::uint64_t seen = 0;
};

const std::string kAsking = "Asking the LLM what to show\u2026";

TEST_F(RunnerTest, LogIdsStartAtOneAndTheRingKeepsTheNewest600) {
  const auto before =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
  r->note("stt", "first");
  auto first = r->feed_since(0);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].id, 1u);
  EXPECT_EQ(first[0].kind, "stt");
  EXPECT_EQ(first[0].text, "first");
  EXPECT_GE(first[0].ts_ms, before);

  for (int i = 2; i <= 601; ++i) r->note("llm", "line " + std::to_string(i));
  const auto all = r->feed_since(0);
  ASSERT_EQ(all.size(), 600u);
  EXPECT_EQ(all.front().id, 2u);
  EXPECT_EQ(all.back().id, 601u);
  EXPECT_EQ(all.back().text, "line 601");
  for (std::size_t i = 1; i < all.size(); ++i) ASSERT_EQ(all[i].id, all[i - 1].id + 1);

  EXPECT_TRUE(r->feed_since(601).empty());
  EXPECT_TRUE(r->feed_since(5000).empty());
  const auto tail = r->feed_since(599);
  ASSERT_EQ(tail.size(), 2u);
  EXPECT_EQ(tail[0].id, 600u);
  EXPECT_EQ(r->feed_since(1).size(), 600u);  // id 1 has left the ring
}

TEST_F(RunnerTest, EntryJsonKeepsKeyOrder) {
  const Entry e{7, 1766102400123, "shot", "Cut to \"wide\""};
  EXPECT_EQ(json::to_compact(std::vector<Entry>{e, {8, 0, "llm", "x"}}),
            R"([{"id":7,"ts_ms":1766102400123,"kind":"shot","text":"Cut to \"wide\""},)"
            R"({"id":8,"ts_ms":0,"kind":"llm","text":"x"}])");
  EXPECT_EQ(json::to_compact(std::vector<Entry>{}), "[]");
}

TEST_F(RunnerTest, DirectorTimeCountsMillisecondsSinceCreation) {
  const auto t0 = Runner::Clock::now();
  const auto ms = r->now_ms();
  const auto t1 = Runner::Clock::now();
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  EXPECT_LE(r->start(), t0);
  EXPECT_GE(ms, static_cast<std::uint64_t>(duration_cast<milliseconds>(t0 - r->start()).count()));
  EXPECT_LE(ms, static_cast<std::uint64_t>(duration_cast<milliseconds>(t1 - r->start()).count()));
}

TEST_F(RunnerTest, AskWritesItsLineAndCallsTheHookOnce) {
  r->send(Event::Enable{});
  EXPECT_EQ(lines(), (std::vector<Line>{{"state", "Director Disabled \u2192 Idle"}}));
  r->send(Event::Speech{100});  // no hook yet: only the line
  EXPECT_EQ(lines(), (std::vector<Line>{{"llm", kAsking}}));

  int calls = 0;
  r->on_ask([&] { ++calls; });
  r->send(Event::LlmError{200});
  lines();
  r->send(Event::Speech{1100});
  EXPECT_EQ(lines(), (std::vector<Line>{{"llm", kAsking}}));
  EXPECT_EQ(calls, 1);
  r->send(Event::Speech{1200});  // too soon after the last ask: nothing
  EXPECT_TRUE(lines().empty());
  EXPECT_EQ(calls, 1);
}

TEST_F(RunnerTest, ReplacingTheHookReleasesTheEarlierOne) {
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> watch = token;
  r->on_ask([token] { ++*token; });
  token.reset();
  EXPECT_FALSE(watch.expired());
  int second = 0;
  r->on_ask([&] { ++second; });
  EXPECT_TRUE(watch.expired());
  r->send(Event::Enable{});
  r->send(Event::Speech{0});
  EXPECT_EQ(second, 1);
}

TEST_F(RunnerTest, AnswerThatIsNotJsonWritesBothLines) {
  holding_on_wide();
  r->send(Event::Speech{5000});
  lines();
  r->send(Event::LlmAnswer{"switch to the closeup please", 5100});
  const auto reason = r->with([](Director& d) { return d.reason(); });
  ASSERT_TRUE(reason.has_value());
  EXPECT_EQ(reason->rfind("bad json: ", 0), 0u) << *reason;
  EXPECT_EQ(lines(), (std::vector<Line>{{"llm", "LLM answer was not valid JSON"},
                                        {"decision", "Director ignored it: " + *reason}}));
}

// The log line reads the answer without the director's size limit.
TEST_F(RunnerTest, OversizedAnswerIsStillDescribed) {
  holding_on_wide();
  r->send(Event::Speech{5000});
  lines();
  const std::string reason(5000, 'x');
  r->send(Event::LlmAnswer{R"(  {"action":"hold","confidence":0.25,"reason":")" + reason + "\"}\n",
                           5100});
  EXPECT_EQ(lines(),
            (std::vector<Line>{{"llm", "LLM decided: Hold (confidence 25%) because: " + reason},
                               {"decision", "Director ignored it: payload too large"}}));
}

struct AnswerCase {
  const char* name;
  const char* transition;
  std::vector<Line> want;
};

class RunnerAnswer : public RunnerTest, public ::testing::WithParamInterface<AnswerCase> {};

// A switch goes on air within the one event; the state is compared only before and after it.
TEST_P(RunnerAnswer, SwitchGoesOnAirAtOnce) {
  holding_on_wide();
  r->send(Event::Speech{5000});
  lines();
  r->send(Event::LlmAnswer{
      std::string(R"({"action":"switch","target_camera_id":"closeup","transition":")") +
          GetParam().transition + R"(","confidence":0.9,"reason":"chart mentioned"})",
      5100});
  EXPECT_EQ(lines(), GetParam().want);
  const auto shots = sink->shots();
  ASSERT_EQ(shots.size(), 2u);  // the manual cut and this one
  EXPECT_EQ(shots[1].camera, "closeup");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RunnerAnswer,
    ::testing::Values(
        AnswerCase{
            "cut",
            "cut",
            {{"llm",
              "LLM decided: Switch \u2192 closeup (confidence 90%) because: chart mentioned"},
             {"shot", "Cut to closeup"}}},
        AnswerCase{
            "dissolve",
            "dissolve",
            {{"llm",
              "LLM decided: Switch \u2192 closeup (confidence 90%) because: chart mentioned"},
             {"state", "Director Holding \u2192 Transitioning"},
             {"shot", "Dissolve to closeup"}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RunnerTest, TickThatFinishesADissolveWritesOnlyTheStateLine) {
  holding_on_wide();
  r->send(Event::Speech{5000});
  r->send(Event::LlmAnswer{switch_answer("display", "dissolve", 0.9), 5100});
  ASSERT_EQ(r->with([](Director& d) { return d.state(); }), DirectorState::Transitioning);
  lines();
  // In flight until 5100 + 600 + 2000.
  r->send(Event::Tick{7699});
  EXPECT_TRUE(lines().empty());
  r->send(Event::Tick{7700});
  EXPECT_EQ(lines(), (std::vector<Line>{{"state", "Director Transitioning \u2192 Holding"}}));
  EXPECT_EQ(sink->shots().size(), 2u);
}

// Every rejection writes its line, also once the director's list holds eight equal texts, so
// that the list before and after the answer are the same.
TEST_F(RunnerTest, EveryHeldAnswerWritesTheIgnoredLine) {
  holding_on_wide();
  const std::string same = switch_answer("wide", "cut", 0.9);
  for (int i = 0; i < 11; ++i) {
    const machine::Millis t = 5000 + 1000 * static_cast<machine::Millis>(i);
    r->send(Event::Speech{t});
    ASSERT_EQ(lines(), (std::vector<Line>{{"llm", kAsking}})) << i;
    r->send(Event::LlmAnswer{same, t + 10});
    ASSERT_EQ(lines(),
              (std::vector<Line>{{"llm", "LLM decided: Switch \u2192 wide (confidence 90%)"},
                                 {"decision", "Director ignored it: already on that camera"}}))
        << "answer " << i;
  }
  const auto rejected = r->with([](Director& d) { return d.status().rejected; });
  EXPECT_EQ(rejected, std::vector<std::string>(8, "held: already on that camera"));
}

TEST_F(RunnerTest, AnswerDroppedDuringADissolveWritesOnlyTheDecidedLine) {
  holding_on_wide();
  r->send(Event::Speech{5000});
  r->send(Event::LlmAnswer{switch_answer("closeup", "dissolve", 0.8), 5010});  // waits for 10500
  r->send(Event::Speech{8000});  // a second ask, outstanding while the dissolve starts
  lines();
  r->send(Event::Tick{10500});
  EXPECT_EQ(lines(),
            (std::vector<Line>{{"state", "Director TransitionPending \u2192 Transitioning"},
                               {"shot", "Dissolve to closeup"}}));
  r->send(Event::LlmAnswer{hold_answer(0.5), 10600});
  EXPECT_EQ(lines(), (std::vector<Line>{{"llm", "LLM decided: Hold (confidence 50%)"}}));
}

TEST_F(RunnerTest, ManualCutInHoldingSwitchesToOverride) {
  holding_on_wide();
  r->send(Event::Manual{Shot::cut("presenter"), 900});
  EXPECT_EQ(lines(), (std::vector<Line>{{"state", "Director Holding \u2192 ManualOverride"},
                                        {"shot", "Cut to presenter"}}));
  const auto shots = sink->shots();
  ASSERT_EQ(shots.size(), 2u);
  EXPECT_EQ(shots[1], Shot::cut("presenter"));
}

// The hook and the sink run without any runner lock: they may use every operation of the
// runner on their own thread and on other threads that they wait for.
TEST_F(RunnerTest, HookAndSinkMayCallBackIntoTheRunner) {
  r->on_ask([this] {
    const auto ctx = r->with([](Director& d) { return context::build(d, {}, std::nullopt); });
    EXPECT_EQ(ctx.cameras.size(), 8u);
    r->note("llm", "hook ran");
    std::thread other([this] {
      r->with([](Director& d) { return d.status(); });
      r->note("llm", "other thread ran");
      r->feed_since(0);
      r->send(Event::LlmAnswer{switch_answer("closeup", "cut", 0.9), r->now_ms()});
    });
    other.join();
  });
  sink->on_emit = [this](const Shot& shot) {
    std::thread other([this, shot] { r->note("shot", "sink saw " + shot.camera); });
    other.join();
    r->with([](Director& d) { return d.current(); });
  };
  within_deadline([this] {
    r->send(Event::Enable{});
    r->send(Event::Speech{0});
  });
  // The answer sent from inside the hook is handed on once the hook has returned.
  EXPECT_EQ(lines(),
            (std::vector<Line>{{"state", "Director Disabled \u2192 Idle"},
                               {"llm", kAsking},
                               {"llm", "hook ran"},
                               {"llm", "other thread ran"},
                               {"llm", "LLM decided: Switch \u2192 closeup (confidence 90%)"},
                               {"state", "Director Idle \u2192 Holding"},
                               {"shot", "Cut to closeup"},
                               {"shot", "sink saw closeup"}}));
  EXPECT_EQ(sink->shots(), (std::vector<Shot>{Shot::cut("closeup")}));
}

// A shot issued on another thread while the sink is still busy with an earlier one reaches the
// sink after it, never alongside it.
TEST_F(RunnerTest, ShotsReachTheSinkOneAtATimeInTheDirectorsOrder) {
  r->send(Event::Enable{});
  std::atomic<bool> first = true;
  sink->on_emit = [&](const Shot&) {
    if (!first.exchange(false)) return;
    std::thread other([this] { r->send(Event::Manual{Shot::cut("display"), 20}); });
    other.join();  // the other send returns while this emit is still running
  };
  within_deadline([this] { r->send(Event::Manual{Shot::cut("presenter"), 10}); });
  EXPECT_EQ(sink->shots(), (std::vector<Shot>{Shot::cut("presenter"), Shot::cut("display")}));
  EXPECT_FALSE(sink->overlapped());
  EXPECT_EQ(r->with([](Director& d) { return d.current(); }), "display");
  EXPECT_EQ(lines().back(), (Line{"shot", "Cut to display"}));
}

// Speech, answers, ticks and manual shots from several threads at once. The manual thread
// cuts between "wide" and "presenter", which the director may not choose itself, so its
// shots must reach the sink alternating; the activity log must hold one shot line per shot,
// in the sink's order; and the last shot the sink saw is the camera the director holds.
TEST(RunnerThreads, EveryShotReachesTheSinkOnceInOrder) {
  auto studio = ceo_office();
  studio.dwell_range_s = {0.0f, 0.0f};  // no dwell: answers go on air at once
  machine::DirectorTimings timings;
  timings.min_dwell_ms = 0;
  timings.strong_dwell_ms = 0;
  timings.min_ask_gap_ms = 0;
  timings.settle_ms = 0;
  machine::AiSet ai = all_cameras(studio);
  ai.erase("wide");
  ai.erase("presenter");
  auto sink = std::make_shared<RecordingSink>();
  auto r = Runner::create(Director(studio, ai, dynamic(), timings), sink);

  // The hook hands the ask to the answer thread, as the coordinator does.
  std::mutex mu;
  std::condition_variable cv;
  int asks = 0;
  int hook_calls = 0;
  bool stop = false;
  r->on_ask([&] {
    std::lock_guard lock(mu);
    ++asks;
    ++hook_calls;
    cv.notify_all();
  });

  // The sink reads the director and collects the activity log as it grows (its calls never
  // overlap, which RecordingSink checks).
  std::vector<Entry> log;
  bool log_gap = false;
  const auto collect = [&] {
    const std::uint64_t last = log.empty() ? 0 : log.back().id;
    for (Entry& e : r->feed_since(last)) {
      if (e.id != (log.empty() ? 1 : log.back().id + 1)) log_gap = true;
      log.push_back(std::move(e));
    }
  };
  sink->on_emit = [&](const Shot&) {
    r->with([](Director& d) { return d.status(); });
    collect();
  };

  constexpr int kRounds = 3000;
  constexpr int kManual = 500;
  const std::vector<std::string> kinds = {"cut", "dissolve", "track"};
  r->send(Event::Enable{});

  std::thread answers([&] {
    for (std::size_t n = 0;; ++n) {
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return asks > 0 || stop; });
        if (asks == 0) return;
        --asks;
      }
      const auto ctx = r->with([&](Director& d) {
        return context::build(d, std::vector<std::string>{"we look at the chart"}, "and now");
      });
      const std::string& cam = ctx.cameras[n % ctx.cameras.size()].id;
      r->send(Event::LlmAnswer{switch_answer(cam, kinds[n % kinds.size()], 0.95), r->now_ms()});
    }
  });
  std::thread speech([&] {
    for (int i = 0; i < kRounds; ++i) r->send(Event::Speech{r->now_ms()});
  });
  std::thread ticks([&] {
    for (int i = 0; i < kRounds; ++i) {
      r->send(Event::Tick{r->now_ms()});
      r->send(Event::TransitionDone{});
    }
  });
  std::thread manual([&] {
    for (int i = 0; i < kManual; ++i) {
      r->send(Event::Manual{Shot::cut(i % 2 == 0 ? "wide" : "presenter"), r->now_ms()});
      r->send(Event::Resume{r->now_ms()});
    }
  });
  speech.join();
  ticks.join();
  manual.join();
  r->send(Event::Speech{r->now_ms()});  // HOLDING now, so at least this one asks
  {
    std::lock_guard lock(mu);
    stop = true;
    cv.notify_all();
  }
  answers.join();
  r->send(Event::TransitionDone{});
  collect();

  const auto shots = sink->shots();
  ASSERT_FALSE(log_gap) << "more than 600 lines between two shots";
  EXPECT_FALSE(sink->overlapped());

  std::vector<std::string> shot_lines;
  int ask_lines = 0;
  for (const Entry& e : log) {
    if (e.kind == "shot") shot_lines.push_back(e.text);
    if (e.kind == "llm" && e.text == kAsking) ++ask_lines;
  }
  std::vector<std::string> sink_lines;
  std::vector<std::string> manual_cams;
  for (const Shot& s : shots) {
    sink_lines.push_back(std::string(display_name(s.kind)) + " to " + s.camera);
    if (s.camera == "wide" || s.camera == "presenter") manual_cams.push_back(s.camera);
  }
  EXPECT_EQ(shot_lines, sink_lines);
  ASSERT_EQ(manual_cams.size(), static_cast<std::size_t>(kManual));
  for (std::size_t i = 0; i < manual_cams.size(); ++i) {
    ASSERT_EQ(manual_cams[i], i % 2 == 0 ? "wide" : "presenter") << "manual shot " << i;
  }
  EXPECT_GT(hook_calls, 0);
  EXPECT_EQ(ask_lines, hook_calls);
  EXPECT_EQ(r->with([](Director& d) { return d.current(); }), shots.back().camera);
}

}  // namespace
}  // namespace brindlecast_core::director
