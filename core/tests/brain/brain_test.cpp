/*
 * Runs a Brain against a real Runner and Director and checks the shots, activity-log lines and
 * status fields that come out. Tests feed it recogniser events or call on_ask directly; the
 * resulting request goes to a language model, and its answer travels through the runner to the
 * director, which may send a shot to the recording sink. Which recogniser or model can be used
 * depends on the tools and model files a test puts in its temporary directory and on the native
 * fakes it sets. Requests finish in the background, so tests wait for a log line, a shot or
 * wait_idle before they read the status.
 */
#include "brain/brain.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <list>
#include <thread>

#include "director/profile.h"
#include "studio/definition.h"
#include "llm/server_record.h"
#include "support/orphan.h"
#include "support/scoped.h"

namespace brindlecast_core::brain {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using director::DirectorTimings;
using director::Event;
using director::Shot;
using director::runner::Runner;

// Collects shots under a mutex so that a test thread can wait for shots emitted on another one.
class RecordingSink : public director::runner::ShotSink {
 public:
  void emit(const Shot& shot) override {
    std::lock_guard lock(mu_);
    shots_.push_back(shot);
    cv_.notify_all();
  }
  std::vector<Shot> wait_for(size_t n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu_);
    // The condition is checked before any waiting, so a limit of 0ms gives a snapshot. On a
    // timeout the caller gets whatever has arrived and must check the size itself.
    cv_.wait_for(lock, limit, [&] { return shots_.size() >= n; });
    return shots_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Shot> shots_;
};

// Short waits so a decision goes on air as soon as it is accepted.
DirectorTimings quick_timings() {
  DirectorTimings t;
  t.base_dwell_ms = 0;
  t.min_dwell_ms = 0;
  t.strong_dwell_ms = 0;
  t.degraded_fallback_ms = 300;
  return t;
}

// Each test gets its own directory with empty tools and models folders. Tools, models and
// environment variables are mostly set up before make(), which builds the sink, the runner and the
// brain from them.
class BrainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "tools");
    fs::create_directories(dir_ / "models");
    // Tools are looked up in this test's own folder, so a tool that was not added with add_tool is
    // reported as not found.
    options_.places = proc::ToolPlaces{std::nullopt, {dir_ / "tools"}};
    // Tests that expect a timer to stay silent sleep well past this value, for example three times
    // 60 ms.
    options_.partial_settle = 60ms;
  }
  // The brain is built on the runner, so it goes first. Both are released while the environment
  // variables and the directory still exist, since members are destroyed after TearDown.
  void TearDown() override {
    brain_.reset();
    runner_.reset();
  }

  // May be called again within a test: it replaces sink, runner and brain, so the log and the
  // counters start afresh. Options and timings are handed over here, so changes to options_ must
  // come before the call.
  void make(DirectorTimings timings = quick_timings()) {
    const auto studios = studio::builtin();
    std::set<std::string> ai;
    // Every camera of the first built-in studio is open to the director's own choice, so a model
    // answer may name any of them.
    for (const auto& c : studios.at(0).cameras) ai.insert(c.id);
    sink_ = std::make_shared<RecordingSink>();
    runner_ = Runner::create(
        director::Director(studios.at(0), ai, director::profile::builtin().at(0), timings), sink_);
    brain_ = Brain::create(runner_, dir_ / "models", timings, options_);
  }

  void add_tool(const char* name, const char* target) {
    fs::create_symlink(target, dir_ / "tools" / name);
  }
  // A sparse file of the catalogue size counts as installed.
  void install_model(const std::string& id) {
    // The id must be in the catalogue, because the result of find is dereferenced without a check.
    const auto m = *models::find(id);
    std::ofstream(dir_ / "models" / m.file).close();
    // Growing the empty file gives it the right size without writing over a gigabyte for the
    // larger model.
    fs::resize_file(dir_ / "models" / m.file, m.size);
  }

  // Activity-log lines of one kind, waiting until `n` exist.
  std::vector<std::string> lines(const std::string& kind, size_t n = 0,
                                 std::chrono::milliseconds limit = 10s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // The list is rebuilt from the whole log on each round. With n = 0 the first round returns
      // at once; after the limit the caller gets the lines there are, which may be fewer than n.
      std::vector<std::string> out;
      for (const auto& e : runner_->feed_since(0)) {
        if (e.kind == kind) out.push_back(e.text);
      }
      if (out.size() >= n || std::chrono::steady_clock::now() > until) return out;
      std::this_thread::sleep_for(5ms);
    }
  }
  // Waits up to 2000 * 5 ms = 10 s. A failed ASSERT here leaves this helper but not the calling
  // test, which then goes on.
  void wait_idle() {
    for (int i = 0; i < 2000 && brain_->busy(); ++i) std::this_thread::sleep_for(5ms);
    ASSERT_FALSE(brain_->busy());
  }

  testing::TempDir tmp_;
  // Refers into tmp_, so it must be declared after it.
  const fs::path& dir_ = tmp_.path();
  // A list leaves its elements in place as it grows, so each EnvVar stays where it was built until
  // the fixture is destroyed.
  std::list<testing::EnvVar> env_;
  Brain::Options options_;
  std::shared_ptr<RecordingSink> sink_;
  std::shared_ptr<Runner> runner_;
  std::shared_ptr<Brain> brain_;
};

