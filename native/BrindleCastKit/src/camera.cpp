// Camera capture: not implemented yet; until the camera backend exists no camera is found, so
// every start fails with the "not found" error of a machine without cameras ("not available",
// never a crash).

#include "capture_core.h"

namespace brindlecast_kit {

std::unique_ptr<Capture> make_camera_capture(const std::string&, bool,
                                             std::shared_ptr<CallbackGate>) {
  throw CaptureError("camera not found or disconnected");
}

}  // namespace brindlecast_kit
