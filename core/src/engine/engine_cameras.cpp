// The engine's virtual cameras: creation with the limits, configuration changes, output start
// and stop, compositions, previews.

#include <algorithm>
#include <utility>

#include "engine/engine.h"
#include "log/log.h"

namespace brindlecast_core::engine {
namespace {

constexpr std::string_view kTarget = "brindlecast_core::engine";

using error::CameraError;

}  // namespace

// The pointer is to the heap object its unique_ptr owns, so growth of the vector does not move it.
// It may be used only while the engine mutex is held; after a release, look the camera up again by
// id, as start_camera does.
Engine::CameraEntry* Engine::find_camera(Inner& inner, std::string_view id) {
  auto it = std::find_if(inner.cameras.begin(), inner.cameras.end(),
                         [&](const auto& c) { return c->config.id == id; });
  return it == inner.cameras.end() ? nullptr : it->get();
}

const Engine::CameraEntry* Engine::find_camera(const Inner& inner, std::string_view id) {
  // Casting const away is sound here because the search changes nothing and the result goes back
  // out as const.
  return find_camera(const_cast<Inner&>(inner), id);
}

// The job copies id, size and rate, so a new configuration needs a new thread. The flags,
// composition and stats are shared cells, so changes to them reach a running thread. On failure
// entry.render is left untouched.
CameraResult<> Engine::spawn_runner(CameraEntry& entry) {
  RenderJob job;
  job.camera_id = entry.config.id;
  job.width = entry.config.width;
  job.height = entry.config.height;
  job.fps = entry.config.fps;
  job.active = entry.active;
  job.preview = entry.preview;
  job.composition = entry.composition;
  job.slots = slots_;
  job.backend = backend_;
  job.stats = entry.stats;
  job.preview_sink = preview_sink_;
  job.clock = clock_;
  job.compose = compose_;
  auto thread = RenderThread::spawn(std::move(job), start_thread_);
  if (!thread) return std::move(thread).error();
  entry.render = std::move(thread).value();
  return {};
}

// Both checks need no engine state and run before the lock. The entry joins the list only once the
// backend and the render thread both have it, so a failure at any step leaves the list as it was.
CameraResult<> Engine::create_camera_spec(const config::CameraSpec& spec) {
  if (auto checked = check_config(spec.config); !checked) return checked;
  if (auto checked = validate_comp(spec.composition.layers); !checked) return checked;

  std::lock_guard lock(mu_);
  if (find_camera(inner_, spec.config.id)) return CameraError::already_exists(spec.config.id);
  // Tested after the id, so with kMaxCameras cameras present a repeated id still answers
  // AlreadyExists, not the limit.
  if (inner_.cameras.size() >= kMaxCameras) {
    return CameraError::invalid("at most " + std::to_string(kMaxCameras) + " cameras");
  }
  if (auto created = backend_->create_camera(spec.config); !created)
    return std::move(created).error();

  auto entry = std::make_unique<CameraEntry>();
  entry->config = spec.config;
  entry->composition = std::make_shared<CompositionCell>();
  entry->composition->composition = spec.composition;
  entry->stats = std::make_shared<CameraStats>();
  entry->active = std::make_shared<std::atomic<bool>>(false);
  entry->preview = std::make_shared<std::atomic<bool>>(false);
  if (auto spawned = spawn_runner(*entry); !spawned) {
    // Without a render thread the camera is not kept, so the backend forgets it too.
    (void)backend_->remove_camera(spec.config.id);
    return spawned;
  }
  BC_INFO(kTarget, "camera created", {"camera", spec.config.id});
  inner_.cameras.push_back(std::move(entry));
  save(inner_);
  return {};
}

CameraResult<> Engine::update_camera(const config::VirtualCameraConfig& config) {
  if (auto checked = check_config(config); !checked) return checked;

  std::lock_guard lock(mu_);
  CameraEntry* entry = find_camera(inner_, config.id);
  if (!entry) return CameraError::not_found(config.id);

  // The chain stops at the first step that fails, and that step sets the result. Every branch
  // reaches the save below, also the one where nothing changed.
  CameraResult<> result;
  if (config == entry->config) {
    // nothing changes
  } else if (entry->active->load()) {
    result = CameraError::invalid("stop the camera before changing its settings");
  } else if (auto removed = backend_->remove_camera(config.id); !removed) {
    result = std::move(removed).error();
  } else if (auto created = backend_->create_camera(config); !created) {
    result = std::move(created).error();
    // The backend no longer knows the camera: give it back the configuration the engine keeps,
    // so that both sides still agree and a later start works.
    if (auto restored = backend_->create_camera(entry->config); !restored) {
      BC_WARN(kTarget, "could not re-create camera", {"camera", config.id},
              {"error", restored.error().message()});
    }
  } else {
    entry->starting = 0;  // a start under way was for the old configuration
    entry->config = config;
    // Joining under the engine mutex cannot deadlock, since render threads never take it. The
    // reset also leaves render null if the spawn below fails, which is what start_camera and
    // set_preview test before trying again.
    entry->render.reset();  // stops and joins the old thread
    result = spawn_runner(*entry);
  }
  save(inner_);
  return result;
}

// Runs in three steps: reserve the entry with a token under the mutex, start the output without
// it, then commit under it if the token still stands.
CameraResult<> Engine::start_camera(std::string_view id) {
  std::uint64_t token = 0;
  std::string camera_id;
  {
    std::lock_guard lock(mu_);
    CameraEntry* entry = find_camera(inner_, id);
    if (!entry) return CameraError::not_found(std::string(id));
    CameraResult<> result;
    if (!entry->active->load() && !entry->starting) {
      // A camera whose render thread could not be started gets another try first, so that it
      // is never live without frames.
      if (!entry->render) result = spawn_runner(*entry);
      if (result) {
        // The increment comes first, so the first token is 1 and 0 can mean "no start under way".
        // If this start holds 5 and stop_camera sets the field to 0, the commit below finds 0
        // instead of 5 and does not go live.
        token = entry->starting = ++inner_.last_token;
        camera_id = entry->config.id;
      } else {
        entry->last_error = result.error().message();
      }
    }
    // Still 0 when the camera is already live, when another start is under way, or when the thread
    // could not be spawned; only the last returns an error.
    if (!token) {
      save(inner_);
      return result;
    }
  }

  // The backend may wait for the device for seconds: the engine stays free meanwhile.
  CameraResult<> started = backend_->start_camera(camera_id);
  {
    std::lock_guard lock(mu_);
    // Searched again because the entry may have gone or changed while the mutex was free.
    CameraEntry* entry = find_camera(inner_, camera_id);
    if (entry && entry->starting == token) {
      entry->starting = 0;
      if (started) {
        // Stored before wake(), so a render thread woken by it finds the flag set.
        entry->active->store(true);
        entry->running = true;
        entry->last_error.reset();
        clock_->wake();
      } else {
        entry->last_error = started.error().message();
      }
      save(inner_);
      return started;
    }
  }
  // Stopped, changed or released while the device came up: that change wins.
  if (started) (void)backend_->stop_camera(camera_id);
  return CameraError::not_found(camera_id);
}

CameraResult<> Engine::stop_camera(std::string_view id) {
  std::lock_guard lock(mu_);
  CameraEntry* entry = find_camera(inner_, id);
  if (!entry) return CameraError::not_found(std::string(id));
  // Takes the token from a start under way, so its commit fails. The flags are cleared before the
  // backend call, so its error cannot leave the camera marked live. The render thread is kept for
  // previews and the next start.
  entry->starting = 0;
  entry->active->store(false);
  entry->running = false;
  CameraResult<> result = backend_->stop_camera(entry->config.id);
  save(inner_);
  return result;
}

CameraResult<> Engine::set_composition(std::string_view id, config::Composition composition) {
  if (auto checked = validate_comp(composition.layers); !checked) return checked;
  std::lock_guard lock(mu_);
  CameraEntry* entry = find_camera(inner_, id);
  if (!entry) return CameraError::not_found(std::string(id));
  {
    // Version and composition change under one exclusive lock, so a reader holding it shared gets
    // a matching pair. The version grows even if the new composition equals the old.
    std::unique_lock comp(entry->composition->mu);
    entry->composition->version += 1;
    entry->composition->composition = std::move(composition);
  }
  save(inner_);
  return {};
}

CameraResult<> Engine::set_preview(std::string_view id, bool on) {
  std::lock_guard lock(mu_);
  CameraEntry* entry = find_camera(inner_, id);
  if (!entry) return CameraError::not_found(std::string(id));
  CameraResult<> result;
  if (on && !entry->render) result = spawn_runner(*entry);
  // Stored even when the spawn failed: the thread of a later start shares this flag and picks up
  // the wish.
  entry->preview->store(on);
  clock_->wake();
  save(inner_);
  return result;
}

void Engine::set_preview_sink(PreviewSink sink) {
  // The engine mutex is not needed: every render job shares this one cell, so a new sink reaches
  // running threads without a respawn.
  std::unique_lock cell(preview_sink_->mu);
  preview_sink_->sink = std::move(sink);
}

// Callers hold the engine mutex, which keeps the plain fields steady; the composition has its own
// lock.
CameraState Engine::view(const CameraEntry& entry) {
  CameraState s;
  s.config = entry.config;
  s.running = entry.running;
  s.active = entry.active->load();
  s.preview = entry.preview->load();
  s.last_error = entry.last_error;
  {
    std::shared_lock comp(entry.composition->mu);
    s.version = entry.composition->version;
    s.composition = entry.composition->composition;
  }
  s.stats = entry.stats->load();
  return s;
}

std::optional<CameraState> Engine::camera_state(std::string_view id) const {
  std::lock_guard lock(mu_);
  const CameraEntry* entry = find_camera(inner_, id);
  if (!entry) return std::nullopt;
  return view(*entry);
}

std::vector<CameraState> Engine::camera_states() const {
  std::lock_guard lock(mu_);
  std::vector<CameraState> out;
  out.reserve(inner_.cameras.size());
  for (const auto& entry : inner_.cameras) out.push_back(view(*entry));
  return out;
}

}  // namespace brindlecast_core::engine
