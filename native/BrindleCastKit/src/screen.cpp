// Screen and window capture: the X11 backend's capture (supervisor, restarts, size rules) with
// its frames and status texts handed through the capture's callback gate.

#include "screen.h"

#include <unistd.h>

#include "gated_capture.h"
#include "x11/xcb_server.h"

namespace brindlecast_kit {

namespace x11 = brindlecast_platform::capture::x11;
namespace permission = brindlecast_platform::capture::permission;

namespace {

// X11 grabs carry their own timestamp.
class GrabSink final : public x11::FrameSink {
 public:
  explicit GrabSink(std::shared_ptr<CallbackGate> gate) : gate_(std::move(gate)) {}
  // The pixels are lent, not copied, so they are valid to the gate's callback only while this call
  // lasts.
  void frame(const x11::Grab& grab) override { gate_->deliver(borrowed_pixels(grab), grab.ts_ns); }
  void status(const std::string& text) override { gate_->report(text); }

 private:
  // The same gate the capture object holds: once its stop() closes the gate, late frames from the
  // backend no longer reach the callback.
  std::shared_ptr<CallbackGate> gate_;
};

using ScreenCapture = GatedCapture<x11::ScreenCapture>;

}  // namespace

// Made on first use and then shared by every display and window capture that goes through the two
// make functions.
const ScreenBackends& system_screen_backends() {
  static const ScreenBackends backends{
      std::make_shared<x11::XcbServer>(), permission::system_permissions(), {}};
  return backends;
}

// Throws CaptureError when permission is missing or the backend cannot start, so a returned
// capture has always been started. `backends.permissions` must be set, as it is dereferenced
// without a check.
std::unique_ptr<Capture> start_screen_capture(const ScreenBackends& backends,
                                              x11::ScreenTarget target, int fps, bool prompt,
                                              std::shared_ptr<CallbackGate> gate) {
  if (!permission::screen_permission(*backends.permissions, prompt))
    throw CaptureError(kScreenPermissionError);
  // Works on a copy because `backends` is shared and const. The callback owns a reference to the
  // provider, so it stays usable for as long as the backend keeps the settings, and it reads the
  // permission without a prompt flag.
  x11::CaptureSettings settings = backends.settings;
  settings.permitted = [permissions = backends.permissions] {
    return permissions->screen_preflight();
  };
  // The sink gets a copy of `gate`. It may be moved only afterwards, into the capture object, or
  // the sink would hold null.
  auto capture = x11::ScreenCapture::start(backends.server, std::move(target), fps,
                                           std::make_shared<GrabSink>(gate), settings);
  if (!capture) throw CaptureError(capture.error());
  return std::make_unique<ScreenCapture>(std::move(*capture), std::move(gate));
}

// A display is targeted by id alone, so the app and title fields stay empty.
std::unique_ptr<Capture> make_screen_capture(std::uint32_t display_id, int fps, bool prompt,
                                             std::shared_ptr<CallbackGate> gate) {
  return start_screen_capture(system_screen_backends(),
                              {x11::ScreenTarget::Kind::display, display_id, {}, {}}, fps, prompt,
                              std::move(gate));
}

// Passes app and title along with the id, so the backend has more than the number to describe the
// window.
std::unique_ptr<Capture> make_window_capture(std::uint32_t window_id, const std::string& app,
                                             const std::string& title, int fps, bool prompt,
                                             std::shared_ptr<CallbackGate> gate) {
  return start_screen_capture(system_screen_backends(),
                              {x11::ScreenTarget::Kind::window, window_id, app, title}, fps, prompt,
                              std::move(gate));
}

}  // namespace brindlecast_kit
