#pragma once
// Faults a client meets, injected by wrapping the Host it talks to:
//
//   auto faulty = std::make_shared<FaultyHost>(host.connect());
//   faulty->refuse_property_writes(1);   // the next write answers refused
//
// Counter faults fire for the next N calls through this wrapper (and the sink queues it handed
// out), from any thread. A refused call never reaches the wrapped host.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "support/host_wrapper.h"

namespace brindlecast_platform::mediaio::testing {

class FaultyHost : public HostWrapper {
 public:
  // `clock` decides when hidden streams appear; it must outlive the wrapper.
  explicit FaultyHost(std::shared_ptr<Host> target,
                      const brindlecast_base::Clock& clock = brindlecast_base::system_clock());

  // The next `n` property writes answer refused.
  void refuse_property_writes(int n) { property_writes_->store(n); }
  // The next `n` enqueues into sink queues taken from this wrapper answer refused.
  void refuse_enqueues(int n) { enqueues_->store(n); }
  // The streams of the device `uid` stay out of sight until the clock reaches `until`: the
  // device lists none, and the streams answer bad_object, as a stream that does not exist yet.
  void hide_streams(const std::string& uid, brindlecast_base::Clock::time_point until);

  MediaResult<PropertyValue> get_property(ObjectId object, const PropertyAddress& address) override;
  MediaStatus set_property(ObjectId object, const PropertyAddress& address,
                           const PropertyValue& value) override;
  MediaStatus start_stream(ObjectId device, ObjectId stream) override;
  MediaStatus stop_stream(ObjectId device, ObjectId stream) override;
  MediaResult<std::shared_ptr<SinkQueue>> sink_queue(ObjectId stream) override;
  MediaResult<std::shared_ptr<SourceQueue>> source_queue(ObjectId stream,
                                                         std::uint32_t capacity) override;

  // Uses up one firing of a counter fault; true when it fired.
  static bool take(std::atomic<int>& counter);

 private:
  struct Hidden {
    std::string uid;
    brindlecast_base::Clock::time_point until;
  };
  // Whether `object` is a device whose streams are hidden now, or one of those streams.
  bool hidden_device(ObjectId object);
  bool hidden_stream(ObjectId object);
  std::vector<std::string> hidden_uids();

  const brindlecast_base::Clock& clock_;
  std::shared_ptr<std::atomic<int>> property_writes_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> enqueues_ = std::make_shared<std::atomic<int>>(0);
  std::mutex m_;
  std::vector<Hidden> hidden_;
};

}  // namespace brindlecast_platform::mediaio::testing
