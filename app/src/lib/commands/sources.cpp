// Sources, roles and previews.

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "config/persisted_state.h"
#include "config/source.h"
#include "display/display.h"
#include "lib/app_state.h"
#include "lib/commands/commands.h"
#include "mac/capture.h"

namespace brindlecast_lib::commands {

namespace config = brindlecast_core::config;
namespace display = brindlecast_core::display;

namespace {

// A random version-4 UUID, lower-case, in groups of 8-4-4-4-12.
std::string new_source_id() {
  std::array<std::uint8_t, 16> b{};
  // getrandom may give fewer bytes than asked, so the loop goes on from the count already filled
  // until all 16 are there.
  std::size_t got = 0;
  while (got < b.size()) {
    ssize_t n = getrandom(b.data() + got, b.size() - got, 0);
    if (n < 0) {
      // A signal that interrupts the call is no failure and the read is tried again. Other errors
      // throw, so no id is ever made from the zeros the array starts with.
      if (errno == EINTR) continue;
      throw std::runtime_error("no secure random bytes");
    }
    got += static_cast<std::size_t>(n);
  }
  // The high half of byte 6 becomes the version digit 4 and the low half stays random: 0xAB gives
  // 0x0B, then 0x4B.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  // The top two bits of byte 8 become 10, the UUID variant: 0xFF gives 0x3F, then 0xBF. The digit
  // printed there is thus 8, 9, a or b.
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  // 32 hex digits, 4 hyphens and the closing zero.
  char out[37];
  std::snprintf(out, sizeof out,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return out;
}

// The camera ids whose preview page has gone away (reload, window closed): their channels are
// dropped and their previews switched off, so the render threads stop drawing for nobody.
void end_dead_previews(App& app) {
  // Ids are gathered under the lock and the engine is called after it is released, so the mutex is
  // not held across engine calls.
  std::vector<std::string> dead;
  {
    std::lock_guard lock(app.previews->mu);
    for (auto it = app.previews->value.begin(); it != app.previews->value.end();) {
      if (it->second.alive()) {
        ++it;
      } else {
        dead.push_back(it->first);
        // erase returns the next entry, so only the branch that keeps an entry moves the iterator
        // on.
        it = app.previews->value.erase(it);
      }
    }
  }
  // A failure is dropped so that the remaining ids are still switched off.
  for (const std::string& id : dead) (void)app.engine->set_preview(id, false);
}

}  // namespace

void add_source_commands(Table& t) {
  t.add("add_source", Runs::Pool, [](Call& c) -> Work {
    auto app = c.app();
    auto name = c.req<std::string>("name");
    auto kind = c.req<config::SourceKind>("kind");
    return [app, name, kind] {
      // Only a file source is checked here; other kinds go to the engine as they are.
      if (const auto* file = kind.get_if<config::SourceKind::File>()) {
        // With an error code the test returns false instead of throwing, so a path that cannot be
        // examined is also reported as not found.
        std::error_code ec;
        // Follows symbolic links: a link to a regular file is accepted.
        if (!std::filesystem::is_regular_file(file->path, ec))
          return Answer::failure("file not found: " + file->path);
      }
      // The id is made here, not by the page, which learns it from the reply once the engine has
      // accepted the source.
      std::string id = new_source_id();
      auto added = app->engine->add_source(config::SourceSpec{id, name, kind});
      if (!added) return Answer::failure(router::err(added.error()));
      return Answer::json(id);
    };
  });
  t.add("remove_source", Runs::Sync, [](Call& c) -> Work {
    auto app = c.app();
    auto id = c.req<std::string>("id");
    return [app, id] { return done(app->engine->remove_source(id)); };
  });
  t.add("restart_source", Runs::Pool, [](Call& c) -> Work {
    auto app = c.app();
    auto id = c.req<std::string>("id");
    return [app, id] { return done(app->engine->restart_source(id)); };
  });
  t.add("source_control", Runs::Sync, [](Call& c) -> Work {
    auto app = c.app();
    auto id = c.req<std::string>("id");
    auto cmd = c.req<std::string>("cmd");
    auto value = c.req<std::int32_t>("value");
    return [app, id, cmd, value] { return done(app->engine->control_source(id, cmd, value)); };
  });
  // [u32 width][u32 height][RGBA], at most 192 wide; zero bytes without a usable frame.
  t.add("source_thumb", Runs::Sync, [](Call& c) -> Work {
    auto app = c.app();
    auto id = c.req<std::string>("id");
    return [app, id] {
      auto slot = app->engine->source_slot(id);
      // An unknown source gets the same empty reply as one without a usable frame, not a failure.
      if (!slot) return Answer::bytes({});
      return Answer::bytes(display::thumb(*slot, 192));
    };
  });
  t.add("set_role", Runs::Sync, [](Call& c) -> Work {
    auto app = c.app();
    auto role = c.req<config::Role>("role");
    auto source = c.req<std::string>("sourceId");
    return [app, role, source] { return done(app->engine->set_role(role, source)); };
  });
  // The engine view the control UI polls every second: first the backend repeats a failed
  // configuration write, and previews whose page went away are switched off.
  t.add("snapshot", Runs::Sync, [](Call& c) -> Work {
    auto app = c.app();
    return [app] {
      // The callback may be unset, hence the test.
      if (app->resync_backend) app->resync_backend();
      // Done before the snapshot is taken, so the reply is built after the dead previews are
      // switched off.
      end_dead_previews(*app);
      return Answer::json(app->engine->snapshot());
    };
  });
  t.add("list_available_sources", Runs::Pool,
        [](Call&) -> Work { return [] { return Answer::json(mac::list_sources()); }; });
  t.add("preview_start", Runs::Sync, [](Call& c) -> Work {
    auto app = c.app();
    auto id = c.req<std::string>("id");
    auto channel = c.channel("onFrame");
    return [app, id, channel] {
      end_dead_previews(*app);
      {
        std::lock_guard lock(app->previews->mu);
        // The channel is stored before the preview is switched on, so the preview is not started
        // without one. A second start for the same id replaces the earlier channel.
        app->previews->value.insert_or_assign(id, channel);
      }
      return done(app->engine->set_preview(id, true));
    };
  });
  t.add("preview_stop", Runs::Sync, [](Call& c) -> Work {
    auto app = c.app();
    auto id = c.req<std::string>("id");
    return [app, id] {
      {
        std::lock_guard lock(app->previews->mu);
        // Erasing an id that has no channel does nothing. Once it is gone, end_dead_previews no
        // longer acts on this id.
        app->previews->value.erase(id);
      }
      return done(app->engine->set_preview(id, false));
    };
  });
}

}  // namespace brindlecast_lib::commands
