// Sources, roles and previews.

#include "config/persisted_state.h"
#include "config/source.h"
#include "lib/app_state.h"
#include "lib/commands/commands.h"

namespace brindlecast_lib::commands {

namespace config = brindlecast_core::config;

void add_source_commands(Table& t) {
  t.add("add_source", Runs::Pool, [](Call& c) {
    c.app();
    c.req<std::string>("name");
    c.req<config::SourceKind>("kind");
    return later("add_source");
  });
  t.add("remove_source", Runs::Sync, [](Call& c) {
    c.app();
    c.req<std::string>("id");
    return later("remove_source");
  });
  t.add("restart_source", Runs::Pool, [](Call& c) {
    c.app();
    c.req<std::string>("id");
    return later("restart_source");
  });
  t.add("source_control", Runs::Sync, [](Call& c) {
    c.app();
    c.req<std::string>("id");
    c.req<std::string>("cmd");
    c.req<std::int32_t>("value");
    return later("source_control");
  });
  t.add("source_thumb", Runs::Sync, [](Call& c) {
    c.app();
    c.req<std::string>("id");
    return later("source_thumb");
  });
  t.add("set_role", Runs::Sync, [](Call& c) {
    c.app();
    c.req<config::Role>("role");
    c.req<std::string>("sourceId");
    return later("set_role");
  });
  // The engine view the control UI polls.
  t.add("snapshot", Runs::Sync, [](Call& c) -> Work {
    auto app = c.app();
    return [app] { return Answer::json(app->engine->snapshot()); };
  });
  t.add("list_available_sources", Runs::Pool, [](Call&) { return later("list_available_sources"); });
  t.add("preview_start", Runs::Sync, [](Call& c) {
    c.app();
    c.req<std::string>("id");
    c.channel("onFrame");
    return later("preview_start");
  });
  t.add("preview_stop", Runs::Sync, [](Call& c) {
    c.app();
    c.req<std::string>("id");
    return later("preview_stop");
  });
}

}  // namespace brindlecast_lib::commands