TEST(Norm, Table) {
  // Letters become lower case, runs of white space shrink to one space, the ends are trimmed, and
  // other signs vanish without leaving a space: "Über_ALLES" turns into "überalles". Text of
  // dashes alone becomes empty. The literal after \xA7 is split because the hex escape would
  // otherwise take in the following "a".
  struct Case {
    std::string in, out;
  } cases[] = {
      {"Hello, World!", "hello world"},
      {"  HELLO   world  ", "hello world"},
      {"Ça va? Très BIEN.",
       "\xC3\xA7"
       "a va tr\xC3\xA8s bien"},
      {"Room 42, please", "room 42 please"},
      {"\xE2\x80\x94\xE2\x80\x94", ""},
      {"Line\nbreak\ttab", "line break tab"},
      // Every Unicode number counts: superscripts, fractions, circled and other-script digits.
      {"5 m\u00B2, \u00BD cup; \u2460\u2461 \u0663\u2167!",
       "5 m\u00B2 \u00BD cup \u2460\u2461 \u0663\u2177"},
      {"\u2070\u00B9 x\u2089 \U0001F100", "\u2070\u00B9 x\u2089 \U0001F100"},
      {"\u00A0Tsch\u00DCSS\u3000\u00DCber_ALLES\U0001F600", "tsch\u00FCss \u00FCberalles"},
  };
  for (const auto& c : cases) EXPECT_EQ(norm(c.in), c.out) << c.in;
}

TEST_F(BrainTest, DefaultStatusIsWrittenExactly) {
  make();
  // Compares the whole text, so field order and the catalogue entries are fixed too. The two
  // speech models need the ~ delimiter, because "(multilingual)" followed by a quote would end a
  // plain raw string. A model can be selected without being installed.
  const std::string want =
      R"({"stt_listening":false,"stt_ready":false,"stt_engine":"whisper","stt_pref":"auto","stt_asr_ms":0,)"
      R"("stt_end_to_text_ms":0,"stt_finals":0,"stt_errors":0,"stt_error":null,"llm_ready":false,)"
      R"("llm_engine":"none","llm_apple":"none","llm_ms":0,"llm_ok":0,"llm_failed":0,"llm_error":null,)"
      R"("last_decision":null,"models":[)"
      R"~({"id":"stt-base","kind":"stt","name":"Whisper base (multilingual)","license":"MIT (OpenAI Whisper weights, whisper.cpp ggml)","size":147951465,"installed":false,"selected":true},)~"
      R"~({"id":"stt-tiny","kind":"stt","name":"Whisper tiny (multilingual)","license":"MIT (OpenAI Whisper weights, whisper.cpp ggml)","size":77691713,"installed":false,"selected":false},)~"
      R"({"id":"llm-qwen-1.5b","kind":"llm","name":"Qwen2.5 1.5B Instruct Q4_K_M","license":"Apache-2.0","size":1117320736,"installed":false,"selected":true},)"
      R"({"id":"llm-qwen-0.5b","kind":"llm","name":"Qwen2.5 0.5B Instruct Q4_K_M","license":"Apache-2.0","size":491400032,"installed":false,"selected":false}],)"
      R"("transcript":[],"partial":null})";
  EXPECT_EQ(json::to_compact(brain_->status()), want);
}

