// Director, speech and model commands.

#include "director/decision.h"
#include "director/profile.h"
#include "lib/app_state.h"
#include "lib/commands/commands.h"

namespace brindlecast_lib::commands {

namespace director = brindlecast_core::director;

void add_director_commands(Table& t) {
  for (const char* name : {"director_status", "director_profiles", "director_resume", "director_transition_done",
                           "director_transitions_get", "brain_status", "stt_languages"}) {
    Runs runs = std::string_view(name) == "stt_languages" ? Runs::Pool : Runs::Sync;
    t.add(name, runs, [name](Call& c) {
      c.app();
      return later(name);
    });
  }
  t.add("director_profile", Runs::Sync, [](Call& c) {
    c.app();
    c.req<std::string>("id");
    return later("director_profile");
  });
  for (const char* name : {"director_enable", "director_lean_set", "stt_set"}) {
    t.add(name, Runs::Sync, [name](Call& c) {
      c.app();
      c.req<bool>("on");
      return later(name);
    });
  }
  t.add("director_manual", Runs::Sync, [](Call& c) {
    c.app();
    c.req<director::Shot>("shot");
    return later("director_manual");
  });
  t.add("director_transitions_set", Runs::Sync, [](Call& c) {
    c.app();
    c.req<director::TransitionPrefs>("prefs");
    return later("director_transitions_set");
  });
  t.add("brain_events", Runs::Sync, [](Call& c) {
    c.app();
    c.req<std::uint64_t>("since");
    return later("brain_events");
  });
  t.add("stt_engine_set", Runs::Sync, [](Call& c) {
    c.app();
    c.req<std::string>("engine");
    return later("stt_engine_set");
  });
  t.add("stt_language_set", Runs::Sync, [](Call& c) {
    c.app();
    c.req<std::string>("lang");
    return later("stt_language_set");
  });
  t.add("models_select", Runs::Sync, [](Call& c) {
    c.app();
    c.opt<std::string>("stt");
    c.opt<std::string>("llm");
    return later("models_select");
  });
  t.add("models_install", Runs::Pool, [](Call& c) {
    c.app();
    c.req<std::string>("id");
    return later("models_install");
  });
}

}  // namespace brindlecast_lib::commands
