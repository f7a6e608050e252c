/*
 * Implements what hosts share: a sink queue that limits buffers in flight with an atomic counter,
 * a source queue that keeps the newest frames under a mutex, and typed property reads. A sink
 * enqueue reserves a place and sends, and consumed() gives the place back. On the source side
 * deliver() fills the deque that dequeue() and wait() empty from the front.
 */
#include "mediaio/host.h"

#include "dispatch/clock.h"

namespace brindlecast_platform::mediaio {

MediaStatus CountedSinkQueue::enqueue(SampleBuffer sample) {
  // The place is reserved before sending, so racing callers cannot exceed the capacity, and a
  // consumed() arriving during send_ finds its buffer already counted.
  std::uint32_t n = count_.load();
  do {
    if (n >= capacity_) return MediaError::queue_full;
  } while (!count_.compare_exchange_weak(n, n + 1));
  const MediaStatus st = send_(std::move(sample));
  if (!st) consumed();
  return st;
}

void CountedSinkQueue::consumed() {
  // Stops at zero, because provider_gone() may have cleared the count before a late call comes in.
  std::uint32_t n = count_.load();
  while (n > 0 && !count_.compare_exchange_weak(n, n - 1)) {
  }
}

std::optional<SampleBuffer> SourceQueue::dequeue() {
  std::lock_guard lk(m_);
  if (frames_.empty()) return std::nullopt;
  SampleBuffer s = std::move(frames_.front());
  frames_.pop_front();
  return s;
}

std::optional<SampleBuffer> SourceQueue::wait(std::uint64_t deadline_ns) {
  std::unique_lock lk(m_);
  // The predicate is checked first, so a frame already there is returned even when the deadline
  // has passed.
  if (!cv_.wait_until(lk, dispatch::to_time_point(deadline_ns), [&] { return !frames_.empty(); })) {
    return std::nullopt;
  }
  SampleBuffer s = std::move(frames_.front());
  frames_.pop_front();
  return s;
}

std::uint32_t SourceQueue::count() const {
  std::lock_guard lk(m_);
  return static_cast<std::uint32_t>(frames_.size());
}

std::uint64_t SourceQueue::received() const {
  std::lock_guard lk(m_);
  return received_;
}

std::uint64_t SourceQueue::dropped() const {
  std::lock_guard lk(m_);
  return dropped_;
}

void SourceQueue::set_altered_handler(std::function<void()> handler) {
  std::lock_guard lk(m_);
  altered_ = std::move(handler);
}

void SourceQueue::deliver(SampleBuffer sample) {
  SampleBuffer old;  // released outside the lock
  std::function<void()> altered;
  {
    std::lock_guard lk(m_);
    // At capacity 2 holding A and B, delivering C drops A and keeps B and C; received_ still
    // counts all three.
    if (frames_.size() >= capacity_) {
      old = std::move(frames_.front());
      frames_.pop_front();
      ++dropped_;
    }
    frames_.push_back(std::move(sample));
    ++received_;
    // Copied under the lock and called after it, so the handler may itself call dequeue() or
    // count() without deadlocking.
    altered = altered_;
    cv_.notify_all();
  }
  if (altered) altered();
}

MediaResult<std::uint32_t> Host::property_data_size(ObjectId object,
                                                    const PropertyAddress& address) {
  auto r = get_property(object, address);
  if (!r.ok()) return r.error();
  return data_size(r.value());
}

namespace {
template <class T>
MediaResult<T> typed(MediaResult<PropertyValue> r) {
  if (!r.ok()) return r.error();
  if (auto* v = std::get_if<T>(&r.value())) return std::move(*v);
  return MediaError::bad_value;
}
}  // namespace

MediaResult<std::string> Host::get_string(ObjectId object, std::uint32_t selector) {
  return typed<std::string>(get_property(object, PropertyAddress{selector}));
}
MediaResult<std::vector<ObjectId>> Host::get_ids(ObjectId object, std::uint32_t selector) {
  return typed<std::vector<ObjectId>>(get_property(object, PropertyAddress{selector}));
}
MediaResult<std::uint32_t> Host::get_u32(ObjectId object, std::uint32_t selector) {
  return typed<std::uint32_t>(get_property(object, PropertyAddress{selector}));
}
MediaResult<StreamFormat> Host::get_format(ObjectId object) {
  return typed<StreamFormat>(get_property(object, PropertyAddress{selector::kFormat}));
}

}  // namespace brindlecast_platform::mediaio
