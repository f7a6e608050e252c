#pragma once
// A Host that hands every call to another Host. Tests derive from it and override only the calls
// they want to fail or change; everything else reaches the wrapped host untouched.

#include <memory>
#include <utility>

#include "mediaio/host.h"

namespace brindlecast_platform::mediaio::testing {

class HostWrapper : public Host {
 public:
  explicit HostWrapper(std::shared_ptr<Host> target) : target_(std::move(target)) {}

  Host& target() const { return *target_; }

  MediaResult<PropertyValue> get_property(ObjectId object,
                                          const PropertyAddress& address) override {
    return target_->get_property(object, address);
  }
  MediaStatus set_property(ObjectId object, const PropertyAddress& address,
                           const PropertyValue& value) override {
    return target_->set_property(object, address, value);
  }
  MediaStatus start_stream(ObjectId device, ObjectId stream) override {
    return target_->start_stream(device, stream);
  }
  MediaStatus stop_stream(ObjectId device, ObjectId stream) override {
    return target_->stop_stream(device, stream);
  }
  MediaResult<std::shared_ptr<SinkQueue>> sink_queue(ObjectId stream) override {
    return target_->sink_queue(stream);
  }
  MediaResult<std::shared_ptr<SourceQueue>> source_queue(ObjectId stream,
                                                         std::uint32_t capacity) override {
    return target_->source_queue(stream, capacity);
  }

 private:
  std::shared_ptr<Host> target_;
};

// A SinkQueue that hands every call to another one.
class SinkQueueWrapper : public SinkQueue {
 public:
  explicit SinkQueueWrapper(std::shared_ptr<SinkQueue> target) : target_(std::move(target)) {}

  MediaStatus enqueue(SampleBuffer sample) override { return target_->enqueue(std::move(sample)); }
  std::uint32_t count() const override { return target_->count(); }
  std::uint32_t capacity() const override { return target_->capacity(); }

 private:
  std::shared_ptr<SinkQueue> target_;
};

}  // namespace brindlecast_platform::mediaio::testing
