/*
 * Presents one camera as a platform device with a source and a sink stream that share a hub and a
 * lock. make builds the device, spec describes it for publishing, and attach then ties the
 * published streams back to it. Property calls arrive through a delegate and reach the provider
 * only while it is alive and the address is the control property. The device refers to both the
 * provider and its own delegate's target weakly, so neither link extends a lifetime.
 */
#include "extension/device.h"

#include "extension/log.h"
#include "extension/provider.h"

namespace brindlecast_extension {

namespace {

// Selector, scope and element must all match; the property's name is not compared.
bool is_control(const mediaio::PropertyAddress& a) {
  return a.selector == controlProperty.selector && a.scope == controlProperty.scope &&
         a.element == controlProperty.element;
}

// The platform holds the device's delegate; it holds the device weakly.
class DeviceSide final : public mediaio::DeviceDelegate {
 public:
  explicit DeviceSide(std::weak_ptr<DeviceSource> device) : device_(std::move(device)) {}
  mediaio::MediaResult<mediaio::PropertyValue> get_property(
      const mediaio::PropertyAddress& address) override {
    auto d = device_.lock();
    // A call can arrive after the device is gone: a read then reports bad_object, while a write
    // returns the default status.
    if (!d) return mediaio::MediaError::bad_object;
    return d->get_property(address);
  }
  mediaio::MediaStatus set_property(const mediaio::PropertyAddress& address,
                                    const mediaio::PropertyValue& value) override {
    auto d = device_.lock();
    return d ? d->set_property(address, value) : mediaio::MediaStatus{};
  }

 private:
  std::weak_ptr<DeviceSource> device_;
};

}  // namespace

DeviceIds device_ids(const Uuid& uuid) {
  DeviceIds ids{uuid, uuid, uuid};
  // Flipping different low bits of the last byte gives three distinct ids that are the same on
  // every run: a device ending in E5 has a source ending in E4 and a sink ending in E7.
  ids.source.bytes[15] ^= 0x01;
  ids.sink.bytes[15] ^= 0x02;
  return ids;
}

std::shared_ptr<DeviceSource> DeviceSource::make(CameraConfig config, const Uuid& uuid,
                                                 const std::shared_ptr<StudioProvider>& control) {
  // The hub is made before config is moved into the device; without a hub there is no device.
  auto hub = FrameHub::make(config);
  if (!hub) return nullptr;
  return std::make_shared<DeviceSource>(std::move(config), device_ids(uuid), std::move(hub),
                                        control);
}

// Members are initialised in declaration order, so config and hub must be declared before source
// and sink, which read them.
DeviceSource::DeviceSource(CameraConfig cfg, const DeviceIds& device_ids,
                           std::shared_ptr<FrameHub> frame_hub,
                           const std::shared_ptr<StudioProvider>& control_provider)
    : config(std::move(cfg)),
      hub(std::move(frame_hub)),
      source(std::make_shared<SourceStream>(config, device_ids.source, hub, lock_)),
      sink(std::make_shared<SinkStream>(config, device_ids.sink, hub, lock_)),
      control(control_provider),
      lastControlJSON(controlProperty.initial_value),
      ids(device_ids) {}

mediaio::DeviceSpec DeviceSource::spec() {
  mediaio::DeviceSpec s;
  s.uid = ids.device.text();
  s.name = config.name;
  s.model = kDeviceModel;
  s.transport = mediaio::kTransportVirtual;
  // The control property is listed only for a device whose provider is still alive.
  if (!control.expired()) {
    s.properties.push_back(mediaio::CustomProperty{
        mediaio::PropertyAddress{controlProperty.selector, controlProperty.scope,
                                 controlProperty.element},
        true});
  }
  // weak_from_this yields an empty pointer unless a shared_ptr already owns the device, so spec
  // cannot be called from the constructor.
  s.delegate = std::make_shared<DeviceSide>(weak_from_this());
  s.streams.push_back(source->spec());
  s.streams.push_back(sink->spec());
  return s;
}

void DeviceSource::attach(std::shared_ptr<mediaio::ProviderDevice> published) {
  device = std::move(published);
  // The indexes follow the order in which spec pushes the streams, source first. With any other
  // count neither stream is attached.
  if (device->streams.size() == 2) {
    source->attach(device->streams[0]);
    sink->attach(device->streams[1]);
  }
}

mediaio::MediaResult<mediaio::PropertyValue> DeviceSource::get_property(
    const mediaio::PropertyAddress& address) {
  auto provider = control.lock();
  if (!provider || !is_control(address)) {
    return mediaio::MediaError::unknown_property;
  }
  return mediaio::PropertyValue(provider->control_json(*this));
}

// Every path returns the same default status, so a writer cannot tell an ignored value from an
// accepted one.
mediaio::MediaStatus DeviceSource::set_property(const mediaio::PropertyAddress& address,
                                                const mediaio::PropertyValue& value) {
  auto provider = control.lock();
  if (!provider || !is_control(address)) return {};
  const auto* text = std::get_if<std::string>(&value);
  if (text == nullptr) return {};  // not a string: ignored without a message
  auto list = decode_list(*text);
  if (!list.ok()) {
    extension_log::error("control property: invalid JSON");
    return {};
  }
  // The provider gets the original text along with the decoded list.
  provider->accept_control(*this, *text, *list);
  return {};
}

void DeviceSource::shutdown() {
  source->cancel_timer();
  sink->shutdown();
}

}  // namespace brindlecast_extension
