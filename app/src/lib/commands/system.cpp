// Platform, permissions, microphone and camera-extension commands.

#include "lib/commands/commands.h"
#include "lib/identity.h"

namespace brindlecast_lib::commands {

namespace {

struct Platform {
  std::string os;
  bool native_capture = true;
  bool fixed_default_camera = false;
};

void json_write(router::json::ObjectWriter& w, const Platform& p) {
  w.add("os", p.os).add("native_capture", p.native_capture).add("fixed_default_camera", p.fixed_default_camera);
}

}  // namespace

void add_system_commands(Table& t) {
  // What the pages adapt to; consults no state.
  t.add("platform", Runs::Sync, [](Call&) -> Work {
    return [] { return Answer::json(Platform{std::string(kOsName), true, false}); };
  });
  t.add("permissions", Runs::Pool, [](Call& c) {
    c.opt<std::string>("request");
    return later("permissions");
  });
  t.add("open_privacy_settings", Runs::Sync, [](Call& c) {
    c.req<std::string>("pane");
    return later("open_privacy_settings");
  });
  t.add("mic_start", Runs::Pool, [](Call& c) {
    c.req<std::string>("id");
    return later("mic_start");
  });
  t.add("mic_stop", Runs::Sync, [](Call&) { return later("mic_stop"); });
  t.add("mic_level", Runs::Sync, [](Call&) { return later("mic_level"); });
  t.add("driver_status", Runs::Sync, [](Call&) { return later("driver_status"); });
  t.add("driver_install", Runs::Sync, [](Call&) { return later("driver_install"); });
  t.add("driver_uninstall", Runs::Sync, [](Call&) { return later("driver_uninstall"); });
}

}  // namespace brindlecast_lib::commands
