#pragma once
// Cameras of the media service: BrindleCast's own virtual cameras (listed only when asked for)
// and any other provider's, read through the service's consumer API. Pictures arrive in BGRA at
// the device's one format.

#include <chrono>
#include <memory>

#include "v4l2/camera_device.h"

namespace brindlecast_platform::mediaio {
class Host;
}

namespace brindlecast_platform::capture::v4l2 {

struct ServiceSystemSettings {
  bool include_virtual = false;  // BrindleCast's own virtual cameras are cameras too
  std::chrono::milliseconds gone_check{
      1000};  // without pictures this long, ask whether the device is still there
};

class ServiceSystem final : public CameraSystem {
 public:
  ServiceSystem(std::shared_ptr<mediaio::Host> host, ServiceSystemSettings settings = {})
      : host_(std::move(host)), settings_(settings) {}
  std::vector<CameraDesc> cameras() override;
  Result<std::unique_ptr<CameraDevice>> open(const CameraDesc& camera) override;
  // The service sends no notices; a capture's watchdog finds a camera that came back.
  std::shared_ptr<void> watch(std::function<void(const HotplugEvent&)> handler) override;

 private:
  std::shared_ptr<mediaio::Host> host_;
  ServiceSystemSettings settings_;
};

}  // namespace brindlecast_platform::capture::v4l2