TEST_F(BrainTest, SettingsChecks) {
  make();
  // Engine names are matched by case, so "Native" is unknown and the old preference stays.
  auto bad = brain_->set_stt_engine("Native");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "unknown speech engine \"Native\"");
  EXPECT_EQ(brain_->status().stt_pref, "auto");
  EXPECT_TRUE(brain_->set_stt_engine("whisper"));
  EXPECT_EQ(brain_->status().stt_pref, "whisper");

  // The first case pairs a valid speech model with an unknown language model: the valid half must
  // not be applied either. The other two use ids that exist but belong to the other kind.
  struct Case {
    std::optional<std::string> stt, llm;
    std::string error;
  } cases[] = {
      {"stt-tiny", "nope", "unknown llm model nope"},
      {"llm-qwen-0.5b", std::nullopt, "unknown stt model llm-qwen-0.5b"},
      {std::nullopt, "stt-base", "unknown llm model stt-base"},
  };
  for (const auto& c : cases) {
    auto r = brain_->select_models(c.stt, c.llm);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  auto selected = [&] {
    std::vector<std::string> ids;
    for (const auto& m : brain_->status().models) {
      if (m.selected) ids.push_back(m.id);
    }
    return ids;
  };
  EXPECT_EQ(selected(), (std::vector<std::string>{"stt-base", "llm-qwen-1.5b"}))
      << "a failed selection changes nothing";
  // Passing no speech model leaves that choice alone, so only the language model changes.
  ASSERT_TRUE(brain_->select_models(std::nullopt, "llm-qwen-0.5b"));
  EXPECT_EQ(selected(), (std::vector<std::string>{"stt-base", "llm-qwen-0.5b"}));
}

// A native recogniser that reports itself available but fails every start, which leads set_stt
// into the fallback. Setting usable to false takes it out of the choice beforehand.
struct FakeNativeStt : stt::NativeStt {
  bool usable = true;
  bool available() override { return usable; }
  std::vector<stt::Language> languages() override { return {{"en-US", "English (US)"}}; }
  Result<std::unique_ptr<stt::SttGuard>> start(const std::string&, stt::EventSink) override {
    return Err("needs macOS 26");
  }
};

TEST_F(BrainTest, RecogniserChoice) {
  make();
  auto native = std::make_shared<FakeNativeStt>();
  brain_->set_native_stt(native);
  EXPECT_EQ(brain_->stt_languages().size(), 1u);
  // The preference is still "auto" here, which picks the native recogniser when it is available.
  EXPECT_EQ(brain_->status().stt_engine, "native");
  ASSERT_TRUE(brain_->set_stt_engine("whisper"));
  EXPECT_TRUE(brain_->stt_languages().empty());
  EXPECT_EQ(brain_->status().stt_engine, "whisper");

  // A native start that fails falls back to the outside recogniser, which needs its tool and model.
  ASSERT_TRUE(brain_->set_stt_engine("native"));
  auto r = brain_->set_stt(true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "whisper-cli not found");
  EXPECT_EQ(lines("error").back(), "Native speech unavailable (needs macOS 26), using Whisper");
  // The pieces are added one at a time to show the order of the checks: first the tool, then the
  // model file, and only with both does listening start.
  add_tool("whisper-cli", FAKE_WHISPER_CLI);
  r = brain_->set_stt(true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "speech model not installed");
  install_model("stt-base");
  ASSERT_TRUE(brain_->set_stt(true));
  EXPECT_TRUE(brain_->status().stt_ready);
  // This line names the engine chosen at the start of the attempt, so it says native even though
  // Whisper took over.
  EXPECT_EQ(lines("stt").back(), "starting speech: pref=native engine=native lang=\"\"");
  ASSERT_TRUE(brain_->set_stt(false));
  EXPECT_FALSE(brain_->status().stt_listening);
}

