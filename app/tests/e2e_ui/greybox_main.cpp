// brindlecast as it runs when the built-in studio's scene module cannot be loaded: the same
// program and configuration with the scene module's files left out of the served pages, so the
// renderer falls back to its greybox room. The room is cheap to draw with software GL, so the
// camera and the preview get studio frames at a steady rate on a machine without a GPU.
#include <algorithm>

#include "app/shell/shell_context.h"
#include "lib/entry.h"

int main(int argc, char** argv) {
  brindlecast_lib::run(argc, argv, [] {
    auto config = brindlecast_lib::shell_context::make_config();
    std::erase_if(config.assets, [](const brindlecast_platform::shell::Asset& a) {
      return a.path.starts_with("/assets/scene-");
    });
    return config;
  });
}
