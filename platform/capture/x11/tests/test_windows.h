#pragma once
// Windows with known colours, titles and owners on the test display, made over a connection of
// their own: in the test process (our own windows) or in the helper process (another
// application's windows).

#include <sys/types.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace brindlecast_platform::capture::x11::testing {

struct WindowSpec {
  std::uint32_t rgb = 0;
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 100, height = 100;
  std::string app;
  std::string title;
};

class TestWindows {
 public:
  // Connects to DISPLAY; null when there is no display.
  static std::unique_ptr<TestWindows> open();
  ~TestWindows();

  // Creates and maps a window filled with `rgb`, owned by this process (_NET_WM_PID), kept above
  // ordinary windows.
  std::uint32_t create(const WindowSpec& spec);
  void resize(std::uint32_t id, std::uint32_t width, std::uint32_t height);
  void move(std::uint32_t id, std::int32_t x, std::int32_t y);
  void raise(std::uint32_t id);
  void unmap(std::uint32_t id);
  void map(std::uint32_t id);
  void destroy(std::uint32_t id);
  void warp_pointer(std::int32_t x, std::int32_t y);
  // Where the pointer is on the root window.
  std::pair<std::int32_t, std::int32_t> pointer();
  // Waits until the server has handled every request so far.
  void sync();

 private:
  explicit TestWindows(xcb_connection_t* c, xcb_screen_t* screen) : c_(c), screen_(screen) {}
  xcb_atom_t atom(const char* name);
  xcb_connection_t* c_;
  xcb_screen_t* screen_;
};

// The helper process: runs TestWindows and answers commands on its standard input, one a line:
//   create RRGGBB X Y W H APP TITLE...   ->  "window ID"
//   resize ID W H | move ID X Y | raise ID | unmap ID | map ID | destroy ID   ->  "ok"
class WindowHelper {
 public:
  // Starts the helper executable; null when it cannot be started.
  static std::unique_ptr<WindowHelper> start(const std::string& path);
  ~WindowHelper();  // closes its input; the helper ends and is reaped

  pid_t pid() const { return pid_; }
  std::uint32_t create(const WindowSpec& spec);
  bool command(const std::string& line);  // true when the helper answered "ok"

 private:
  std::string ask(const std::string& line);
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string pending_;
};

}  // namespace brindlecast_platform::capture::x11::testing
