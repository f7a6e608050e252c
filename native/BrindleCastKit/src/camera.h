// Camera capture of the kit over the camera backends: the camera system (V4L2 devices and the
// media service's cameras), the permission provider and the timings a capture is built with, so
// that tests can hand in a scripted system and provider while the C interface uses the system's.
#pragma once

#include <memory>
#include <string>

#include "capture_core.h"
#include "permission/permission.h"
#include "v4l2/camera_capture.h"
#include "v4l2/camera_device.h"

namespace brindlecast_kit {

struct CameraBackends {
  std::shared_ptr<brindlecast_platform::capture::v4l2::CameraSystem> system;
  std::shared_ptr<brindlecast_platform::capture::permission::PermissionProvider> permissions;
  brindlecast_platform::capture::v4l2::CameraSettings settings;
};

// V4L2 devices and the media service's cameras (our own virtual cameras only with
// RURU_INCLUDE_VIRTUAL, read now), and the system's permissions.
CameraBackends system_camera_backends();

// Starts a camera capture (its first "running …" reported) or throws CaptureError.
std::unique_ptr<Capture> start_camera_capture(const CameraBackends& backends,
                                              const std::string& device_id, bool prompt,
                                              std::shared_ptr<CallbackGate> gate);

}  // namespace brindlecast_kit
