#pragma once
// The display-server interface screen and window capture run on: what can be captured (displays
// and top-level windows), and grab sources that produce one picture per call. XcbServer talks to
// a real X server; FakeServer is scripted by tests.
//
// Threads: a Session and its Sources are used by one thread at a time (a capture's queue), except
// Session::interrupt, which any thread may call to make a blocked call on that session fail soon.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

namespace brindlecast_platform::capture::x11 {

using brindlecast_base::Result;

// One display (a RandR monitor). Position and size in pixels of the root window; `scale` is the
// number of pixels per point (1 on X11).
struct DisplayDesc {
  std::uint32_t id = 0;
  std::string output;  // the output's name, for example "DP-1"
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
  double scale = 1.0;
};

// One top-level application window.
struct WindowDesc {
  std::uint32_t id = 0;
  std::string app;     // the owning application's name (empty when unknown)
  std::string bundle;  // the application's identifier (empty when it has none)
  std::string title;
  pid_t pid = 0;                        // the owning process on this machine, 0 when unknown
  std::int32_t layer = 0;               // 0 for ordinary application windows and dialogs
  bool on_screen = false;               // mapped, viewable and not minimised
  std::uint32_t width = 0, height = 0;  // size in points
  double scale = 1.0;                   // pixels per point of the display it is on
};

// What a display server offers for capture: displays in its order (primary first) and windows
// front to back.
struct Content {
  std::vector<DisplayDesc> displays;
  std::vector<WindowDesc> windows;
};

// One picture of a source, scaled to the source's output size, BGRA with alpha 255. The pixels
// stay valid until the next call on the source.
struct Grab {
  bool complete = false;  // false: nothing to show now (a window that is not viewable)
  const std::uint8_t* data = nullptr;
  std::uint32_t width = 0, height = 0;
  std::int64_t bytes_per_row = 0;
  std::uint64_t ts_ns = 0;  // CLOCK_MONOTONIC when the picture was taken
  // Windows: the window's current size in points and its pixels per point.
  std::uint32_t content_width = 0, content_height = 0;
  double scale = 1.0;
};

class Source {
 public:
  virtual ~Source() = default;
  // The next picture. An error means the source has stopped for good (a window that was
  // destroyed, a lost connection); its text says why.
  virtual Result<Grab> grab() = 0;
  // Pictures from now on come at this size (even, at least 2 x 2).
  virtual void set_output_size(std::uint32_t width, std::uint32_t height) = 0;
  // True once after the display arrangement changed (displays were added, removed or resized).
  virtual bool take_display_change() = 0;
};

struct SourceOptions {
  std::uint32_t width = 0, height = 0;  // output size
  bool show_cursor = true;
  pid_t exclude_pid = 0;  // displays: windows of this process are left out of the picture
};

class Session {
 public:
  virtual ~Session() = default;
  virtual Result<Content> content() = 0;
  virtual Result<std::unique_ptr<Source>> open_display(const DisplayDesc& display,
                                                       const SourceOptions& options) = 0;
  virtual Result<std::unique_ptr<Source>> open_window(const WindowDesc& window,
                                                      const SourceOptions& options) = 0;
  // Any thread: blocked and later calls of this session and its sources fail soon.
  virtual void interrupt() = 0;
};

class Server {
 public:
  virtual ~Server() = default;
  // A new connection. Blocks while connecting.
  virtual Result<std::shared_ptr<Session>> connect() = 0;
};

}  // namespace brindlecast_platform::capture::x11