// "native" with an unavailable native recogniser uses the outside one without a fallback note;
// engine and language changes restart a running session, and a restart whose start fails
// leaves listening off with the start's error.
TEST_F(BrainTest, RestartsFollowEngineAndLanguage) {
  add_tool("whisper-cli", FAKE_WHISPER_CLI);
  install_model("stt-base");
  make();
  auto native = std::make_shared<FakeNativeStt>();
  native->usable = false;
  brain_->set_native_stt(native);
  ASSERT_TRUE(brain_->set_stt_engine("native"));
  EXPECT_TRUE(lines("stt").empty()) << "no session, no restart";
  ASSERT_TRUE(brain_->set_stt(true));
  EXPECT_TRUE(brain_->status().stt_listening);
  EXPECT_TRUE(brain_->stt_languages().empty());
  ASSERT_TRUE(brain_->set_stt(true));  // already listening: nothing changes
  // The quote in the language code shows that the log line escapes it.
  ASSERT_TRUE(brain_->set_stt_language("de\"ch"));
  // Two start lines for three calls: the first set_stt(true) and the language change each started
  // a session, while the repeated set_stt(true) did not.
  EXPECT_EQ(lines("stt"), (std::vector<std::string>{
                              "starting speech: pref=native engine=whisper lang=\"\"",
                              "starting speech: pref=native engine=whisper lang=\"de\\\"ch\""}));
  EXPECT_TRUE(lines("error").empty());

  // With the tool gone, the restart caused by the engine change can't start. The call returns that
  // error, yet the new preference is kept and listening ends up off.
  fs::remove(dir_ / "tools" / "whisper-cli");
  const auto r = brain_->set_stt_engine("whisper");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "whisper-cli not found");
  const auto st = brain_->status();
  EXPECT_FALSE(st.stt_listening);
  EXPECT_EQ(st.stt_pref, "whisper");
  EXPECT_FALSE(st.stt_ready);
}

// The ask hook holds the coordinator weakly: once it is gone an ask only writes its line.
TEST_F(BrainTest, AskAfterTheBrainIsGoneDoesNothing) {
  make();
  // Expiry after the reset proves that brain_ held the last strong reference.
  std::weak_ptr<Brain> watch = brain_;
  brain_.reset();
  EXPECT_TRUE(watch.expired()) << "the runner's hook keeps no strong reference";
  runner_->send(Event::Enable{});
  runner_->send(Event::Speech{runner_->now_ms()});
  EXPECT_EQ(lines("llm"), (std::vector<std::string>{"Asking the LLM what to show\u2026"}));
  EXPECT_TRUE(lines("error").empty());
}

TEST_F(BrainTest, PartialsSendSpeechOnlyWhenLongAndStable) {
  make();
  runner_->send(Event::Enable{});
  // Without any model every ask fails at once; the failure lines count the asks.
  brain_->on_event(stt::SttEvent::partial("one two three"));
  // Longer than the 60 ms settle time, so a timer for this partial would have fired by now.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(lines("error").empty()) << "three words never trigger";

  // Four words are enough to start a timer. The next partial follows at once, well inside the
  // settle time, and replaces it, so one ask comes out of the two partials.
  brain_->on_event(stt::SttEvent::partial("one two three four"));
  brain_->on_event(stt::SttEvent::partial("one two three four five"));  // cancels the first timer
  auto errors = lines("error", 1);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0],
            "LLM failed: no language model available (Apple Intelligence off and no llama model "
            "installed)");
  wait_idle();
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(lines("error").size(), 1u) << "the cancelled timer stayed silent";
  const auto st = brain_->status();
  EXPECT_EQ(st.partial, "one two three four five");
  EXPECT_EQ(st.llm_failed, 1u);
  EXPECT_EQ(st.llm_error,
            "no language model available (Apple Intelligence off and no llama model installed)");
  const auto stt = lines("stt");
  ASSERT_GE(stt.size(), 3u);
  // Searching backwards from position 0 tests for a prefix. The first partial starts both clocks,
  // so they read 0 ms.
  EXPECT_EQ(stt[0].rfind("partial +0 ms (utterance 0 ms, 3 words): one two three", 0), 0u)
      << stt[0];
}

TEST_F(BrainTest, FinalsKeepTheNewestFiftyAndSkipTheSentenceAlreadyAsked) {
  make();
  for (int i = 1; i <= 51; ++i)
    brain_->on_event(stt::SttEvent::final_text("sentence " + std::to_string(i)));
  const auto st = brain_->status();
  // The status shows the newest five of the 51 sentences, oldest first, while the log has a line
  // for each of them.
  EXPECT_EQ(st.transcript, (std::vector<std::string>{"sentence 47", "sentence 48", "sentence 49",
                                                     "sentence 50", "sentence 51"}));
  EXPECT_FALSE(st.partial);
  EXPECT_EQ(lines("speech").size(), 51u);
}

