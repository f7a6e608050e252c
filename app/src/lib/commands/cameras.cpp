// Virtual cameras.

#include "config/camera.h"
#include "lib/app_state.h"
#include "lib/commands/commands.h"

namespace brindlecast_lib::commands {

namespace config = brindlecast_core::config;

void add_camera_commands(Table& t) {
  t.add("update_camera", Runs::Sync, [](Call& c) -> Work {
    auto app = c.app();
    auto cfg = c.req<config::VirtualCameraConfig>("config");
    return [app, cfg] { return done(app->engine->update_camera(cfg)); };
  });
  // On the pool: the backend can wait seconds for the camera device. The engine holds no lock
  // across that wait, so snapshot and renderer frames keep flowing meanwhile.
  t.add("start_camera", Runs::Pool, [](Call& c) -> Work {
    auto app = c.app();
    auto id = c.req<std::string>("id");
    return [app, id] { return done(app->engine->start_camera(id)); };
  });
  t.add("stop_camera", Runs::Sync, [](Call& c) -> Work {
    auto app = c.app();
    auto id = c.req<std::string>("id");
    return [app, id] { return done(app->engine->stop_camera(id)); };
  });
  t.add("set_composition", Runs::Sync, [](Call& c) -> Work {
    auto app = c.app();
    auto id = c.req<std::string>("id");
    auto composition = c.req<config::Composition>("composition");
    return [app, id, composition] { return done(app->engine->set_composition(id, composition)); };
  });
}

}  // namespace brindlecast_lib::commands
