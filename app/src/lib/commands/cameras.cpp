// Virtual cameras.

#include "config/camera.h"
#include "lib/app_state.h"
#include "lib/commands/commands.h"

namespace brindlecast_lib::commands {

namespace config = brindlecast_core::config;

void add_camera_commands(Table& t) {
  t.add("update_camera", Runs::Sync, [](Call& c) {
    c.app();
    c.req<config::VirtualCameraConfig>("config");
    return later("update_camera");
  });
  t.add("start_camera", Runs::Pool, [](Call& c) {
    c.app();
    c.req<std::string>("id");
    return later("start_camera");
  });
  t.add("stop_camera", Runs::Sync, [](Call& c) {
    c.app();
    c.req<std::string>("id");
    return later("stop_camera");
  });
  t.add("set_composition", Runs::Sync, [](Call& c) {
    c.app();
    c.req<std::string>("id");
    c.req<config::Composition>("composition");
    return later("set_composition");
  });
}

}  // namespace brindlecast_lib::commands
