// Studios and the studio thumbnail cache.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include "base/fd.h"
#include "base/os_error.h"
#include "lib/app_state.h"
#include "lib/commands/commands.h"
#include "lib/commands/thumbs.h"
#include "studio/state.h"

namespace brindlecast_lib::commands {

namespace studio = brindlecast_core::studio;
namespace director = brindlecast_core::director;
using director::machine::AiSet;
using director::machine::Event;

namespace thumbs {

// Registers the studio commands and keeps a thumbnail cache on disk, with one directory per studio
// that holds a JPEG per camera and a file named hash. Selecting a studio or switching a camera's
// AI changes the engine first and then sends the director an event built from the new state. The
// thumbnail commands check their ids before a path is made from them. A page must save a picture
// before it commits the hash, because only saving creates the studio's directory.
bool valid_id(std::string_view id) {
  if (id.empty() || id.size() > 48) return false;
  // Without slashes or dots an id stays a single path component below the thumbs directory: main_2
  // passes, while Main and ../x are refused.
  for (char ch : id)
    if (!((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_')) return false;
  return true;
}

// At most 16 hex digits in either case. An empty hash passes; 9aF0 passes and 0x1 does not,
// because of the x.
bool valid_hash(std::string_view hash) {
  if (hash.size() > 16) return false;
  for (char ch : hash)
    if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F')))
      return false;
  return true;
}

// The size is tested first, so the three indexed bytes exist. Only the start-of-image marker and
// the first byte of the next marker are checked; the picture is not decoded.
bool looks_like_jpeg(std::span<const std::uint8_t> body) {
  return body.size() >= 3 && body.size() <= kMaxJpegBytes && body[0] == 0xFF && body[1] == 0xD8 &&
         body[2] == 0xFF;
}

// A missing header, or one with characters other than tabs and printable ASCII, becomes empty
// text. valid_id refuses that, so thumb_save answers with a bad id failure.
std::string header_text(const std::optional<std::string>& value) {
  if (!value) return {};
  for (unsigned char ch : *value)
    if (!(ch == '\t' || (ch >= 0x20 && ch < 0x7F))) return {};
  return *value;
}

}  // namespace thumbs

namespace {

// Writes `bytes` to `path` in place (created, or truncated and rewritten); the system's text on
// failure.
std::optional<std::string> write_file(const std::filesystem::path& path,
                                      std::span<const std::uint8_t> bytes) {
  brindlecast_base::UniqueFd fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd.valid()) return brindlecast_base::errno_text();
  // One write may take only part of the data. If 60000 of 100000 bytes are taken, the next call
  // starts at 60000 and offers the remaining 40000.
  std::size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd.get(), bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return brindlecast_base::errno_text();
    }
    off += static_cast<std::size_t>(n);
  }
  return std::nullopt;
}

// Nothing on any failure, so a missing file and an unreadable one look alike to the caller. An
// empty file gives an empty vector.
std::optional<std::vector<std::uint8_t>> read_file(const std::filesystem::path& path) {
  brindlecast_base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  std::vector<std::uint8_t> out;
  std::uint8_t buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    // Zero means the end of the file; a short read before that is appended and reading goes on.
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

// Strict check, used before the hash file's bytes go out as a JSON string. The lead byte tells how
// many continuation bytes follow, and the decoded code point is then tested for its range.
bool valid_utf8(std::span<const std::uint8_t> s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const std::uint8_t c = s[i];
    std::size_t extra = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      cp = c;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // The lead byte and its continuations must all be present: with 2 bytes left and extra at 2,
    // three are needed and the text is refused.
    if (s.size() - i <= extra) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: C3 A9 starts as 3 and becomes 0xE9.
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // The smallest code point that needs each length, indexed by extra. C0 AF decodes to 0x2F,
    // below 0x80, so this overlong form is refused; ED A0 80 gives the surrogate 0xD800 and is
    // refused too.
    static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

// Does not check the id; callers run valid_id first.
std::filesystem::path studio_dir(const App& app, std::string_view studio_id) {
  return app.data_dir / "thumbs" / std::string(studio_id);
}

// Walks the definition's cameras, so the set holds only ids that belong to this studio.
AiSet ai_set(const studio::StudioState& state, const studio::StudioDefinition& def) {
  AiSet ai;
  for (const auto& camera : def.cameras)
    if (state.ai_enabled(def, camera.id)) ai.insert(camera.id);
  return ai;
}

std::string current_profile_id(const App& app) {
  std::lock_guard lock(app.profile_id.mu);
  return app.profile_id.value;
}

// Points the director at the active studio with its AI cameras and the current personality.
void director_configure(App& app) {
  studio::StudioState state = app.engine->studio_state();
  auto defs = app.engine->studios();
  // Without studios there is nothing to direct and no event is sent; this also guards front below.
  if (defs.empty()) return;
  // The first studio stands in when none is active or the active id matches no definition.
  const studio::StudioDefinition* def = &defs.front();
  if (state.active)
    for (const auto& d : defs)
      if (d.id == *state.active) {
        def = &d;
        break;
      }
  std::string pid = current_profile_id(app);
  // The first personality is the fallback for an unknown id, so the profile list must not be
  // empty.
  const director::DirectorProfile* profile = &app.profiles.front();
  for (const auto& p : app.profiles)
    if (p.id == pid) {
      profile = &p;
      break;
    }
  auto prefs = app.engine->director_prefs();
  app.runner->send(
      Event::Reconfigure{*def, ai_set(state, *def), profile->with_prefs(prefs.transitions)});
}

// Hands the director the AI cameras of the studio it directs, as the studio state now says.
void director_sync_enabled(App& app) {
  studio::StudioState state = app.engine->studio_state();
  // The definition comes from the director, not from the engine's active studio, so the set fits
  // the studio being directed even when the changed camera belongs to another one.
  studio::StudioDefinition def =
      app.runner->with([](const director::machine::Director& d) { return d.studio(); });
  app.runner->send(Event::SetAi{ai_set(state, def)});
}

}  // namespace

void add_studio_commands(Table& t) {
  t.add("studio_list", Runs::Sync, [](Call& c) -> Work {
    auto app = c.app();
    return [app] {
      auto defs = app->engine->studios();
      return Answer::json(std::vector<studio::StudioDefinition>(defs.begin(), defs.end()));
    };
  });
  t.add("studio_state", Runs::Sync, [](Call& c) -> Work {
    auto app = c.app();
    return [app] { return Answer::json(app->engine->studio_state()); };
  });
  t.add("studio_select", Runs::Sync, [](Call& c) -> Work {
    auto app = c.app();
    auto id = c.req<std::string>("id");
    return [app, id] {
      auto r = app->engine->set_active_studio(id);
      if (!r) return Answer::failure(router::err(r.error()));
      // Reads the active studio back from the engine, so it must follow the successful change
      // above.
      director_configure(*app);
      return Answer::nothing();
    };
  });
  t.add("studio_easing", Runs::Sync, [](Call& c) -> Work {
    auto app = c.app();
    auto easing = c.req<studio::Easing>("easing");
    return [app, easing] {
      app->engine->set_easing(easing);
      return Answer::nothing();
    };
  });
  t.add("studio_display_fit", Runs::Sync, [](Call& c) -> Work {
    auto app = c.app();
    auto id = c.req<std::string>("studio");
    auto fit = c.req<studio::DisplayFit>("fit");
    return [app, id, fit] { return done(app->engine->set_display_fit(id, fit)); };
  });
  t.add("studio_placement", Runs::Sync, [](Call& c) -> Work {
    auto app = c.app();
    auto id = c.req<std::string>("studio");
    // An absent placement is not an error: the engine receives an empty optional. The look below
    // works the same way.
    auto placement = c.opt<studio::Placement>("placement");
    return [app, id, placement] { return done(app->engine->set_placement(id, placement)); };
  });
  t.add("studio_look", Runs::Sync, [](Call& c) -> Work {
    auto app = c.app();
    auto id = c.req<std::string>("studio");
    auto look = c.opt<studio::Look>("look");
    return [app, id, look] { return done(app->engine->set_look(id, look)); };
  });
  t.add("studio_camera_ai", Runs::Sync, [](Call& c) -> Work {
    auto app = c.app();
    auto id = c.req<std::string>("studio");
    auto camera = c.req<std::string>("camera");
    auto enabled = c.req<bool>("enabled");
    return [app, id, camera, enabled] {
      auto r = app->engine->set_camera_ai(id, camera, enabled);
      if (!r) return Answer::failure(router::err(r.error()));
      director_sync_enabled(*app);
      return Answer::nothing();
    };
  });
  t.add("thumb_hash", Runs::Sync, [](Call& c) -> Work {
    auto app = c.app();
    auto id = c.req<std::string>("studio");
    return [app, id] {
      if (!thumbs::valid_id(id)) return Answer::failure("bad studio id");
      auto bytes = read_file(studio_dir(*app, id) / "hash");
      // No hash file, or one that is not text, gives an empty answer rather than a failure.
      if (!bytes || !valid_utf8(*bytes)) return Answer::nothing();
      return Answer::json(std::string(bytes->begin(), bytes->end()));
    };
  });
  t.add("thumb_get", Runs::Sync, [](Call& c) -> Work {
    auto app = c.app();
    auto id = c.req<std::string>("studio");
    auto camera = c.req<std::string>("camera");
    return [app, id, camera] {
      if (!thumbs::valid_id(camera)) return Answer::failure("bad camera id");
      if (!thumbs::valid_id(id)) return Answer::failure("bad studio id");
      auto bytes = read_file(studio_dir(*app, id) / (camera + ".jpg"));
      // A picture that cannot be read is answered with zero bytes, as source_thumb does without a
      // frame.
      return Answer::bytes(bytes ? std::move(*bytes) : std::vector<std::uint8_t>{});
    };
  });
  t.add("thumb_save", Runs::Sync, [](Call& c) -> Work {
    auto app = c.app();
    const auto raw = c.raw_body();
    // Copied so that the closure owns the picture and does not depend on the call's body.
    std::vector<std::uint8_t> body(raw.begin(), raw.end());
    // The body is the picture itself, so the ids travel in headers.
    std::string studio_id = thumbs::header_text(c.header("studio"));
    std::string camera = thumbs::header_text(c.header("camera"));
    return [app, body = std::move(body), studio_id, camera] {
      if (!thumbs::looks_like_jpeg(body)) return Answer::failure("not a JPEG under 1 MB");
      if (!thumbs::valid_id(camera)) return Answer::failure("bad camera id");
      if (!thumbs::valid_id(studio_id)) return Answer::failure("bad studio id");
      auto dir = studio_dir(*app, studio_id);
      std::error_code ec;
      // Directories that already exist are not an error, so later pictures of the same studio pass
      // through here too.
      std::filesystem::create_directories(dir, ec);
      if (ec) return Answer::failure(ec.message());
      if (auto e = write_file(dir / (camera + ".jpg"), body)) return Answer::failure(*e);
      return Answer::nothing();
    };
  });
  t.add("thumb_commit", Runs::Sync, [](Call& c) -> Work {
    auto app = c.app();
    auto id = c.req<std::string>("studio");
    auto hash = c.req<std::string>("hash");
    return [app, id, hash] {
      if (!thumbs::valid_hash(hash)) return Answer::failure("bad hash");
      if (!thumbs::valid_id(id)) return Answer::failure("bad studio id");
      auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(hash.data()), hash.size());
      // Creates the file but not its directory: a commit for a studio whose directory does not
      // exist fails with the system's text.
      if (auto e = write_file(studio_dir(*app, id) / "hash", bytes)) return Answer::failure(*e);
      return Answer::nothing();
    };
  });
}

}  // namespace brindlecast_lib::commands
