// One camera device: its configuration (never changed: a changed configuration means a new
// device), its frame hub and its two streams. The default device also carries the control
// property, whose writes rewrite the provider's set of devices.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "extension/frame_hub.h"
#include "extension/streams.h"
#include "extension_config/camera_config.h"
#include "mediaio/local_host.h"

namespace brindlecast_extension {

class StudioProvider;

// The identifiers of a device and its streams, all from the configuration's UUID.
struct DeviceIds {
  Uuid device;  // also the UID, in its upper-case text
  Uuid source;  // the UUID with its last byte XOR 0x01
  Uuid sink;    // the UUID with its last byte XOR 0x02
};
DeviceIds device_ids(const Uuid& uuid);

// The model every device reports, whatever its name.
inline constexpr const char* kDeviceModel = "BrindleCast Camera";

class DeviceSource : public std::enable_shared_from_this<DeviceSource> {
  // The timer and client fields of both streams; made first, the streams share it.
  const std::shared_ptr<std::mutex> lock_ = std::make_shared<std::mutex>();

 public:
  // Makes the hub (with its placeholder) and both streams; null when the placeholder cannot be
  // made. `control` is the provider on the device that carries the control property, else null.
  static std::shared_ptr<DeviceSource> make(CameraConfig config, const Uuid& uuid,
                                            const std::shared_ptr<StudioProvider>& control);

  // What the provider hands the platform to publish this device.
  mediaio::DeviceSpec spec();
  // The platform's handle once published.
  void attach(std::shared_ptr<mediaio::ProviderDevice> device);

  // Device properties: the control property's value while `control` is live.
  mediaio::MediaResult<mediaio::PropertyValue> get_property(
      const mediaio::PropertyAddress& address);
  // A write of the control property; always reports success.
  mediaio::MediaStatus set_property(const mediaio::PropertyAddress& address,
                                    const mediaio::PropertyValue& value);

  // Cancels the source's timer and ends the sink's consuming; the platform objects stay.
  void shutdown();

  const CameraConfig config;
  std::shared_ptr<mediaio::ProviderDevice> device;  // set by attach
  const std::shared_ptr<FrameHub> hub;
  const std::shared_ptr<SourceStream> source;
  const std::shared_ptr<SinkStream> sink;
  const std::weak_ptr<StudioProvider> control;
  std::string lastControlJSON;  // guarded by the provider's lock
  const DeviceIds ids;

  DeviceSource(CameraConfig config, const DeviceIds& ids, std::shared_ptr<FrameHub> hub,
               const std::shared_ptr<StudioProvider>& control);
};

}  // namespace brindlecast_extension