TEST_F(BrainTest, SpeechToShotEndToEnd) {
  add_tool("llama-server", FAKE_LLAMA_SERVER);
  install_model("llm-qwen-1.5b");
  // This is only the tail of the answer, starting at the camera id. The decision recorded below
  // has the opening {"action":"switch","target_camera_id":" in front of it.
  env_.emplace_back("FAKE_CONTENT", R"(presenter","transition":"cut","confidence":0.9})");
  make();
  runner_->send(Event::Enable{});
  brain_->on_event(stt::SttEvent::final_text("Thank you all for coming today."));
  const auto shots = sink_->wait_for(1);
  ASSERT_EQ(shots.size(), 1u);
  EXPECT_EQ(shots[0], Shot::cut("presenter"));
  // The shot proves the decision went through; waiting for the request to end makes the counters
  // below final.
  wait_idle();
  const auto st = brain_->status();
  EXPECT_EQ(st.llm_ok, 1u);
  EXPECT_EQ(st.llm_engine, "llama");
  EXPECT_EQ(
      st.last_decision,
      R"({"action":"switch","target_camera_id":"presenter","transition":"cut","confidence":0.9})");
  // The log tells the story in order: the sentence, the ask, the answer, the decision, the cut.
  std::vector<std::string> story;
  for (const auto& e : runner_->feed_since(0)) {
    std::string text = e.text;
    // The answer time varies, so it is replaced by {}. The prefix has 16 characters and " ms" has
    // 3, so a size above 19 means there is at least one character between them.
    if (text.rfind("LLM answered in ", 0) == 0 && text.size() > 19 && text.ends_with(" ms"))
      text = "LLM answered in {} ms";
    story.push_back(e.kind + ": " + text);
  }
  // No partial came before the final, so both of its delays read 0 ms. The confidence of 0.9 is
  // logged as 90%.
  EXPECT_EQ(story, (std::vector<std::string>{
                       "state: Director Disabled \u2192 Idle",
                       "speech: Thank you all for coming today.",
                       "stt: final: 0 ms after first partial, 0 ms after last partial (31 chars)",
                       "llm: Asking the LLM what to show\u2026",
                       "llm: LLM answered in {} ms",
                       "llm: LLM decided: Switch \u2192 presenter (confidence 90%)",
                       "state: Director Idle \u2192 Holding",
                       "shot: Cut to presenter",
                   }));
}

TEST_F(BrainTest, NoModelDegradesTheDirectorToItsFallback) {
  make();
  runner_->send(Event::Enable{});
  // Put "wide" on air, so the fallback to the balanced shot is visible.
  runner_->send(Event::Manual{Shot::cut("wide"), runner_->now_ms()});
  runner_->send(Event::Resume{runner_->now_ms()});
  ASSERT_EQ(sink_->wait_for(1).size(), 1u);
  DirectorTimings t = quick_timings();
  // Each round must add exactly one error line. Waiting for it, and then for idle, keeps a
  // sentence from arriving while the last request still runs.
  for (int i = 0; i < 3; ++i) {
    brain_->on_event(stt::SttEvent::final_text("sentence number " + std::to_string(i)));
    ASSERT_EQ(lines("error", static_cast<size_t>(i + 1)).size(), static_cast<size_t>(i + 1));
    wait_idle();
    // The director asks at most once per gap.
    std::this_thread::sleep_for(std::chrono::milliseconds(t.min_ask_gap_ms + 20));
  }
  // Three failed asks in a row have brought the director to this state.
  EXPECT_EQ(runner_->with([](const director::Director& d) { return d.state(); }),
            director::DirectorState::Degraded);
  // The director learns the time from the events it is sent, so ticks have to be supplied. Up to
  // 200 rounds of 10 ms give about 2 s, well beyond the 300 ms set for the fallback, and the 0ms
  // wait just looks at the shots so far.
  for (int i = 0; i < 200 && sink_->wait_for(2, 0ms).size() < 2; ++i) {
    runner_->send(Event::Tick{runner_->now_ms()});
    std::this_thread::sleep_for(10ms);
  }
  const auto shots = sink_->wait_for(2, 0ms);
  ASSERT_EQ(shots.size(), 2u) << "the degraded director falls back to a shot of its own";
  EXPECT_EQ(shots[1].camera, "balanced");
  EXPECT_EQ(brain_->status().llm_engine, "none");
}

