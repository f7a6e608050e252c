// Studios and the studio thumbnail cache.

#include "lib/app_state.h"
#include "lib/commands/commands.h"
#include "studio/state.h"

namespace brindlecast_lib::commands {

namespace studio = brindlecast_core::studio;

void add_studio_commands(Table& t) {
  t.add("studio_list", Runs::Sync, [](Call& c) {
    c.app();
    return later("studio_list");
  });
  t.add("studio_state", Runs::Sync, [](Call& c) {
    c.app();
    return later("studio_state");
  });
  t.add("studio_select", Runs::Sync, [](Call& c) {
    c.app();
    c.req<std::string>("id");
    return later("studio_select");
  });
  t.add("studio_easing", Runs::Sync, [](Call& c) {
    c.app();
    c.req<studio::Easing>("easing");
    return later("studio_easing");
  });
  t.add("studio_display_fit", Runs::Sync, [](Call& c) {
    c.app();
    c.req<std::string>("studio");
    c.req<studio::DisplayFit>("fit");
    return later("studio_display_fit");
  });
  t.add("studio_placement", Runs::Sync, [](Call& c) {
    c.app();
    c.req<std::string>("studio");
    c.opt<studio::Placement>("placement");
    return later("studio_placement");
  });
  t.add("studio_look", Runs::Sync, [](Call& c) {
    c.app();
    c.req<std::string>("studio");
    c.opt<studio::Look>("look");
    return later("studio_look");
  });
  t.add("studio_camera_ai", Runs::Sync, [](Call& c) {
    c.app();
    c.req<std::string>("studio");
    c.req<std::string>("camera");
    c.req<bool>("enabled");
    return later("studio_camera_ai");
  });
  t.add("thumb_hash", Runs::Sync, [](Call& c) {
    c.app();
    c.req<std::string>("studio");
    return later("thumb_hash");
  });
  t.add("thumb_get", Runs::Sync, [](Call& c) {
    c.app();
    c.req<std::string>("studio");
    c.req<std::string>("camera");
    return later("thumb_get");
  });
  t.add("thumb_save", Runs::Sync, [](Call& c) {
    c.app();
    c.raw_body();
    return later("thumb_save");
  });
  t.add("thumb_commit", Runs::Sync, [](Call& c) {
    c.app();
    c.req<std::string>("studio");
    c.req<std::string>("hash");
    return later("thumb_commit");
  });
}

}  // namespace brindlecast_lib::commands
