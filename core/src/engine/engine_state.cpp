// The engine's state file: the save after every change and the two phases of restore.

#include <exception>
#include <utility>
#include <vector>

#include "engine/engine.h"
#include "log/log.h"

namespace brindlecast_core::engine {
namespace {

constexpr std::string_view kTarget = "brindlecast_core::engine";

}  // namespace

config::PersistedState Engine::persisted(const Inner& inner) const {
  config::PersistedState state;
  state.schema_version = config::kSchemaVersion;
  state.roles = inner.roles;
  // The four settings read locks in the order keying, studio, director, performance, held
  // together while each camera's composition is read in turn; released in reverse order.
  std::shared_lock keying(keying_.mu);
  std::shared_lock studio(studio_.mu);
  std::shared_lock director(director_.mu);
  std::shared_lock perf(perf_.mu);
  state.keying = keying_.value;
  state.studio = studio_.value;
  state.director = director_.value;
  state.perf = perf_.value;
  state.sources.reserve(inner.sources.size());
  for (const SourceEntry& entry : inner.sources) state.sources.push_back(entry.spec);
  state.cameras.reserve(inner.cameras.size());
  for (const auto& entry : inner.cameras) {
    config::CameraSpec spec;
    spec.config = entry->config;
    {
      std::shared_lock comp(entry->composition->mu);
      spec.composition = entry->composition->composition;
    }
    spec.running = entry->running;
    state.cameras.push_back(std::move(spec));
  }
  return state;
}

void Engine::save(Inner& inner) {
  if (!state_path_ || inner.saves_held) return;
  error::CameraResult<> written;
  try {
    const std::string text = config::write_state(persisted(inner));
    written = replace_file(*state_path_, text);
  } catch (const std::exception& e) {
    // Building the text failed (out of memory): the file stays as it is.
    written = error::CameraError::io(e.what());
  }
  if (!written) BC_WARN(kTarget, "could not persist state", {"error", written.error().message()});
}

RestoredSettings Engine::restore_settings() {
  if (!state_path_) return {StateFileOutcome::NoFile, std::nullopt};
  const std::filesystem::path& path = *state_path_;

  auto read = read_whole_file(path);
  if (read && !read.value()) return {StateFileOutcome::NoFile, std::nullopt};

  std::optional<config::PersistedState> loaded;
  if (!read) {
    BC_WARN(kTarget, "could not read state file", {"error", read.error().message()});
  } else if (auto parsed = config::read_state(*read.value()); !parsed) {
    BC_WARN(kTarget, "ignoring corrupt state file", {"error", parsed.error()});
  } else {
    loaded = std::move(parsed).value();
  }

  if (!loaded) {
    // Keep the user's file for inspection and start as on a first run; the saves that follow
    // write a fresh file in its place.
    auto moved = move_aside(path);
    if (!moved) {
      BC_WARN(kTarget, "could not move state file aside", {"error", moved.error().message()});
      return {StateFileOutcome::Kept, std::nullopt};
    }
    BC_WARN(kTarget, "moved unreadable state file aside", {"path", moved.value().string()});
    return {StateFileOutcome::MovedAside, std::nullopt};
  }

  config::PersistedState& state = *loaded;
  // Files before version 2 kept no roles: give them out as adding the sources would have.
  if (state.schema_version < 2) {
    for (const config::SourceSpec& source : state.sources) state.roles.assign_free(source);
  }
  state.keying = sanitize_keying(state.keying);
  state.studio.sanitize(studios_);
  {
    std::unique_lock holder(keying_.mu);
    keying_.value = state.keying;
  }
  {
    std::unique_lock holder(studio_.mu);
    studio_.value = state.studio;
  }
  {
    std::unique_lock holder(director_.mu);
    director_.value = state.director;
  }
  {
    std::unique_lock holder(perf_.mu);
    perf_.value = state.perf;
  }
  return {StateFileOutcome::Restored, std::move(loaded)};
}

void Engine::restore_objects(std::optional<config::PersistedState> state) {
  if (!state) return;
  {
    std::lock_guard lock(mu_);
    inner_.saves_held = true;
  }
  // Saves are never held back for good, also when an operation below throws.
  struct Release {
    Engine* engine;
    ~Release() {
      std::lock_guard lock(engine->mu_);
      engine->inner_.saves_held = false;
    }
  } release{this};

  for (const config::CameraSpec& camera : state->cameras) {
    if (auto created = create_camera_spec(camera); !created) {
      BC_WARN(kTarget, "restore camera failed", {"camera", camera.config.id},
              {"error", created.error().message()});
      continue;
    }
    if (!camera.running) continue;
    if (auto started = start_camera(camera.config.id); !started) {
      BC_WARN(kTarget, "auto-start failed", {"camera", camera.config.id},
              {"error", started.error().message()});
    }
  }
  // Only a repeated id is refused; a capture that fails to start is handled by add_source.
  for (const config::SourceSpec& source : state->sources) (void)add_source(source);

  std::lock_guard lock(mu_);
  std::vector<config::SourceSpec> registered;
  registered.reserve(inner_.sources.size());
  for (const SourceEntry& entry : inner_.sources) registered.push_back(entry.spec);
  inner_.roles = state->roles;
  inner_.roles.prune(registered);
  inner_.saves_held = false;
  save(inner_);
}

void Engine::restore() {
  RestoredSettings settings = restore_settings();
  restore_objects(std::move(settings.state));
}

}  // namespace brindlecast_core::engine