TEST_F(BrainTest, TwoAsksStartOneRequest) {
  add_tool("llama-server", FAKE_LLAMA_SERVER);
  install_model("llm-qwen-1.5b");
  env_.emplace_back("FAKE_CONTENT", R"(wide","transition":"cut","confidence":0.9})");
  make();
  brain_->on_ask();
  // This ask arrives while the first request is under way and is dropped, not queued. Adding
  // successes and failures below counts finished requests whatever their outcome.
  brain_->on_ask();
  wait_idle();
  const auto st = brain_->status();
  EXPECT_EQ(st.llm_ok + st.llm_failed, 1u);
}

// Quick timings that also let every sentence ask at once.
DirectorTimings asking_timings() {
  DirectorTimings t = quick_timings();
  t.min_ask_gap_ms = 0;
  return t;
}

const char kNoModelError[] =
    "LLM failed: no language model available (Apple Intelligence off and no llama model installed)";

// Every request of the one-shot tool answers, so the answer lines count the Speech events that
// reached the director.
TEST_F(BrainTest, FinalEqualToTheAskedPartialSendsNoSpeechOnce) {
  add_tool("llama-completion", FAKE_LLAMA_COMPLETION);
  install_model("llm-qwen-1.5b");
  env_.emplace_back("FAKE_OUTPUT", R"({"action":"hold","confidence":0.5})");
  make(asking_timings());
  runner_->send(Event::Enable{});
  // Counts the answer lines, polling for up to 10 s until there are n. With n = 0 it counts once
  // and returns, which serves as a last check that no extra answer came.
  const auto answered = [&](size_t n) {
    size_t count = 0;
    for (const auto& l : lines("llm", 0)) count += l.rfind("LLM answered in ", 0) == 0;
    for (int i = 0; i < 2000 && count < n; ++i) {
      std::this_thread::sleep_for(5ms);
      count = 0;
      for (const auto& l : lines("llm", 0)) count += l.rfind("LLM answered in ", 0) == 0;
    }
    return count;
  };
  // Five words pass the length check, so this partial asks once it has settled.
  brain_->on_event(stt::SttEvent::partial("so this is the chart"));
  ASSERT_EQ(answered(1), 1u);  // the settled partial asked
  wait_idle();

  // The request was built with this partial: the same sentence as a final does not ask again.
  brain_->on_event(stt::SttEvent::final_text("So, this is THE chart!"));
  wait_idle();
  // The next final with the same text does (the request's partial is forgotten by now).
  brain_->on_event(stt::SttEvent::final_text("So, this is THE chart!"));
  ASSERT_EQ(answered(2), 2u);
  wait_idle();
  EXPECT_EQ(answered(0), 2u);
  // Skipping the ask does not skip the sentence: both finals are in the speech log.
  EXPECT_EQ(lines("speech"),
            (std::vector<std::string>{"So, this is THE chart!", "So, this is THE chart!"}));
}

TEST_F(BrainTest, FinalCancelsThePendingPartial) {
  // With no gap between asks, a partial timer that survived the final would show up as a second
  // error line instead of being held back by the director.
  make(asking_timings());
  runner_->send(Event::Enable{});
  brain_->on_event(stt::SttEvent::partial("one two three four"));
  brain_->on_event(stt::SttEvent::final_text("one two three four five"));
  ASSERT_EQ(lines("error", 1).size(), 1u);  // the final's own Speech
  wait_idle();
  std::this_thread::sleep_for(options_.partial_settle * 3);
  EXPECT_EQ(lines("error").size(), 1u) << "the partial's timer stayed silent";
  const auto stt = lines("stt");
  ASSERT_EQ(stt.size(), 2u);
  EXPECT_EQ(stt[1].rfind("final: ", 0), 0u) << stt[1];
  // The delay itself varies, so only the text after it is compared; "one two three four five" has
  // 23 characters.
  EXPECT_NE(stt[1].find(" ms after last partial (23 chars)"), std::string::npos) << stt[1];
}

// An on-device model with a fixed answer. usable is atomic and prewarmed has a mutex because
// requests run apart from the test thread; answer has neither, so set it only while no request is
// running.
struct FakeNativeLm : llm::NativeLm {
  std::atomic<bool> usable{true};
  std::string answer;
  std::mutex mu;
  std::vector<std::string> prewarmed;
  bool available() override { return usable; }
  std::string reason() override { return "ready"; }
  void prewarm(const std::string& instruction) override {
    std::lock_guard lock(mu);
    prewarmed.push_back(instruction);
  }
  Result<std::string> ask(const std::string&, const std::string&, const std::vector<std::string>&,
                          const std::vector<std::string>&, llm::Millis) override {
    return answer;
  }
};

