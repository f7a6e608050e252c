#pragma once
// The display server of the X11 session, over xcb: displays from RandR monitors, windows from the
// window manager's client list, window pictures from Composite pixmaps (so a covered window still
// shows its own pixels) and grabs through MIT-SHM with the XFixes cursor drawn in.

#include <string>

#include "x11/server.h"

namespace brindlecast_platform::capture::x11 {

class XcbServer final : public Server {
 public:
  // `display_name` empty: the DISPLAY environment variable.
  explicit XcbServer(std::string display_name = {}) : display_name_(std::move(display_name)) {}
  Result<std::shared_ptr<Session>> connect() override;

 private:
  std::string display_name_;
};

}  // namespace brindlecast_platform::capture::x11
