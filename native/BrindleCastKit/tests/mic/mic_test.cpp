// The microphone meter: level, what reaches the sample sink, the hand-over between the sink and
// the speech feed, start and stop rules and races, over scripted backends and over a private
// PulseAudio daemon with a pipe source.

#include "mic.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "permission/fake_permissions.h"
#include "private_pulse.h"

namespace brindlecast_kit {
namespace {

using namespace std::chrono_literals;
namespace pulse = brindlecast_platform::capture::pulse;
namespace permission = brindlecast_platform::capture::permission;

// What reached the process-wide sample sink.
struct SinkLog {
  // Guards all the fields below. The sink writes them on the meter's queue while the test reads
  // them on its own thread.
  std::mutex mu;
  std::condition_variable cv;
  struct Call {
    std::int32_t frames, channels;
    double rate;
  };
  std::vector<Call> calls;
  std::vector<float> samples;
  // The thread of the latest call only; clear leaves it as it is.
  std::thread::id thread;

  void clear() {
    std::lock_guard lock(mu);
    calls.clear();
    samples.clear();
  }
  // Counts samples, not calls or frames. For mono sound samples and frames are the same number.
  std::size_t count() {
    std::lock_guard lock(mu);
    return samples.size();
  }
  bool wait_for(std::size_t n) {
    std::unique_lock lock(mu);
    // The limit turns missing sound into a false result and a failed test where it would otherwise
    // hang.
    return cv.wait_for(lock, 10s, [&] { return samples.size() >= n; });
  }
};

// The sink is a plain function without a context argument, so it can reach its log only through
// something global.
SinkLog& sink_log() {
  static SinkLog log;
  return log;
}

void record_sink(const float* samples, std::int32_t frames, std::int32_t channels, double rate) {
  auto& log = sink_log();
  std::lock_guard lock(log.mu);
  log.calls.push_back({frames, channels, rate});
  // The buffer is interleaved, so its length is frames times channels: 512 stereo frames are 1024
  // values. The cast comes first so that the product is computed in size_t.
  log.samples.insert(log.samples.end(), samples,
                     samples + static_cast<std::size_t>(frames) * channels);
  log.thread = std::this_thread::get_id();
  log.cv.notify_all();
}

// Registers the recording sink for one test and clears it after.
struct SinkScope {
  SinkScope() {
    // Emptied before the sink is registered, so no new sample is lost and none of an earlier test
    // remains.
    sink_log().clear();
    set_mic_sink(&record_sink);
  }
  ~SinkScope() {
    set_mic_sink(nullptr);
    // The feed is process-wide as well. Removing it here covers a test that leaves early through a
    // failed ASSERT.
    set_speech_feed(nullptr);
  }
};

// Gives the samples as raw bytes in the machine's own order, four for each float, which is the
// form the recorder delivers.
std::vector<unsigned char> bytes_of(const std::vector<float>& v) {
  std::vector<unsigned char> out(v.size() * sizeof(float));
  std::memcpy(out.data(), v.data(), out.size());
  return out;
}

// The fakes are shared with the meter, so a test can script and inspect them while the meter uses
// them. The meter is declared last because its initializer needs the other three.
struct Scripted {
  std::shared_ptr<pulse::FakeMicLister> list = std::make_shared<pulse::FakeMicLister>(
      std::vector<pulse::MicDesc>{{"a", "Mic A"}, {"b", "Mic B"}});
  std::shared_ptr<pulse::FakeRecorder> recorder = std::make_shared<pulse::FakeRecorder>();
  std::shared_ptr<permission::FakePermissions> permissions =
      std::make_shared<permission::FakePermissions>();
  MicMeter meter{MicBackends{list, recorder, permissions}};

