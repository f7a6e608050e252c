// Presenter, display, keying and performance commands.

#include <memory>
#include <mutex>
#include <vector>

#include "config/persisted_state.h"
#include "display/display.h"
#include "keying/keying_settings.h"
#include "lib/app_state.h"
#include "lib/commands/commands.h"

namespace brindlecast_lib::commands {

namespace config = brindlecast_core::config;
namespace display = brindlecast_core::display;
namespace keying = brindlecast_core::keying;

namespace {

// The display packets' buffer, reused from pull to pull: a packet of the same size overwrites the
// last one in place. A buffer that an earlier reply still holds is left to it and a new one made.
// Packets of a header alone take a small buffer of their own, so the picture buffer keeps its
// size between pictures.
class DisplayBuffers {
 public:
  std::shared_ptr<std::vector<std::uint8_t>> take(bool picture) {
    std::lock_guard lock(mu_);
    auto& b = picture ? picture_ : header_;
    if (!b || b.use_count() > 1) b = std::make_shared<std::vector<std::uint8_t>>();
    return b;
  }

 private:
  std::mutex mu_;
  std::shared_ptr<std::vector<std::uint8_t>> picture_, header_;
};

}  // namespace

void add_presenter_commands(Table& t) {
  t.add("keying_get", Runs::Sync, [](Call& c) -> Work {
    auto app = c.app();
    return [app] { return Answer::json(app->engine->keying()); };
  });
  t.add("keying_set", Runs::Sync, [](Call& c) -> Work {
    auto app = c.app();
    auto settings = c.req<keying::KeyingSettings>("settings");
    return [app, settings] { return done(app->engine->set_keying(settings)); };
  });
  // Defaults, keeping the quality and cadence the performance preset chose.
  t.add("keying_reset", Runs::Sync, [](Call& c) -> Work {
    auto app = c.app();
    return [app] {
      app->engine->reset_keying();
      return Answer::json(app->engine->keying());
    };
  });
  // The newest keyed packet when it is newer than `since`, else zero bytes. The pull also
  // keeps the presenter thread working.
  t.add("presenter_frame", Runs::Sync, [](Call& c) -> Work {
    auto app = c.app();
    auto since = c.req<std::uint64_t>("since");
    return [app, since] {
      // The shared packet goes to the shell as it is: its one copy is the one into the page's
      // reply, after which the reference is dropped.
      auto packet = app->presenter->pull(since);
      if (!packet) return Answer::bytes({});
      return Answer::shared_bytes(std::move(packet));
    };
  });
  t.add("presenter_stats", Runs::Sync, [](Call& c) -> Work {
    auto app = c.app();
    return [app] { return Answer::json(app->presenter->stats()); };
  });
  // The display-role source's packet at most maxW wide (960, 1280 or 1920; 1920 otherwise).
  t.add("display_frame", Runs::Sync,
        [buffers = std::make_shared<DisplayBuffers>()](Call& c) -> Work {
          auto app = c.app();
          auto since = c.req<std::uint64_t>("since");
          auto max_w = c.opt<std::uint32_t>("maxW").value_or(1920);
          return [app, since, max_w, buffers] {
            auto slot = app->engine->display_slot();
            bool unavailable = app->engine->display_unavailable();
            // The cell's sequence only grows: one that differs from `since` now means a picture
            // in the pull (unless the cell holds no frame yet), so the buffer is picked right.
            auto packet = buffers->take(slot && slot->seq() != since);
            display::pull_into(slot.get(), since, unavailable, max_w, *packet);
            return Answer::shared_bytes(std::move(packet));
          };
        });
  t.add("perf_get", Runs::Sync, [](Call& c) -> Work {
    auto app = c.app();
    return [app] {
      auto prefs = app->engine->perf_prefs();
      if (!prefs) return Answer::nothing();
      return Answer::json(*prefs);
    };
  });
  t.add("perf_set", Runs::Sync, [](Call& c) -> Work {
    auto app = c.app();
    auto prefs = c.req<config::PerfPrefs>("prefs");
    return [app, prefs] {
      app->engine->set_perf_prefs(prefs);
      return Answer::nothing();
    };
  });
}

}  // namespace brindlecast_lib::commands
