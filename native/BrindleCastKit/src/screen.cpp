// Screen and window capture: not implemented yet; until the X11 backend exists there is nothing
// to capture, so every start fails with the "display not found" or "window not found" error of a
// machine without that content ("not available", never a crash).

#include "capture_core.h"

namespace brindlecast_kit {

std::unique_ptr<Capture> make_screen_capture(std::uint32_t, int, bool,
                                             std::shared_ptr<CallbackGate>) {
  throw CaptureError("display not found");
}

std::unique_ptr<Capture> make_window_capture(std::uint32_t, const std::string& app,
                                             const std::string& title, int, bool,
                                             std::shared_ptr<CallbackGate>) {
  throw CaptureError("window not found, minimized or closed: " + app + " \u2013 " + title);
}

}  // namespace brindlecast_kit