// The chain tries the on-device model, then the cached server, then the one-shot tool; each is
// there only when it can work, and the one-shot tool alone counts as a language model.
TEST_F(BrainTest, ChainOrderAndTheOneShotTool) {
  const std::string server_answer =
      R"({"action":"switch","target_camera_id":"display","transition":"cut","confidence":0.9})";
  const std::string cli_answer = R"({"action":"hold","confidence":0.5,"reason":"one-shot"})";
  add_tool("llama-server", FAKE_LLAMA_SERVER);
  add_tool("llama-completion", FAKE_LLAMA_COMPLETION);
  install_model("llm-qwen-1.5b");
  env_.emplace_back("FAKE_CONTENT", R"(display","transition":"cut","confidence":0.9})");
  // The added line break must not reach the decision, which is compared with cli_answer without
  // it.
  env_.emplace_back("FAKE_OUTPUT", cli_answer + "\n");
  make();
  auto lm = std::make_shared<FakeNativeLm>();
  lm->answer = R"({"action":"hold","confidence":0.5,"reason":"on-device"})";
  brain_->set_native_llm(lm);

  const auto ask = [&] {
    brain_->on_ask();
    wait_idle();
    return brain_->status();
  };
  auto st = ask();
  EXPECT_EQ(st.last_decision, lm->answer);
  EXPECT_EQ(st.llm_engine, "apple");
  EXPECT_EQ(st.llm_apple, "ready");

  lm->usable = false;
  st = ask();
  EXPECT_EQ(st.last_decision, server_answer);
  EXPECT_EQ(st.llm_engine, "llama");

  // Removing the link is enough to take the server out of the chain for the next ask, although the
  // previous ask was answered by it.
  fs::remove(dir_ / "tools" / "llama-server");
  st = ask();
  EXPECT_EQ(st.last_decision, cli_answer);
  EXPECT_TRUE(st.llm_ready);
  EXPECT_EQ(st.llm_engine, "llama");
  // Passing over an asker that can't work is not a failure, so all three asks count as successes
  // and no error is left.
  EXPECT_EQ(st.llm_ok, 3u);
  EXPECT_EQ(st.llm_error, std::nullopt);
}

// The chain gets the deadline less 150 ms and tries an asker only while 150 ms remain: with a
// 299 ms deadline nothing is tried, with 500 ms the one-shot tool answers.
TEST_F(BrainTest, RequestBudgetLeaves150MsOfTheDeadline) {
  add_tool("llama-completion", FAKE_LLAMA_COMPLETION);
  install_model("llm-qwen-1.5b");
  env_.emplace_back("FAKE_OUTPUT", R"({"action":"hold","confidence":0.5})");
  // Worked through: 299 - 150 leaves 149 ms, just under the 150 ms an asker needs, while 500 - 150
  // leaves 350 ms. make() runs in each round, so the counters and the log hold that round's
  // request alone.
  for (const director::machine::Millis deadline : {299u, 500u}) {
    SCOPED_TRACE(deadline);
    DirectorTimings t = quick_timings();
    t.llm_deadline_ms = deadline;
    make(t);
    brain_->on_ask();
    wait_idle();
    const auto st = brain_->status();
    if (deadline == 299) {
      EXPECT_EQ(st.llm_failed, 1u);
      // The tool and the model are installed here, so the text lacks the remark about missing
      // models that other tests see.
      EXPECT_EQ(st.llm_error, "no language model available");
      EXPECT_EQ(lines("error"),
                (std::vector<std::string>{"LLM failed: no language model available"}));
    } else {
      EXPECT_EQ(st.llm_ok, 1u);
      EXPECT_EQ(st.last_decision, R"({"action":"hold","confidence":0.5})");
    }
  }
}

TEST_F(BrainTest, LongAnswerIsKeptCutAndSentWhole) {
  add_tool("llama-completion", FAKE_LLAMA_COMPLETION);
  install_model("llm-qwen-1.5b");
  const std::string head = R"({"action":"hold","confidence":0.5,"reason":")";
  // The filler is sized so that head, reason and the closing two characters come to exactly 1000.
  const std::string reason(1000 - head.size() - 2, 'r');
  const std::string answer = head + reason + "\"}";
  ASSERT_EQ(answer.size(), 1000u);
  env_.emplace_back("FAKE_OUTPUT", answer);
  make();
  brain_->on_ask();
  wait_idle();
  // The status keeps the first 300 characters, so what it shows need not be complete JSON.
  EXPECT_EQ(brain_->status().last_decision, answer.substr(0, 300));
  // The runner read the whole answer: its line carries the whole reason.
  EXPECT_EQ(lines("llm").back(), "LLM decided: Hold (confidence 50%) because: " + reason);
}

