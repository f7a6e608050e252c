/*
 * Calls go on to the wrapped host unless a fault answers first. Some faults are counters, used up
 * by one per refused call; the others are time windows in which a device's streams seem not to
 * exist. No timer ends a window: each check compares the stored deadlines with the clock, then
 * asks the wrapped host which streams the hidden devices own. The counters are atomics and the
 * window list has a mutex, so tests can arm faults while other threads make calls.
 */
#include "support/faulty_host.h"

#include <algorithm>

namespace brindlecast_platform::mediaio::testing {

namespace {

// A sink queue that refuses while the wrapper's enqueue fault has firings left.
class RefusingSinkQueue final : public SinkQueue {
 public:
  RefusingSinkQueue(std::shared_ptr<SinkQueue> target, std::shared_ptr<std::atomic<int>> refusals)
      : target_(std::move(target)), refusals_(std::move(refusals)) {}

  MediaStatus enqueue(SampleBuffer sample) override {
    if (FaultyHost::take(*refusals_)) return MediaError::refused;
    return target_->enqueue(std::move(sample));
  }
  std::uint32_t count() const override { return target_->count(); }
  std::uint32_t capacity() const override { return target_->capacity(); }

 private:
  std::shared_ptr<SinkQueue> target_;
  std::shared_ptr<std::atomic<int>> refusals_;
};

}  // namespace

FaultyHost::FaultyHost(std::shared_ptr<Host> target, const brindlecast_base::Clock& clock)
    : HostWrapper(std::move(target)), clock_(clock) {}

bool FaultyHost::take(std::atomic<int>& counter) {
  int n = counter.load();
  // A failed exchange reloads n, so the loop retries with the current value and the count never
  // drops below zero. With 1 left and two threads racing, one gets true and the other sees 0 and
  // gets false.
  while (n > 0) {
    if (counter.compare_exchange_weak(n, n - 1)) return true;
  }
  return false;
}

void FaultyHost::hide_streams(const std::string& uid, brindlecast_base::Clock::time_point until) {
  std::lock_guard lk(m_);
  hidden_.push_back(Hidden{uid, until});
}

std::vector<std::string> FaultyHost::hidden_uids() {
  const auto now = clock_.now();
  std::lock_guard lk(m_);
  std::vector<std::string> out;
  for (const auto& h : hidden_) {
    // The deadline itself is already visible. Entries stay in the list after they expire, and a
    // uid added twice is hidden until the later deadline.
    if (now < h.until) out.push_back(h.uid);
  }
  return out;
}

bool FaultyHost::hidden_device(ObjectId object) {
  const auto uids = hidden_uids();
  if (uids.empty()) return false;
  auto uid = target().get_string(object, selector::kDeviceUID);
  return uid.ok() && std::find(uids.begin(), uids.end(), uid.value()) != uids.end();
}

bool FaultyHost::hidden_stream(ObjectId object) {
  if (hidden_uids().empty()) return false;
  // Ask the target directly: this class's own get_property calls hidden_stream, so going through
  // it would recurse without end.
  auto devices = target().get_ids(kSystemObject, selector::kDevices);
  if (!devices.ok()) return false;
  for (ObjectId d : devices.value()) {
    if (!hidden_device(d)) continue;
    auto streams = target().get_ids(d, selector::kStreams);
    if (!streams.ok()) continue;
    const auto& ids = streams.value();
    if (std::find(ids.begin(), ids.end(), object) != ids.end()) return true;
  }
  return false;
}

MediaResult<PropertyValue> FaultyHost::get_property(ObjectId object,
                                                    const PropertyAddress& address) {
  if (hidden_stream(object)) return MediaError::bad_object;
  auto r = HostWrapper::get_property(object, address);
  // The real read comes first, so an error from the host is passed on rather than masked by an
  // empty list.
  if (r.ok() && address.selector == selector::kStreams && hidden_device(object))
    return PropertyValue(std::vector<ObjectId>{});
  return r;
}

MediaStatus FaultyHost::set_property(ObjectId object, const PropertyAddress& address,
                                     const PropertyValue& value) {
  // The counter is checked first, so a write to a hidden stream also uses up a firing.
  if (take(*property_writes_)) return MediaError::refused;
  if (hidden_stream(object)) return MediaError::bad_object;
  return HostWrapper::set_property(object, address, value);
}

MediaStatus FaultyHost::start_stream(ObjectId device, ObjectId stream) {
  if (hidden_stream(stream)) return MediaError::bad_object;
  return HostWrapper::start_stream(device, stream);
}

MediaStatus FaultyHost::stop_stream(ObjectId device, ObjectId stream) {
  if (hidden_stream(stream)) return MediaError::bad_object;
  return HostWrapper::stop_stream(device, stream);
}

MediaResult<std::shared_ptr<SinkQueue>> FaultyHost::sink_queue(ObjectId stream) {
  if (hidden_stream(stream)) return MediaError::bad_object;
  auto q = HostWrapper::sink_queue(stream);
  if (!q.ok()) return q;
  // The queue shares the counter, so refusals armed later also reach queues already handed out,
  // even if the queue outlives this wrapper.
  return std::shared_ptr<SinkQueue>(
      std::make_shared<RefusingSinkQueue>(std::move(q.value()), enqueues_));
}

MediaResult<std::shared_ptr<SourceQueue>> FaultyHost::source_queue(ObjectId stream,
                                                                   std::uint32_t capacity) {
  if (hidden_stream(stream)) return MediaError::bad_object;
  return HostWrapper::source_queue(stream, capacity);
}

}  // namespace brindlecast_platform::mediaio::testing
