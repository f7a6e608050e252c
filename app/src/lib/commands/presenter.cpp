// Presenter, display, keying and performance commands.

#include "config/persisted_state.h"
#include "keying/keying_settings.h"
#include "lib/app_state.h"
#include "lib/commands/commands.h"

namespace brindlecast_lib::commands {

namespace config = brindlecast_core::config;
namespace keying = brindlecast_core::keying;

void add_presenter_commands(Table& t) {
  for (const char* name : {"keying_get", "keying_reset", "presenter_stats", "perf_get"}) {
    t.add(name, Runs::Sync, [name](Call& c) {
      c.app();
      return later(name);
    });
  }
  t.add("keying_set", Runs::Sync, [](Call& c) {
    c.app();
    c.req<keying::KeyingSettings>("settings");
    return later("keying_set");
  });
  t.add("presenter_frame", Runs::Sync, [](Call& c) {
    c.app();
    c.req<std::uint64_t>("since");
    return later("presenter_frame");
  });
  t.add("display_frame", Runs::Sync, [](Call& c) {
    c.app();
    c.req<std::uint64_t>("since");
    c.opt<std::uint32_t>("maxW");
    return later("display_frame");
  });
  t.add("perf_set", Runs::Sync, [](Call& c) {
    c.app();
    c.req<config::PerfPrefs>("prefs");
    return later("perf_set");
  });
}

}  // namespace brindlecast_lib::commands
