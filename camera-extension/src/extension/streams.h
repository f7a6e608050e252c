// The two streams of a device. The sink stream is where the main application enqueues its
// frames; its consume loop hands each one to the frame hub. The source stream is what video
// applications read; while it runs, a timer on its own queue sends the hub's current frame at
// the configured rate.
//
// Start, stop and authorisation arrive on the host's client queue; the source's ticks run on
// its queue "ruru.source.<camera id>"; consume answers arrive on the client queue and the loop
// re-arms on the global queue. The timer and client fields are guarded by the device's lock,
// which is never held across a platform call that waits.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "dispatch/queue.h"
#include "dispatch/timer.h"
#include "extension/frame_hub.h"
#include "extension_config/camera_config.h"
#include "mediaio/local_host.h"
#include "mediaio/provider.h"

namespace brindlecast_extension {

namespace dispatch = brindlecast_platform::dispatch;

// A consume that failed is tried again this much later.
inline constexpr std::chrono::milliseconds kConsumeRetry{50};
// Every this many received buffers, from the first, the sink logs its count.
inline constexpr std::int64_t kReceivedLogInterval = 120;

// The source timer's period at `fps` frames per second, in nanoseconds (integer division).
std::uint64_t tick_interval_ns(std::int64_t fps);

class SourceStream : public std::enable_shared_from_this<SourceStream> {
 public:
  SourceStream(CameraConfig config, Uuid stream_id, std::shared_ptr<FrameHub> hub,
               std::shared_ptr<std::mutex> device_lock);
  ~SourceStream();

  // What the device publishes for this stream: "<name> Video", direction source.
  mediaio::StreamSpec spec();
  // The platform's handle, once the device is published (before any client can reach it).
  void attach(mediaio::ProviderStream stream) { stream_ = std::move(stream); }

  bool authorize(const mediaio::ClientInfo& client);
  mediaio::MediaStatus startStream();
  mediaio::MediaStatus stopStream();
  // Sends the hub's current frame, stamped with the host clock.
  void tick();
  // Cancels and forgets the timer (device shutdown).
  void cancel_timer();

  const Uuid& stream_id() const { return stream_id_; }
  const std::shared_ptr<dispatch::Queue>& queue() const { return queue_; }
  bool running() const;
  std::uint64_t ticks() const { return ticks_.load(); }

 private:
  mediaio::ProviderStream stream_;
  const CameraConfig config_;
  const Uuid stream_id_;
  const std::shared_ptr<FrameHub> hub_;
  const std::shared_ptr<dispatch::Queue> queue_;
  const mediaio::StreamFormat format_;
  const std::shared_ptr<std::mutex> device_lock_;
  std::shared_ptr<dispatch::Timer> timer_;  // guarded by *device_lock_
  std::atomic<std::uint64_t> ticks_{0};
};

class SinkStream : public std::enable_shared_from_this<SinkStream> {
 public:
  SinkStream(CameraConfig config, Uuid stream_id, std::shared_ptr<FrameHub> hub,
             std::shared_ptr<std::mutex> device_lock);

  // What the device publishes for this stream: "<name> Sink", direction sink, queue of 3.
  mediaio::StreamSpec spec();
  void attach(mediaio::ProviderStream stream) { stream_ = std::move(stream); }

  bool authorize(const mediaio::ClientInfo& client);
  mediaio::MediaStatus startStream();
  mediaio::MediaStatus stopStream();
  // Ends consuming and forgets the client (device shutdown).
  void shutdown();

  const Uuid& stream_id() const { return stream_id_; }
  bool consuming() const { return consuming_.load(); }
  std::int64_t received() const { return received_.load(); }

 private:
  // One pass of the consume loop for `client`; `generation` names the start it belongs to, so
  // a pass left over from an earlier start ends instead of running beside the new loop.
  void consume(mediaio::ClientId client, std::uint64_t generation);
  void answered(mediaio::ClientId client, std::uint64_t generation,
                mediaio::MediaResult<mediaio::SampleBuffer> sample);
  bool current(std::uint64_t generation) const {
    return consuming_.load() && generation_.load() == generation;
  }

  mediaio::ProviderStream stream_;
  const CameraConfig config_;
  const Uuid stream_id_;
  const std::shared_ptr<FrameHub> hub_;
  const mediaio::StreamFormat format_;
  const std::shared_ptr<std::mutex> device_lock_;
  std::optional<mediaio::ClientId> client_;  // guarded by *device_lock_
  std::atomic<bool> consuming_{false};
  std::atomic<std::uint64_t> generation_{0};
  std::atomic<std::int64_t> received_{0};
};

}  // namespace brindlecast_extension
