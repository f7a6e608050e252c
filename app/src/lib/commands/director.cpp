// Director, speech and model commands.

#include <mutex>

#include "director/decision.h"
#include "director/profile.h"
#include "lib/app_state.h"
#include "lib/commands/commands.h"
#include "models/models.h"

namespace brindlecast_lib::commands {

namespace director = brindlecast_core::director;
namespace models = brindlecast_core::models;
using director::machine::Event;

namespace {

// Registers the commands that read and steer the director, its brain and the models. Each command
// has a reader that takes the app and the arguments from the call and returns a closure that does
// the work. Where a director preference changes, the closure stores it through the engine and then
// sends the runner an event, so the stored and the running director agree. The current personality
// id is shared state under its own mutex; the studio commands read it too when they configure the
// director.
const director::DirectorProfile* find_profile(const App& app, std::string_view id) {
  for (const auto& p : app.profiles)
    if (p.id == id) return &p;
  // Callers must test for null, which means an unknown id. Otherwise the result points into
  // app.profiles and is valid only while that list stays unchanged.
  return nullptr;
}

// Returns a copy made under the lock, so the caller can search the profiles without holding the
// mutex.
std::string current_profile_id(const App& app) {
  std::lock_guard lock(app.profile_id.mu);
  return app.profile_id.value;
}

struct SttLang {
  std::string id;
  std::string name;
};

void json_write(router::json::ObjectWriter& w, const SttLang& l) {
  w.add("id", l.id).add("name", l.name);
}

// One step of a download. The id is part of it because the event goes to every window, which must
// tell which model the numbers belong to.
struct Progress {
  std::uint64_t done = 0;
  std::string id;
  std::uint64_t total = 0;
};

void json_write(router::json::ObjectWriter& w, const Progress& p) {
  w.add("done", p.done).add("id", p.id).add("total", p.total);
}

}  // namespace

void add_director_commands(Table& t) {
  t.add("director_status", Runs::Sync, [](Call& c) -> Work {
    auto app = c.app();
    return [app] {
      return Answer::json(
          app->runner->with([](const director::machine::Director& d) { return d.status(); }));
    };
  });
  t.add("director_profiles", Runs::Sync, [](Call& c) -> Work {
    auto app = c.app();
    return [app] { return Answer::json(app->profiles); };
  });
  t.add("director_profile", Runs::Sync, [](Call& c) -> Work {
    auto app = c.app();
    auto id = c.req<std::string>("id");
    return [app, id] {
      const director::DirectorProfile* profile = find_profile(*app, id);
      // Refused before anything is stored, so an unknown id leaves the preferences and the running
      // director as they were.
      if (profile == nullptr) return Answer::failure("unknown personality");
      app->engine->set_director_prefs([&](auto& prefs) { prefs.profile = id; });
      {
        // Later commands rebuild the profile from this id, so it must change along with the
        // engine's preference. The block ends the lock before the engine and the runner are
        // called.
        std::lock_guard lock(app->profile_id.mu);
        app->profile_id.value = id;
      }
      // The new personality is sent with the transition preferences already stored, so changing
      // the profile does not drop them.
      auto prefs = app->engine->director_prefs();
      app->runner->send(Event::SetProfile{profile->with_prefs(prefs.transitions)});
      return Answer::nothing();
    };
  });
  t.add("director_enable", Runs::Sync, [](Call& c) -> Work {
    auto app = c.app();
    auto on = c.req<bool>("on");
    return [app, on] {
      app->engine->set_director_prefs([&](auto& prefs) { prefs.enabled = on; });
      if (on) {
        // Warmed before the director is told to start; switching off leaves the brain alone.
        app->brain->warm();
        app->runner->send(Event::Enable{});
      } else {
        app->runner->send(Event::Disable{});
      }
      return Answer::nothing();
    };
  });
  t.add("director_resume", Runs::Sync, [](Call& c) -> Work {
    auto app = c.app();
    return [app] {
      // The time comes from the runner's own clock when the work runs, not from the page.
      app->runner->send(Event::Resume{app->runner->now_ms()});
      return Answer::nothing();
    };
  });
  t.add("director_manual", Runs::Sync, [](Call& c) -> Work {
    auto app = c.app();
    auto shot = c.req<director::Shot>("shot");
    return [app, shot] {
      app->runner->send(Event::Manual{shot, app->runner->now_ms()});
      return Answer::nothing();
    };
  });
  t.add("director_transition_done", Runs::Sync, [](Call& c) -> Work {
    auto app = c.app();
    return [app] {
      app->runner->send(Event::TransitionDone{});
      return Answer::nothing();
    };
  });
  t.add("director_transitions_get", Runs::Sync, [](Call& c) -> Work {
    auto app = c.app();
    return [app] { return Answer::json(app->engine->director_prefs().transitions); };
  });
  t.add("director_transitions_set", Runs::Sync, [](Call& c) -> Work {
    auto app = c.app();
    auto prefs = c.req<director::TransitionPrefs>("prefs");
    return [app, prefs] {
      app->engine->set_director_prefs([&](auto& p) { p.transitions = prefs; });
      const director::DirectorProfile* profile = find_profile(*app, current_profile_id(*app));
      // An id that matches no profile falls back to the first one, as director_configure does; the
      // list must not be empty.
      if (profile == nullptr) profile = &app->profiles.front();
      app->runner->send(Event::SetProfile{profile->with_prefs(prefs)});
      return Answer::nothing();
    };
  });
  t.add("director_lean_set", Runs::Sync, [](Call& c) -> Work {
    auto app = c.app();
    auto on = c.req<bool>("on");
    return [app, on] {
      // Changes the brain's flag alone: no event is sent and no director preference is stored.
      app->brain->lean.store(on);
      return Answer::nothing();
    };
  });
  t.add("brain_status", Runs::Sync, [](Call& c) -> Work {
    auto app = c.app();
    return [app] { return Answer::json(app->brain->status()); };
  });
  t.add("brain_events", Runs::Sync, [](Call& c) -> Work {
    auto app = c.app();
    auto since = c.req<std::uint64_t>("since");
    return [app, since] { return Answer::json(app->runner->feed_since(since)); };
  });
  t.add("stt_set", Runs::Sync, [](Call& c) -> Work {
    auto app = c.app();
    auto on = c.req<bool>("on");
    return [app, on] { return done(app->brain->set_stt(on)); };
  });
  t.add("stt_engine_set", Runs::Sync, [](Call& c) -> Work {
    auto app = c.app();
    auto engine = c.req<std::string>("engine");
    return [app, engine] { return done(app->brain->set_stt_engine(engine)); };
  });
  t.add("stt_language_set", Runs::Sync, [](Call& c) -> Work {
    auto app = c.app();
    auto lang = c.req<std::string>("lang");
    return [app, lang] { return done(app->brain->set_stt_language(lang)); };
  });
  t.add("stt_languages", Runs::Pool, [](Call& c) -> Work {
    auto app = c.app();
    return [app] {
      std::vector<SttLang> out;
      for (auto& [id, name] : app->brain->stt_languages()) out.push_back({id, name});
      return Answer::json(out);
    };
  });
  t.add("models_select", Runs::Sync, [](Call& c) -> Work {
    auto app = c.app();
    // Either may be absent; it then reaches select_models as an empty optional, so one call can
    // name one model or both.
    auto stt = c.opt<std::string>("stt");
    auto llm = c.opt<std::string>("llm");
    return [app, stt, llm] { return done(app->brain->select_models(stt, llm)); };
  });
  // Downloads one catalogue model on the pool; progress goes to every window as "models". The
  // installer refuses a second download of a model already downloading.
  t.add("models_install", Runs::Pool, [](Call& c) -> Work {
    auto app = c.app();
    auto id = c.req<std::string>("id");
    // The closure keeps a bare pointer, so the host must outlive the pool work.
    const router::Host* host = &c.host();
    return [app, id, host] {
      auto model = models::find(id);
      if (!model) return Answer::failure("unknown model");
      // The callback borrows id and host by reference, so it may run only until install returns. A
      // call with 5 and 20 for model m is sent as done 5, id m, total 20. A failed send is ignored
      // and does not end the download.
      auto status = models::install(
          *model, app->data_dir / "models", [&](std::uint64_t done, std::uint64_t total) {
            (void)host->emit_all("models", router::json::to_compact(Progress{done, id, total}));
          });
      return done(status);
    };
  });
}

}  // namespace brindlecast_lib::commands
