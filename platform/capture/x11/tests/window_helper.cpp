// The window helper process of the capture tests: makes windows on DISPLAY as another
// application would and changes them on request (commands in test_windows.h).

#include <iostream>
#include <sstream>
#include <string>

#include "test_windows.h"

using brindlecast_platform::capture::x11::testing::TestWindows;
using brindlecast_platform::capture::x11::testing::WindowSpec;

int main() {
  auto windows = TestWindows::open();
  if (!windows) return 2;
  std::string line;
  // The loop ends at end of file, which comes when WindowHelper closes its end of the pipe.
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    std::uint32_t id = 0;
    if (cmd == "create") {
      WindowSpec s;
      std::string rgb;
      in >> rgb >> s.x >> s.y >> s.width >> s.height >> s.app;
      // std::ws drops the space after the application name; the rest of the line, inner spaces
      // included, is the title.
      std::getline(in >> std::ws, s.title);
      s.rgb = static_cast<std::uint32_t>(std::stoul(rgb, nullptr, 16));
      // std::endl flushes, which matters because output to a pipe is buffered: without it the
      // parent would block in ask() waiting for the reply.
      std::cout << "window " << windows->create(s) << std::endl;
      continue;
    }
    in >> id;
    if (cmd == "resize") {
      std::uint32_t w = 0, h = 0;
      in >> w >> h;
      windows->resize(id, w, h);
    } else if (cmd == "move") {
      std::int32_t x = 0, y = 0;
      in >> x >> y;
      windows->move(id, x, y);
    } else if (cmd == "raise") {
      windows->raise(id);
    } else if (cmd == "unmap") {
      windows->unmap(id);
    } else if (cmd == "map") {
      windows->map(id);
    } else if (cmd == "destroy") {
      windows->destroy(id);
    } else {
      // Unrecognised commands get a reply too, so the parent does not hang and command() returns
      // false.
      std::cout << "unknown" << std::endl;
      continue;
    }
    std::cout << "ok" << std::endl;
  }
  return 0;
}
