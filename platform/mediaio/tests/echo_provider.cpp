/*
 * Publishes a test device that sends whatever arrives on its sink stream out through its source
 * stream. Authorizing a sink client records its id, starting the sink begins a chain of consume
 * requests for that id, and each answer asks for the next until the sink stops. The delegates
 * count starts and stops and hold the provider weakly, so they do not keep it alive. The mutex m
 * guards the control text, the client id and the newest image.
 */
#include "echo_provider.h"

#include <chrono>

namespace brindlecast_platform::mediaio::testing {

namespace {

class DeviceSide final : public DeviceDelegate {
 public:
  explicit DeviceSide(std::weak_ptr<EchoProvider> p) : p_(std::move(p)) {}
  MediaResult<PropertyValue> get_property(const PropertyAddress& a) override {
    auto p = p_.lock();
    if (!p || a.selector != kControlSelector) return MediaError::unknown_property;
    return PropertyValue(p->control());
  }
  MediaStatus set_property(const PropertyAddress& a, const PropertyValue& v) override {
    auto p = p_.lock();
    const auto* text = std::get_if<std::string>(&v);
    // An unknown selector is reported before a wrong value type, so bad_value implies that the
    // property exists.
    if (!p || a.selector != kControlSelector) return MediaError::unknown_property;
    if (text == nullptr) return MediaError::bad_value;
    std::lock_guard lk(p->m);
    p->control_text = *text;
    return {};
  }

 private:
  std::weak_ptr<EchoProvider> p_;
};

class SourceSide final : public StreamDelegate {
 public:
  explicit SourceSide(std::weak_ptr<EchoProvider> p) : p_(std::move(p)) {}
  bool authorize(const ClientInfo&) override { return true; }
  MediaStatus start() override {
    if (auto p = p_.lock()) ++p->source_starts;
    return {};
  }
  MediaStatus stop() override {
    if (auto p = p_.lock()) ++p->source_stops;
    return {};
  }

 private:
  std::weak_ptr<EchoProvider> p_;
};

class SinkSide final : public StreamDelegate {
 public:
  explicit SinkSide(std::weak_ptr<EchoProvider> p) : p_(std::move(p)) {}
  bool authorize(const ClientInfo& c) override {
    auto p = p_.lock();
    if (!p || p->refuse_authorization) return false;
    std::lock_guard lk(p->m);
    // consume_once needs this id, so authorization has to come before the sink starts.
    p->client = c.id;
    return true;
  }
  MediaStatus start() override {
    auto p = p_.lock();
    if (!p) return MediaError::bad_object;
    ++p->sink_starts;
    // With hold_sink set, the sink starts but nothing is consumed until resume_sink is called, so
    // enqueued samples stay unread.
    if (!p->hold_sink) p->resume_sink();
    return {};
  }
  MediaStatus stop() override {
    if (auto p = p_.lock()) {
      ++p->sink_stops;
      // No request is cancelled here; the pending callback sees the flag and ends the chain.
      p->consuming = false;
    }
    return {};
  }

 private:
  std::weak_ptr<EchoProvider> p_;
};

}  // namespace

std::shared_ptr<EchoProvider> EchoProvider::publish(LocalHost& host, const std::string& uid,
                                                    const std::string& name, std::int32_t width,
                                                    std::int32_t height, std::int32_t fps) {
  auto p = std::make_shared<EchoProvider>();
  const StreamFormat format{VideoFormat{kPixelFormatBGRA, width, height}, Duration{1, fps}};
  DeviceSpec spec;
  spec.uid = uid;
  spec.name = name;
  spec.model = "Echo Camera";
  spec.properties = {CustomProperty{PropertyAddress{kControlSelector}, true}};
  spec.delegate = std::make_shared<DeviceSide>(p);
  spec.streams.push_back(StreamSpec{
      name + " Video", Direction::source, format, 0, {}, std::make_shared<SourceSide>(p)});
  spec.streams.push_back(
      StreamSpec{name + " Sink", Direction::sink, format, 3, {}, std::make_shared<SinkSide>(p)});
  auto r = host.add_device(std::move(spec));
  // A refused device gives nullptr, so callers can test the pointer.
  if (!r.ok()) return nullptr;
  p->device = r.value();
  return p;
}

std::string EchoProvider::control() const {
  // The cast is needed because m is not mutable and this method is const.
  std::lock_guard lk(const_cast<std::mutex&>(m));
  return control_text;
}

std::shared_ptr<PixelBuffer> EchoProvider::latest() const {
  std::lock_guard lk(const_cast<std::mutex&>(m));
  return newest;
}

void EchoProvider::resume_sink() {
  consuming = true;
  consume_once();
}

void EchoProvider::consume_once() {
  // The id is copied so that m is free during consume: the callback locks m too, and would
  // deadlock if it ran on this thread.
  ClientId c;
  {
    std::lock_guard lk(m);
    c = client;
  }
  std::weak_ptr<EchoProvider> weak = weak_from_this();
  sink().consume(c, [weak](MediaResult<SampleBuffer> sample) {
    auto p = weak.lock();
    // A sample that arrives after the stop is neither counted nor echoed.
    if (!p || !p->consuming) return;
    if (sample) {
      ++p->received;
      {
        std::lock_guard lk(p->m);
        p->newest = sample->image;  // kept by reference, never copied
      }
      (void)p->source().send(*sample, dispatch::now_ns());
    }
    if (!sample) {
      ++p->consume_errors;
      // Retrying after 50 ms limits a lasting error to about 20 attempts a second. The flag is
      // read again because the sink may stop during the delay.
      dispatch::global_queue()->after(std::chrono::milliseconds(50), [weak] {
        if (auto q = weak.lock(); q && q->consuming) q->consume_once();
      });
    } else {
      p->consume_once();
    }
  });
}

}  // namespace brindlecast_platform::mediaio::testing
