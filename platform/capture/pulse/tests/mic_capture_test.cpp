/*
 * Records from a real private daemon and checks the format, the queue, the silence after stop and
 * the errors of a failed open. Sound goes from a generated sine through the daemon's pipe source
 * to the recorder, whose chunks a collector gathers under a mutex. Tests wait on the collector's
 * condition variable instead of sleeping, and drain the queue before judging the result. The tests
 * that need the daemon are skipped where it cannot start.
 */
#include "pulse/mic_capture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "private_pulse.h"

namespace brindlecast_platform::capture::pulse {
namespace {

using namespace std::chrono_literals;
using testing::PipeFormat;
using testing::PipeWriter;
using testing::PrivatePulse;

// Collects what reaches the handler, and on which queue.
struct Received {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<float> samples;
  std::vector<AudioFormat> formats;
  bool off_queue = false;

  ChunkHandler handler(std::shared_ptr<dispatch::Queue> queue) {
    // The lambda keeps `this`, so the collector must outlive every chunk still waiting on the
    // queue.
    return [this, queue](const AudioChunk& c) {
      std::lock_guard lock(mu);
      if (!queue->is_current()) off_queue = true;
      const auto* f = static_cast<const float*>(c.data);
      samples.insert(samples.end(), f, f + c.bytes / sizeof(float));
      formats.push_back(c.format);
      cv.notify_all();
    };
  }
  // Counts all samples since the start, and gives up with false after 10 s.
  bool wait_for_samples(std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return samples.size() >= n; });
  }
};

TEST(PulseRecorder, RecordsAStereo48kPipeAs16kMonoFloatOnTheQueue) {
  // Both rate and channel count differ from what the recorder asks for, so the server has to
  // convert.
  PrivatePulse pulse(PipeFormat{"float32le", 48000, 2});
  if (!pulse.running()) GTEST_SKIP() << "pulseaudio cannot be started here";
  auto queue = dispatch::Queue::serial("ruru.mic");
  Received got;
  PulseRecorder recorder(pulse.server);
  auto stream = recorder.open("pipe_mic", queue, got.handler(queue));
  ASSERT_TRUE(stream) << stream.error().description;
  // The writer comes after the stream, as the source is suspended while nobody records from it.
  PipeWriter writer(pulse.fifo);
  ASSERT_TRUE(writer.valid());
  ASSERT_TRUE(writer.write(testing::sine(1.0, 0.5, 440, 48000, 2)));
  // One second becomes 16000 samples; asking for 12000 leaves room for sound still on its way.
  ASSERT_TRUE(got.wait_for_samples(12000));  // most of the second at 16 kHz
  (*stream)->stop();
  // The queue is serial, so an empty block returns only after the chunks queued before it have
  // been handled.
  queue->sync([] {});
  std::lock_guard lock(got.mu);
  EXPECT_FALSE(got.off_queue);
  for (const auto& f : got.formats) {
    EXPECT_TRUE(f.is_float);
    EXPECT_EQ(f.channels, 1u);
    EXPECT_EQ(f.rate, 16000);
  }
  float peak = 0;
  for (float v : got.samples) peak = std::max(peak, std::abs(v));
  // The peak keeps the sine's amplitude of 0.5, so neither the resampling nor the mix to mono may
  // change the level noticeably.
  EXPECT_NEAR(peak, 0.5, 0.05);
}

TEST(PulseRecorder, NothingArrivesAfterStop) {
  PrivatePulse pulse(PipeFormat{"float32le", 16000, 1});
  if (!pulse.running()) GTEST_SKIP() << "pulseaudio cannot be started here";
  auto queue = dispatch::Queue::serial("ruru.mic");
  Received got;
  auto stream = PulseRecorder(pulse.server).open("pipe_mic", queue, got.handler(queue));
  ASSERT_TRUE(stream) << stream.error().description;
  PipeWriter writer(pulse.fifo);
  ASSERT_TRUE(writer.write(testing::sine(0.2, 0.5, 440, 16000, 1)));
  // Half of the 0.2 s written, which is 3200 samples at 16 kHz.
  ASSERT_TRUE(got.wait_for_samples(1600));
  (*stream)->stop();
  queue->sync([] {});
  std::size_t seen = 0;
  {
    // The lock must end before the next sync: a handler blocked on it would keep the queue from
    // ever getting to the empty block.
    std::lock_guard lock(got.mu);
    seen = got.samples.size();
  }
  ASSERT_TRUE(writer.write(testing::sine(0.2, 0.5, 440, 16000, 1)));
  queue->sync([] {});
  std::lock_guard lock(got.mu);
  EXPECT_EQ(got.samples.size(), seen);
}

TEST(PulseRecorder, OpenErrors) {
  PrivatePulse pulse;
  if (!pulse.running()) GTEST_SKIP() << "pulseaudio cannot be started here";
  auto queue = dispatch::Queue::serial("ruru.mic");
  // The server answers here but has no such source, which counts as unavailable and not as
  // refused.
  auto none = PulseRecorder(pulse.server).open("no_such_source", queue, [](const AudioChunk&) {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, OpenError::Kind::unavailable);
  EXPECT_FALSE(none.error().description.empty());
  brindlecast_base::testing::TempDir dir;
  auto no_server = PulseRecorder("unix:" + (dir.path() / "none").string(), 500ms)
                       .open("pipe_mic", queue, [](const AudioChunk&) {});
  ASSERT_FALSE(no_server);
  EXPECT_EQ(no_server.error().kind, OpenError::Kind::unavailable);
}

}  // namespace
}  // namespace brindlecast_platform::capture::pulse
