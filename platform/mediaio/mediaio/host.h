#pragma once
// The client side of the media-device service: what applications use to find devices, read and
// write their properties, start streams, feed a sink stream and read a source stream.
// Two hosts implement it: LocalHost (in-process, for tests) and ServiceClient (Unix socket).

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "mediaio/pixel_buffer.h"
#include "mediaio/types.h"

namespace brindlecast_platform::mediaio {

// The client's end of a sink stream. Buffers travel to the provider at once; a buffer counts
// against the capacity until the provider has consumed it. A full queue answers at once.
class SinkQueue {
 public:
  virtual ~SinkQueue() = default;
  // ok, queue_full (nothing happens), refused (the host or provider refused the buffer), or the
  // transport's failure (bad_object when the stream has gone, disconnected when the service went
  // away).
  virtual MediaStatus enqueue(SampleBuffer sample) = 0;
  virtual std::uint32_t count() const = 0;
  virtual std::uint32_t capacity() const = 0;
};

// The hosts' own sink queue: counts the buffers in flight and hands each one to `send`.
class CountedSinkQueue final : public SinkQueue {
 public:
  using Send = std::function<MediaStatus(SampleBuffer&&)>;
  CountedSinkQueue(std::uint32_t capacity, Send send)
      : capacity_(capacity), send_(std::move(send)) {}

  MediaStatus enqueue(SampleBuffer sample) override;
  std::uint32_t count() const override { return count_.load(); }
  std::uint32_t capacity() const override { return capacity_; }

  // Called by the host when the provider took (or discarded) one buffer.
  void consumed();
  // Called by the host when the provider has gone with whatever was in flight: nothing counts
  // against the capacity any more, so the next enqueue reaches the transport and learns of it.
  void provider_gone() { count_.store(0); }

 private:
  const std::uint32_t capacity_;
  Send send_;
  std::atomic<std::uint32_t> count_{0};
};

// Frames of a source stream for one client. When full the oldest frame is dropped.
class SourceQueue {
 public:
  explicit SourceQueue(std::uint32_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  std::optional<SampleBuffer> dequeue();
  // Waits until a frame is there or the host clock reaches `deadline_ns`.
  std::optional<SampleBuffer> wait(std::uint64_t deadline_ns);
  std::uint32_t count() const;
  std::uint32_t capacity() const { return capacity_; }
  std::uint64_t received() const;  // frames delivered so far
  std::uint64_t dropped() const;   // frames dropped because the queue was full
  // Called on the host's delivery thread after each new frame; keep it short.
  void set_altered_handler(std::function<void()> handler);

  // Called by the host.
  void deliver(SampleBuffer sample);

 private:
  const std::uint32_t capacity_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::deque<SampleBuffer> frames_;
  std::uint64_t received_ = 0;
  std::uint64_t dropped_ = 0;
  std::function<void()> altered_;
};

class Host {
 public:
  virtual ~Host() = default;

  virtual MediaResult<PropertyValue> get_property(ObjectId object,
                                                  const PropertyAddress& address) = 0;
  // ok, not_settable, bad_value, refused (by the provider), bad_object, unknown_property.
  virtual MediaStatus set_property(ObjectId object, const PropertyAddress& address,
                                   const PropertyValue& value) = 0;
  // Data size of the value (see data_size()).
  MediaResult<std::uint32_t> property_data_size(ObjectId object, const PropertyAddress& address);

  // Starts or stops `stream` of `device` for this client.
  virtual MediaStatus start_stream(ObjectId device, ObjectId stream) = 0;
  virtual MediaStatus stop_stream(ObjectId device, ObjectId stream) = 0;

  // The buffer queue of a sink stream (one per client and stream).
  virtual MediaResult<std::shared_ptr<SinkQueue>> sink_queue(ObjectId stream) = 0;
  // The buffer queue of a source stream; filled while this client has the stream started.
  virtual MediaResult<std::shared_ptr<SourceQueue>> source_queue(ObjectId stream,
                                                                 std::uint32_t capacity) = 0;

  // Typed reads; bad_value when the property holds another type.
  MediaResult<std::string> get_string(ObjectId object, std::uint32_t selector);
  MediaResult<std::vector<ObjectId>> get_ids(ObjectId object, std::uint32_t selector);
  MediaResult<std::uint32_t> get_u32(ObjectId object, std::uint32_t selector);
  MediaResult<StreamFormat> get_format(ObjectId object);
};

}  // namespace brindlecast_platform::mediaio
