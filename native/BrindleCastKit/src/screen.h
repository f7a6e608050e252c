// Screen and window capture of the kit over the X11 backend: the display server, the permission
// provider and the timings a capture is built with, so that tests can hand in a scripted server
// and provider while the C interface uses the system's.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "capture_core.h"
#include "permission/permission.h"
#include "x11/screen_capture.h"
#include "x11/server.h"

namespace brindlecast_kit {

struct ScreenBackends {
  std::shared_ptr<brindlecast_platform::capture::x11::Server> server;
  std::shared_ptr<brindlecast_platform::capture::permission::PermissionProvider> permissions;
  brindlecast_platform::capture::x11::CaptureSettings settings;
};

// The X server of DISPLAY and the system's permissions.
const ScreenBackends& system_screen_backends();

// The text of a capture start without screen-recording permission.
inline constexpr const char* kScreenPermissionError =
    "Screen Recording permission not granted. Enable it in the desktop's privacy settings, then "
    "restart the app.";

// Starts a display or window capture (its first "running" reported) or throws CaptureError.
std::unique_ptr<Capture> start_screen_capture(
    const ScreenBackends& backends, brindlecast_platform::capture::x11::ScreenTarget target,
    int fps, bool prompt, std::shared_ptr<CallbackGate> gate);

}  // namespace brindlecast_kit
