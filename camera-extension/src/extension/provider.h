// The provider: the host the devices are published on and the table of live devices. At start
// it publishes only the default device; writes of the default device's control property
// reconcile the table with the written list (`apply`). A changed default device is replaced
// later on the main queue, never from within its own property write.
//
// Lock rules: `lock` guards the table and every device's lastControlJSON. `apply` holds it for
// its whole run; addDevice and the replacement take it only briefly. It is never held while a
// frame hub's lock is taken.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dispatch/queue.h"
#include "extension/device.h"
#include "extension_config/camera_config.h"
#include "mediaio/local_host.h"

namespace brindlecast_extension {

// Manufacturer and provider name of every device.
inline constexpr const char* kManufacturer = "BrindleCast";

class StudioProvider : public std::enable_shared_from_this<StudioProvider> {
 public:
  // `client_queue`: where the host calls the provider, devices and streams (none: the host
  // chooses). `main_queue`: where the default device is replaced. Publishes the default device
  // from baseConfig.
  static std::shared_ptr<StudioProvider> create(std::shared_ptr<dispatch::Queue> client_queue,
                                                std::shared_ptr<dispatch::Queue> main_queue);
  ~StudioProvider();

  // The platform provider the devices are published on.
  mediaio::LocalHost& provider() { return *provider_; }

  // Adds one device; false (and a logged error) when the configuration or the platform refuses.
  bool addDevice(const CameraConfig& config, const std::shared_ptr<StudioProvider>& control);
  // Reconciles the table with a new list.
  void apply(const std::vector<CameraConfig>& list);

  // The control property of `device`: read and accepted-write.
  std::string control_json(const DeviceSource& device);
  void accept_control(DeviceSource& device, const std::string& text,
                      const std::vector<CameraConfig>& list);

  // Removes every device and shuts it down (process end).
  void shutdown();

  // The live device of a camera id, or null.
  std::shared_ptr<DeviceSource> device(const std::string& id);

 private:
  explicit StudioProvider(std::shared_ptr<dispatch::Queue> client_queue,
                          std::shared_ptr<dispatch::Queue> main_queue);
  void replaceDefault();
  // Makes a device for `config` after checking its UUID and bounds; null when refused.
  std::shared_ptr<DeviceSource> prepare(const CameraConfig& config,
                                        const std::shared_ptr<StudioProvider>& control);

  std::unique_ptr<mediaio::LocalHost> provider_;
  std::map<std::string, std::shared_ptr<DeviceSource>> devices_;  // guarded by lock_
  std::mutex lock_;
  const std::shared_ptr<dispatch::Queue> main_queue_;
  // The newest default entry waiting for the main queue; replacements queued before it runs
  // collapse into this one. Guarded by lock_.
  std::optional<CameraConfig> pending_default_;
  bool replacement_queued_ = false;
};

}  // namespace brindlecast_extension
