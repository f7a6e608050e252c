/*
 * Runs whole speech sessions, either with a transcriber driven by the session's own pump thread or
 * with a native recogniser that sends events itself. In the first kind, starting clears the ring
 * and turns collection on, a warm-up run on silence comes before the first real step, and
 * releasing the session turns collection off and empties the ring. Native sessions only pass
 * events on and update the statistics. Since the pump works on another thread, tests wait on the
 * event log or the recorded runs before checking results.
 */
#include <pthread.h>

#include <future>

#include <gtest/gtest.h>

#include "audio/ring.h"
#include "log/log.h"
#include "audio/test_audio.h"
#include "proc/proc.h"
#include "stt/helpers.h"
#include "stt/stt.h"
#include "stt/whisper.h"

namespace brindlecast_core::stt {
namespace {

using namespace stt::testing;
using namespace audio::testing;
using Kind = SttEvent::Kind;

// The ring and the COLLECT switch are shared by the whole process, so they are reset on both ends
// of a test. Tests declare this first: it is then destroyed last, after the session has gone, even
// when an ASSERT returns early.
struct CleanRing {
  CleanRing() {
    audio::COLLECT = false;
    audio::MIC().clear();
  }
  ~CleanRing() {
    audio::COLLECT = false;
    audio::MIC().clear();
  }
};

// Goes through mic_push, which puts nothing in the ring while COLLECT is off, unlike the direct
// MIC().push used elsewhere here. Each call begins with a fresh resampler state, so nothing
// carries over from the call before.
void feed_mic(const std::vector<float>& samples, double rate = 16000) {
  audio::ResampleState st = audio::ResampleState::for_rate(rate);
  audio::mic_push(st, samples, 1);
}

TEST(SttSession, AudioArrivingDuringTheWarmUpIsTranscribedByTheFirstStep) {
  CleanRing ring;
  auto tr = std::make_shared<ScriptedTranscriber>(std::string("all of it"));
  std::promise<void> pushed;
  // The hook is stored in a std::function, which needs a copyable callable; a shared_future can be
  // captured by copy, a plain future cannot.
  std::shared_future<void> go = pushed.get_future().share();
  std::atomic<int> calls{0};
  tr->set_before_answer([&, go] {
    if (calls++ == 0) go.wait();  // hold the warm-up until the audio is in
  });
  // Must outlive the session, because the sink keeps a pointer to this log and the pump thread
  // calls it.
  EventLog log;
  auto session = Stt::start(tr, log.sink());
  ASSERT_TRUE(session) << session.error();
  auto stats = (*session)->stats();
  EXPECT_TRUE(stats->listening.load());
  EXPECT_TRUE(audio::COLLECT.load());

  // The run is recorded before the hook blocks, so from here on the warm-up is known to be held
  // and the audio below arrives in the middle of it.
  ASSERT_TRUE(tr->wait_for_runs(1));
  EXPECT_EQ(tr->runs()[0], std::vector<float>(8000, 0.0f));  // warm-up: 0.5 s of silence
  feed_mic(tone(8000) + silence(2000));                      // 10 s while it warms up
  pushed.set_value();

  ASSERT_TRUE(log.wait_for_kind(Kind::Final));
  const auto runs = tr->runs();
  ASSERT_GE(runs.size(), 2u);
  // 8700 ms times 16 is 139200 samples. The full length shows that the audio pushed during the
  // warm-up was kept from its first sample.
  EXPECT_EQ(runs[1].size(), 139200u);  // 8000 ms of speech and 700 ms of its pause
  EXPECT_EQ(log.texts(Kind::Final), std::vector<std::string>{"all of it"});
  const auto ev = log.events();
  EXPECT_TRUE(like(ev.at(0).text, "whisper warm-up {n} ms")) << ev.at(0).text;
  EXPECT_EQ(stats->finals.load(), 1u);

  // Destroys the session itself; stats was fetched earlier and stays readable afterwards.
  session->reset();
  EXPECT_FALSE(stats->listening.load());
  EXPECT_FALSE(audio::COLLECT.load());
  EXPECT_EQ(audio::MIC().len(), 0u);
}

TEST(SttSession, PumpThreadIsNamed) {
  CleanRing ring;
  auto tr = std::make_shared<ScriptedTranscriber>();
  std::promise<std::string> name;
  std::atomic<bool> once{false};
  tr->set_before_answer([&] {
    // The hook is called for every run, but setting a promise twice throws, so only the first call
    // reports the name.
    if (once.exchange(true)) return;
    char buf[16] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    name.set_value(buf);
  });
  auto session = Stt::start(tr, nullptr);
  ASSERT_TRUE(session);
  auto got = name.get_future();
  ASSERT_EQ(got.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(got.get(), "ruru-stt");
}

TEST(SttSession, FailedWarmUpIsReportedInItsInfoLine) {
  CleanRing ring;
  auto tr = std::make_shared<ScriptedTranscriber>();
  // The first run takes the first scripted answer, so this error goes to the warm-up and not to
  // real speech.
  tr->answer(Err(std::string("spawn: No such file or directory")));
  EventLog log;
  auto session = Stt::start(tr, log.sink());
  ASSERT_TRUE(session) << session.error();
  ASSERT_TRUE(log.wait_for_kind(Kind::Info));
  EXPECT_TRUE(like(log.events().at(0).text, "whisper warm-up {n} ms · FAILED"));
  EXPECT_EQ((*session)->stats()->errors.load(), 0u);  // the warm-up does not count
}

TEST(SttSession, StartClearsTheRingAndStopClearsItAgain) {
  CleanRing ring;
  audio::MIC().push(tone(2000));
  auto tr = std::make_shared<ScriptedTranscriber>();
  EventLog log;
  auto session = Stt::start(tr, log.sink());
  ASSERT_TRUE(session);
  EXPECT_EQ(audio::MIC().len(), 0u);
  feed_mic(silence(500));  // collected now
  EXPECT_EQ(audio::MIC().len(), 8000u);
  session->reset();
  EXPECT_EQ(audio::MIC().len(), 0u);
  feed_mic(silence(500));  // collection is off again
  EXPECT_EQ(audio::MIC().len(), 0u);
}

// A native recogniser whose events the test sends by hand.
class ScriptedNative : public NativeStt {
 public:
  // Stands for the running recogniser: its destructor sets the flag, which shows the test when the
  // session let go of it. It points into the ScriptedNative, which therefore has to outlive the
  // session.
  struct Guard : SttGuard {
    explicit Guard(std::atomic<bool>* f) : released(f) {}
    ~Guard() override { *released = true; }
    std::atomic<bool>* released;
  };
  bool available() override { return true; }
  std::vector<Language> languages() override { return {{"en-US", "English (US)"}}; }
  Result<std::unique_ptr<SttGuard>> start(const std::string& language, EventSink s) override {
    started_with = language;
    if (refuse) return Err(std::string("recogniser refused"));
    // Keeping the sink lets a test send events on its own thread, so the statistics can be checked
    // right after each call without waiting.
    sink = std::move(s);
    return std::unique_ptr<SttGuard>(std::make_unique<Guard>(&released));
  }
  bool refuse = false;
  std::string started_with;
  EventSink sink;
  std::atomic<bool> released{false};
};

TEST(SttSession, NativeEventsUpdateTheStatisticsOnTheirWay) {
  CleanRing ring;
  ScriptedNative native;
  EventLog log;
  auto session = Stt::start_native(native, "de-DE", log.sink());
  ASSERT_TRUE(session) << session.error();
  EXPECT_EQ(native.started_with, "de-DE");
  auto stats = (*session)->stats();
  EXPECT_TRUE(stats->listening.load());

  const SttEvent sent[] = {SttEvent::partial("ein"), SttEvent::error("no audio"),
                           SttEvent::info("note"), SttEvent::final_text("ein Satz")};
  native.sink(sent[0]);
  native.sink(sent[1]);
  EXPECT_EQ(stats->errors.load(), 1u);
  EXPECT_EQ(stats->last_error(), "no audio");
  native.sink(sent[2]);
  // An info event leaves the stored error alone; only the final that follows clears it.
  EXPECT_EQ(stats->last_error(), "no audio");
  native.sink(sent[3]);
  EXPECT_EQ(stats->finals.load(), 1u);
  EXPECT_EQ(stats->last_error(), std::nullopt);
  EXPECT_EQ(log.events(),
            std::vector<SttEvent>(std::begin(sent), std::end(sent)));  // forwarded unchanged
}

TEST(SttSession, ReleasingANativeSessionReleasesItsGuardAndLeavesTheRingAlone) {
  CleanRing ring;
  audio::COLLECT = true;
  audio::MIC().push(tone(100));
  ScriptedNative native;
  auto session = Stt::start_native(native, "", nullptr);
  ASSERT_TRUE(session);
  auto stats = (*session)->stats();
  EXPECT_FALSE(native.released.load());
  session->reset();
  EXPECT_TRUE(native.released.load());
  EXPECT_FALSE(stats->listening.load());
  // Collection and the 1600 samples (100 ms) survive, since a native session does not own the
  // ring.
  EXPECT_TRUE(audio::COLLECT.load());
  EXPECT_EQ(audio::MIC().len(), 1600u);
}

TEST(SttSession, NativeStartFailureGivesTheRecognisersText) {
  log::ScopedCapture cap;
  ScriptedNative native;
  native.refuse = true;
  auto session = Stt::start_native(native, "en-US", nullptr);
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error(), "recogniser refused");
  EXPECT_EQ(cap->size(), 0u);  // nothing started, nothing stopped
}

TEST(SttSession, StartAndStopAreLogged) {
  CleanRing ring;
  log::ScopedCapture cap(log::Level::Info);
  ScriptedNative native;
  auto native_session = Stt::start_native(native, "en-US", nullptr);
  ASSERT_TRUE(native_session);
  // Each session is released before the next starts, which fixes the order of the four lines.
  native_session->reset();
  auto session = Stt::start(std::make_shared<ScriptedTranscriber>(), nullptr);
  ASSERT_TRUE(session);
  session->reset();
  EXPECT_EQ(
      cap->lines(),
      (std::vector<std::string>{
          "INFO brindlecast_core::stt: speech session started engine=\"native\" language=\"en-US\"",
          "INFO brindlecast_core::stt: speech session stopped engine=\"native\"",
          "INFO brindlecast_core::stt: speech session started engine=\"whisper\"",
          "INFO brindlecast_core::stt: speech session stopped engine=\"whisper\"",
      }));
}

// The whole outside-recogniser path: spoken words into the microphone sink, the pump, the
// segmenter and the fake whisper-cli found through RURU_WHISPER_CLI.
TEST(SttSession, SpeechThroughTheFakeWhisperCli) {
  auto speech =
      espeak("Thank you all for coming today, this is the quarterly review of our numbers.");
  if (!speech) GTEST_SKIP() << "espeak-ng is not installed";
  CleanRing ring;
  TempDir dir;
  // Has to be set before find_tool looks the tool up.
  EnvVar over("RURU_WHISPER_CLI", std::string(BC_FAKE_WHISPER_CLI));
  auto tool = proc::find_tool("whisper-cli");
  ASSERT_TRUE(tool);
  // The fake tool answers with the text line of its model file, putting a number in place of {ms}.
  // The extra spaces are there to be cleaned away, which is why the final is matched as "heard {n}
  // ms".
  const fs::path model = dir.write("ggml-base.en.bin", "lang en\ntext  heard   {ms} ms \n");
  auto whisper = std::make_shared<Whisper>(*tool, model, "en-GB");
  EventLog log;
  auto session = Stt::start(whisper, log.sink());
  ASSERT_TRUE(session) << session.error();
  ASSERT_TRUE(log.wait_for_kind(Kind::Info));  // warmed up

  const std::size_t half = speech->samples.size() / 2;
  // Half the speech must be longer than the 1200 ms a partial needs, with some room for a quiet
  // start.
  ASSERT_GT(half * 1000 / speech->rate, 1500u);
  feed_mic(std::vector<float>(speech->samples.begin(),
                              speech->samples.begin() + static_cast<long>(half)),
           speech->rate);
  // Waiting here keeps the halves in separate steps; if one step saw all the speech and its pause,
  // the final would win and no partial would appear.
  ASSERT_TRUE(log.wait_for_kind(Kind::Partial));
  // rate * 3 / 2 zeros are 1.5 s of silence, more than the 700 ms of pause that ends an utterance.
  feed_mic(
      std::vector<float>(speech->samples.begin() + static_cast<long>(half), speech->samples.end()) +
          std::vector<float>(speech->rate * 3 / 2, 0.0f),
      speech->rate);
  ASSERT_TRUE(log.wait_for_kind(Kind::Final));

  const auto finals = log.texts(Kind::Final);
  ASSERT_EQ(finals.size(), 1u);
  std::vector<unsigned long> heard;
  ASSERT_TRUE(like(finals[0], "heard {n} ms", &heard)) << finals[0];
  const auto speech_ms = speech->samples.size() * 1000 / speech->rate;
  // More than half shows that the final covers both pushes. The upper bound allows for the 700 ms
  // of pause and a little slack.
  EXPECT_GT(heard[0], speech_ms / 2);
  EXPECT_LE(heard[0], speech_ms + 800);
  EXPECT_TRUE(like(log.texts(Kind::Partial).at(0), "heard {n} ms"));
  auto stats = (*session)->stats();
  EXPECT_EQ(stats->errors.load(), 0u) << stats->last_error().value_or("");
  EXPECT_EQ(stats->finals.load(), 1u);
  session->reset();
  EXPECT_FALSE(audio::COLLECT.load());
}

}  // namespace
}  // namespace brindlecast_core::stt
