// Renderer and overlay windows.

#include "lib/app_state.h"
#include "lib/commands/commands.h"

namespace brindlecast_lib::commands {

void add_window_commands(Table& t) {
  t.add("renderer_open", Runs::Pool, [](Call& c) {
    c.app();
    // The renderer options record; read as a JSON object until its reader exists.
    if (!c.req<router::json::Value>("opts").is_object())
      throw router::ArgError(brindlecast_platform::shell::invalid_args_text(c.name(), "opts", "expected an object"));
    return later("renderer_open");
  });
  t.add("renderer_close", Runs::Sync, [](Call& c) {
    c.app();
    return later("renderer_close");
  });
  t.add("renderer_frame", Runs::Sync, [](Call& c) {
    c.app();
    c.raw_body();
    return later("renderer_frame");
  });
  t.add("renderer_stats", Runs::Sync, [](Call& c) {
    c.app();
    return later("renderer_stats");
  });
  t.add("renderer_report", Runs::Sync, [](Call& c) {
    c.app();
    c.req<std::string>("name");
    c.req<std::string>("json");
    return later("renderer_report");
  });
  t.add("overlay_toggle", Runs::Async, [](Call&) { return later("overlay_toggle"); });
  t.add("overlay_open", Runs::Sync, [](Call&) { return later("overlay_open"); });
}

}  // namespace brindlecast_lib::commands