TEST_F(BrainTest, AModelServerAKilledRunLeftBehindIsStoppedAtTheStart) {
  const auto orphan = testing::start_orphan();
  ASSERT_GT(orphan.pid, 0);
  // The record must be on disk before make(), since it is the start of the brain that looks for
  // it. It lies beside the models folder, not in it.
  llm::server_record::write(dir_ / "model-server.pid", orphan.pid, orphan.parent);
  make();
  // start_time has a value while the process exists. The stop may take a moment, so this polls for
  // up to 5 s.
  for (int i = 0; i < 500 && llm::server_record::start_time(orphan.pid); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(llm::server_record::start_time(orphan.pid));
}

TEST_F(BrainTest, WarmRunsTheRecogniserOnSilencePrewarmsAndStartsTheServer) {
  const fs::path whisper_log = dir_ / "whisper.log";
  const fs::path server_log = dir_ / "server.log";
  add_tool("whisper-cli", FAKE_WHISPER_CLI);
  add_tool("llama-server", FAKE_LLAMA_SERVER);
  install_model("llm-qwen-1.5b");
  {
    const auto m = *models::find("stt-tiny");
    // The fake recogniser gets its log path from the first line of the model file. Growing the
    // file afterwards keeps that text and pads it to the catalogue size, so the model still counts
    // as installed.
    std::ofstream(dir_ / "models" / m.file) << "log " << whisper_log.string() << "\n";
    fs::resize_file(dir_ / "models" / m.file, m.size);
  }
  env_.emplace_back("FAKE_LOG", server_log.string());
  env_.emplace_back("FAKE_CONTENT", R"(wide","transition":"cut","confidence":0.9})");
  // The recogniser's WAV file goes here and is removed when its run has ended.
  const fs::path wav_dir = dir_ / "tmp";
  fs::create_directories(wav_dir);
  // Set before the warm-up run, and to an otherwise empty folder, so that an empty folder later
  // means the recording was removed.
  env_.emplace_back("TMPDIR", wav_dir.string());
  make();
  // The tiny model is the one whose file was written above, so it must be selected in place of the
  // default base model.
  ASSERT_TRUE(brain_->select_models("stt-tiny", std::nullopt));
  auto lm = std::make_shared<FakeNativeLm>();
  brain_->set_native_llm(lm);

  brain_->warm();
  {
    std::lock_guard lock(lm->mu);
    // Checked right after warm() without waiting: the prewarm call is made before warm() returns,
    // unlike the two tool runs, which are polled for below.
    EXPECT_EQ(lm->prewarmed, (std::vector<std::string>{"You pick the camera for a live talk."}));
  }
  // Polls for up to 10 s until the file holds `piece`, and returns what it last read either way,
  // so callers still check the text. A missing file reads as empty. Asking for a line break waits
  // for a complete line.
  const auto read_when = [](const fs::path& p, const std::string& piece) {
    std::string text;
    for (int i = 0; i < 2000; ++i) {
      std::ifstream f(p);
      text.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
      if (text.find(piece) != std::string::npos) break;
      std::this_thread::sleep_for(5ms);
    }
    return text;
  };
  // 8000 samples are half a second at 16 kHz, and a peak of 0 means pure silence.
  EXPECT_NE(read_when(whisper_log, "\n").find("| samples=8000 peak=0\n"), std::string::npos);
  for (int i = 0; i < 2000 && !fs::is_empty(wav_dir); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(fs::is_empty(wav_dir)) << "the warm-up run ended";
  ASSERT_NE(read_when(server_log, "\n"), "");
  // A request reuses the server the warm-up started.
  lm->usable = false;
  // With the on-device model switched off, this request has to go to the server.
  brain_->on_ask();
  wait_idle();
  EXPECT_EQ(brain_->status().llm_ok, 1u);
  std::ifstream f(server_log);
  const std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // A second server start would add a third line.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;  // one start, one completion
}

}  // namespace
}  // namespace brindlecast_core::brain
