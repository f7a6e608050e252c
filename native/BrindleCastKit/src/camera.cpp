// Camera capture: the camera backend's capture (format choice, watchdog, reconnects, permission)
// with its BGRA frames and status texts handed through the capture's callback gate on the
// capture's queue "ruru.camera".

#include "camera.h"

#include "gated_capture.h"
#include "mediaio/service.h"
#include "v4l2/service_system.h"
#include "v4l2/v4l2_system.h"

namespace brindlecast_kit {

namespace v4l2 = brindlecast_platform::capture::v4l2;
namespace permission = brindlecast_platform::capture::permission;

namespace {

using CameraSink = GateSink<v4l2::CameraSink, v4l2::BgraPicture>;
using CameraCapture = GatedCapture<v4l2::CameraCapture>;

}  // namespace

// Builds new backends on each call, so the environment setting is read again for every capture
// started through make_camera_capture. The device kernel and the media service are merged into one
// CameraSystem, which lets the capture code address both through a single device id.
CameraBackends system_camera_backends() {
  v4l2::ServiceSystemSettings service;
  service.include_virtual = v4l2::include_virtual_from_environment();
  std::vector<std::shared_ptr<v4l2::CameraSystem>> systems;
  systems.push_back(std::make_shared<v4l2::V4l2System>(v4l2::system_kernel(), true));
  systems.push_back(std::make_shared<v4l2::ServiceSystem>(
      std::make_shared<brindlecast_platform::mediaio::ServiceClient>(), service));
  return CameraBackends{std::make_shared<v4l2::JoinedSystem>(std::move(systems)),
                        permission::system_permissions(),
                        {}};
}

// The underlying start reports failure as a value, while the capture factory expects exceptions;
// this function converts one into the other and wraps a successful capture together with its gate.
std::unique_ptr<Capture> start_camera_capture(const CameraBackends& backends,
                                              const std::string& device_id, bool prompt,
                                              std::shared_ptr<CallbackGate> gate) {
  // Settings are copied so that the queue label can be set without changing the caller's backends.
  v4l2::CameraSettings settings = backends.settings;
  settings.queue_label = kCameraQueue;
  // The sink gets a copy of the gate because the same gate is moved into the wrapper below; moving
  // it here would leave that wrapper with a null gate.
  auto capture = v4l2::CameraCapture::start(backends.system, backends.permissions, device_id,
                                            prompt, std::make_shared<CameraSink>(gate), settings);
  if (!capture) throw CaptureError(capture.error());
  return std::make_unique<CameraCapture>(std::move(*capture), std::move(gate));
}

std::unique_ptr<Capture> make_camera_capture(const std::string& device_id, bool prompt,
                                             std::shared_ptr<CallbackGate> gate) {
  return start_camera_capture(system_camera_backends(), device_id, prompt, std::move(gate));
}

}  // namespace brindlecast_kit