  // Pushes one chunk and waits until the meter has handled it.
  void push(const std::vector<float>& v, pulse::AudioFormat f = {}) {
    // A failed ASSERT here leaves only this helper, not the test that called it.
    ASSERT_TRUE(recorder->push(bytes_of(v), f));
    // An empty task on the meter's queue: when it returns, the chunk queued ahead of it has been
    // handled.
    meter.queue()->sync([] {});
  }
};

TEST(MicMeter, LevelIsFourTimesTheRootMeanSquareAtMostOne) {
  SinkScope scope;
  Scripted s;
  ASSERT_EQ(s.meter.start("a"), std::nullopt);
  // Full scale has a root mean square of 1, and four times that is capped at 1. The alternating
  // signal has a mean of 0 but the same level, so a plain average would fail. The sine of
  // amplitude 0.1 gives about 0.0707, times 4 about 0.283; at 400 Hz a tenth of a second is 40
  // whole periods, so the value is exact.
  const struct {
    std::vector<float> samples;
    float level;
  } cases[] = {
      {std::vector<float>(1600, 1.0f), 1.0f},
      {[] {
         std::vector<float> v(1600);
         for (std::size_t i = 0; i < v.size(); ++i) v[i] = i % 2 ? 1.0f : -1.0f;
         return v;
       }(),
       1.0f},
      {brindlecast_platform::capture::pulse::testing::sine(0.1, 0.1, 400, 16000, 1),
       0.1f / std::sqrt(2.0f) * 4},
      {std::vector<float>(1600, 0.0f), 0.0f},
  };
  for (const auto& c : cases) {
    s.push(c.samples);
    // The level is that of the latest chunk alone: silence right after the sine reads 0, with no
    // decay.
    EXPECT_NEAR(s.meter.level(), c.level, 1e-3);
  }
  s.meter.stop();
  EXPECT_EQ(s.meter.level(), 0.0f);
}

TEST(MicMeter, BuffersReachTheSinkWithTheirFramesAndChannelsUnreadableOnesAreSkipped) {
  SinkScope scope;
  Scripted s;
  ASSERT_EQ(s.meter.start("a"), std::nullopt);
  s.push(std::vector<float>(1024, 0.25f), {true, false, 2, 48000});  // 512 stereo frames
  s.push(std::vector<float>(1600, 0.25f), {true, false, 1, 16000});  // 1600 mono
  s.push(std::vector<float>(800, 0.25f), {true, true, 2, 16000});    // non-interleaved: one plane
  const float level = s.meter.level();
  s.push(std::vector<float>(1600, 1.0f), {false, false, 1, 16000});  // not float: skipped
  // Pushed directly because the helper only takes whole floats, hence the separate sync on the
  // next line.
  ASSERT_TRUE(s.recorder->push({1, 2, 3}, {}));                      // under 4 bytes: skipped
  s.meter.queue()->sync([] {});
  EXPECT_EQ(s.meter.level(), level);
  std::lock_guard lock(sink_log().mu);
  // Five pushes but three calls: the skipped buffers do not reach the sink even as empty calls.
  ASSERT_EQ(sink_log().calls.size(), 3u);
  EXPECT_EQ(sink_log().calls[0].frames, 512);
  EXPECT_EQ(sink_log().calls[0].channels, 2);
  // The rate is handed on as it came; the meter itself does not resample.
  EXPECT_EQ(sink_log().calls[0].rate, 48000);
  EXPECT_EQ(sink_log().calls[1].frames, 1600);
  EXPECT_EQ(sink_log().calls[1].channels, 1);
  // Of a non-interleaved buffer the sink gets one plane, so 800 samples count as 800 mono frames
  // although the format says two channels.
  EXPECT_EQ(sink_log().calls[2].frames, 800);
  EXPECT_EQ(sink_log().calls[2].channels, 1);
}

TEST(MicMeter, EveryBufferGoesToTheSpeechFeedWhileOneIsInstalledOtherwiseToTheSink) {
  SinkScope scope;
  Scripted s;
  ASSERT_EQ(s.meter.start("a"), std::nullopt);
  std::size_t fed = 0;  // written on the meter's queue, read after a sync
  s.push(std::vector<float>(160, 0.1f));
  set_speech_feed(std::make_shared<SpeechFeed>(
      [&](const float*, std::size_t frames, int channels, double rate) {
        EXPECT_EQ(channels, 1);
        EXPECT_EQ(rate, 16000);
        fed += frames;
      }));
  EXPECT_TRUE(speech_feed_installed());
  s.push(std::vector<float>(320, 0.1f));
  s.push(std::vector<float>(320, 0.1f));
  // Both chunks of 320 went to the feed and the sink stayed at its first 160, so no buffer goes to
  // both.
  EXPECT_EQ(fed, 640u);
  EXPECT_EQ(sink_log().count(), 160u);
  set_speech_feed(nullptr);
  s.push(std::vector<float>(480, 0.1f));
  EXPECT_EQ(fed, 640u);
  // The sink resumes where it was: 160 and 480 make 640, while the feed's total stands still.
  EXPECT_EQ(sink_log().count(), 640u);
  EXPECT_GT(s.meter.level(), 0.0f);  // the meter measures whoever consumes
}

TEST(MicMeter, StartFailures) {
  Scripted s;
  EXPECT_EQ(s.meter.start(""), std::string(kMicNotFound));
  EXPECT_EQ(s.meter.start("c"), std::string(kMicNotFound));
  // The error stays set on the recorder, so the following starts meet it as well until it is
  // changed.
  s.recorder->error = std::make_unique<pulse::OpenError>(
      pulse::OpenError{pulse::OpenError::Kind::unavailable, "No such entity"});
  EXPECT_EQ(s.meter.start("a"), std::string(kMicUnavailable) + "No such entity");
  // Only the kind changes. The detail is still there, but the text for a refusal does not include
  // it.
  s.recorder->error->kind = pulse::OpenError::Kind::refused;
  EXPECT_EQ(s.meter.start("a"), std::string(kMicRefused));
  // The recorder would still refuse, yet the permission text is returned: the permission is
  // checked before a stream is opened.
  s.permissions->set_status(permission::Media::microphone, permission::Authorization::denied);
  EXPECT_EQ(s.meter.start("a"), std::string(kMicPermissionError));
  EXPECT_EQ(s.recorder->open_streams(), 0);
}

TEST(MicMeter, ASecondStartReplacesTheFirstAndAFailedStartLeavesNoneRunning) {
  SinkScope scope;
  Scripted s;
  ASSERT_EQ(s.meter.start("a"), std::nullopt);
  ASSERT_EQ(s.meter.start("b"), std::nullopt);
  EXPECT_EQ(s.recorder->opened(), (std::vector<std::string>{"a", "b"}));
  // Two were opened and one is open, so the second start closed the first stream.
  EXPECT_EQ(s.recorder->open_streams(), 1);
  EXPECT_EQ(s.meter.start("missing"), std::string(kMicNotFound));
  // Even a start that fails on an unknown id ends the running recording. A caller cannot count on
  // the old microphone going on.
  EXPECT_EQ(s.recorder->open_streams(), 0);
  // With no stream open the recorder has nobody to deliver to and answers false.
  EXPECT_FALSE(s.recorder->push(bytes_of(std::vector<float>(16, 1.0f)), {}));
  EXPECT_EQ(s.meter.level(), 0.0f);
}

TEST(MicMeter, StartsAndStopsFromManyThreadsWhileBuffersFlow) {
  SinkScope scope;
  Scripted s;
  std::atomic<bool> done{false};
  std::thread pusher([&] {
    const auto chunk = bytes_of(std::vector<float>(320, 0.5f));
    // Pushes without a pause and ignores the result, since streams come and go under it.
    while (!done.load()) {
      (void)s.recorder->push(chunk, {});
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> controllers;
  for (int t = 0; t < 4; ++t) {
    controllers.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        // The thread number shifts the pattern: thread 0 stops in rounds 0, 3 and 6, thread 1 in
        // 2, 5 and 8. Stops of one thread thus meet starts of another.
        if ((i + t) % 3 == 0) {
          s.meter.stop();
        } else {
          EXPECT_EQ(s.meter.start(t % 2 ? "a" : "b"), std::nullopt);
        }
        (void)s.meter.level();
      }
    });
  }
  for (auto& c : controllers) c.join();
  // The last action of a thread may have been a start, so one more stop is needed after the joins.
  s.meter.stop();
  EXPECT_EQ(s.recorder->open_streams(), 0);
  // Counted while the pusher is still running. An equal count at the end shows that nothing
  // reaches the sink once stop has returned.
  const std::size_t after_stop = sink_log().count();
  done.store(true);
  pusher.join();
  s.meter.queue()->sync([] {});
  EXPECT_EQ(sink_log().count(), after_stop);
  EXPECT_EQ(s.meter.level(), 0.0f);
}

// ---- over a private PulseAudio daemon ----

namespace pt = brindlecast_platform::capture::pulse::testing;

// The lister and the recorder must be given the same server, or an id found by one would be
// unknown to the other.
MicBackends pulse_backends(const pt::PrivatePulse& daemon) {
  return MicBackends{std::make_shared<pulse::PulseLister>(daemon.server),
                     std::make_shared<pulse::PulseRecorder>(daemon.server),
                     permission::system_permissions()};
}

TEST(MicMeterPulse, A48kStereoPipeReachesTheSinkAs16kMonoOnTheMicQueue) {
  pt::PrivatePulse daemon(pt::PipeFormat{"float32le", 48000, 2});
  if (!daemon.running()) GTEST_SKIP() << "pulseaudio cannot be started here";
  SinkScope scope;
  MicMeter meter(pulse_backends(daemon));
  ASSERT_EQ(meter.start("pipe_mic"), std::nullopt);
  pt::PipeWriter writer(daemon.fifo);  // written only now: the source reads while it records
  // A second of sine at the pace of sound (a pipe delivers whatever is written at once), the
  // level read after each tenth of it.
  const auto tenth = pt::sine(0.1, 0.1, 400, 48000, 2);  // whole periods: chunks join smoothly
  std::vector<float> levels;
  // The deadlines are absolute, so a slow write shortens the next sleep and delays do not add up
  // over the ten rounds.
  auto due = std::chrono::steady_clock::now();
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(writer.write(tenth));
    due += 100ms;
    std::this_thread::sleep_until(due);
    // The first two tenths are left out while the recording settles, which leaves eight readings.
    if (i >= 2) levels.push_back(meter.level());
  }
  // A second at 16000 Hz mono is 16000 samples; waiting for 15000 allows for a remainder still in
  // buffers.
  ASSERT_TRUE(sink_log().wait_for(15000));
  std::thread::id mic_thread;
  // Asks the queue for its own thread. The sync returns after the task has run, so the variable is
  // set before it is compared.
  meter.queue()->sync([&] { mic_thread = std::this_thread::get_id(); });
  {
    std::lock_guard lock(sink_log().mu);
    EXPECT_EQ(sink_log().thread, mic_thread);
    for (const auto& c : sink_log().calls) {
      EXPECT_EQ(c.channels, 1);
      EXPECT_EQ(c.rate, 16000);
    }
  }
  std::sort(levels.begin(), levels.end());
  // The middle reading of the sorted eight is used, so a few readings taken at a bad moment do not
  // fail the test. About 0.283 is expected.
  EXPECT_NEAR(levels[levels.size() / 2], 0.1 / std::sqrt(2.0) * 4, 0.02);
  meter.stop();
  EXPECT_EQ(meter.level(), 0.0f);
}

TEST(MicMeterPulse, TheSpeechFeedTakesOverAndGivesBack) {
  pt::PrivatePulse daemon(pt::PipeFormat{"float32le", 16000, 1});
  if (!daemon.running()) GTEST_SKIP() << "pulseaudio cannot be started here";
  SinkScope scope;
  MicMeter meter(pulse_backends(daemon));
  ASSERT_EQ(meter.start("pipe_mic"), std::nullopt);
  pt::PipeWriter writer(daemon.fifo);
  ASSERT_TRUE(writer.write(pt::sine(0.3, 0.1, 440, 16000, 1)));
  // 0.3 s are 4800 samples. Seeing 4000 of them proves that the sink was receiving before the feed
  // takes over.
  ASSERT_TRUE(sink_log().wait_for(4000));
  // The feed is called on the meter's queue, so its count needs a lock of its own.
  struct Fed {
    std::mutex mu;
    std::condition_variable cv;
    std::size_t frames = 0;
  } fed;
  set_speech_feed(std::make_shared<SpeechFeed>([&](const float*, std::size_t frames, int, double) {
    std::lock_guard lock(fed.mu);
    fed.frames += frames;
    fed.cv.notify_all();
  }));
  // A buffer may have been on its way to the sink when the feed was installed. After this sync it
  // is done, and the count taken next can no longer grow.
  meter.queue()->sync([] {});
  const std::size_t before = sink_log().count();
  ASSERT_TRUE(writer.write(pt::sine(0.5, 0.1, 440, 16000, 1)));
  {
    std::unique_lock lock(fed.mu);
    // 7000 of the 8000 samples written are enough, for the same reason of buffering.
    ASSERT_TRUE(fed.cv.wait_for(lock, 10s, [&] { return fed.frames >= 7000; }));
  }
  EXPECT_EQ(sink_log().count(), before);
  set_speech_feed(nullptr);
  // The same step in the other direction: the last buffer bound for the feed is finished before
  // its total is taken.
  meter.queue()->sync([] {});
  std::size_t fed_total = 0;
  {
    std::lock_guard lock(fed.mu);
    fed_total = fed.frames;
  }
  ASSERT_TRUE(writer.write(pt::sine(0.5, 0.1, 440, 16000, 1)));
  // Measured from the count before the hand-over, so the samples must be new ones.
  ASSERT_TRUE(sink_log().wait_for(before + 7000));
  std::lock_guard lock(fed.mu);
  EXPECT_EQ(fed.frames, fed_total);
}

TEST(MicMeterPulse, TheMonitorOfASinkIsNoMicrophone) {
  pt::PrivatePulse daemon;
  if (!daemon.running()) GTEST_SKIP() << "pulseaudio cannot be started here";
  MicMeter meter(pulse_backends(daemon));
  // The id is answered with the same text as an unknown one, so sound being played cannot be
  // recorded as a microphone.
  EXPECT_EQ(meter.start("speakers.monitor"), std::string(kMicNotFound));
}

}  // namespace
}  // namespace brindlecast_kit
