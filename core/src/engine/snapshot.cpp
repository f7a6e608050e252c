// The engine's snapshot view and its JSON form.

#include "engine/snapshot.h"

#include "engine/engine.h"

namespace brindlecast_core::engine {

// Keys go out in the order of the add calls and are spelled as string literals, so renaming a
// struct field leaves the JSON unchanged, while editing a literal changes what the poller reads.
void json_write(json::ObjectWriter& w, const SourceInfo& info) {
  w.add("id", info.id)
      .add("name", info.name)
      .add("kind", info.kind)
      .add("status", info.status)
      .add("error", info.error)
      .add("input_fps", info.input_fps)
      .add("frames_in", info.frames_in)
      .add("age_ms", info.age_ms);
}

void json_write(json::ObjectWriter& w, const CameraInfo& info) {
  w.add("id", info.id)
      .add("name", info.name)
      .add("width", info.width)
      .add("height", info.height)
      .add("fps", info.fps)
      .add("composition", info.composition)
      .add("running", info.running)
      .add("output_active", info.output_active)
      .add("output_fps", info.output_fps)
      .add("frames_out", info.frames_out)
      .add("dropped_frames", info.dropped_frames)
      .add("push_errors", info.push_errors)
      .add("process_ms", info.process_ms)
      .add("backend", info.backend)
      .add("last_error", info.last_error);
}

void json_write(json::ObjectWriter& w, const Snapshot& snapshot) {
  w.add("roles", snapshot.roles).add("sources", snapshot.sources).add("cameras", snapshot.cameras);
}

std::string to_json(const Snapshot& snapshot) { return json::to_compact(snapshot); }

// The view is built from copies, so the caller can keep it and turn it into JSON after the mutex
// is released. The backend is asked for each camera's status with the mutex held, so a slow answer
// delays whoever waits for it.
Snapshot Engine::snapshot() const {
  // The engine mutex for the whole view; under it one status cell or one composition lock at a
  // time. The cells' counters and the camera statistics are atomics read one by one.
  std::lock_guard lock(mu_);
  Snapshot snap;
  snap.roles = inner_.roles;

  snap.sources.reserve(inner_.sources.size());
  for (const SourceEntry& entry : inner_.sources) {
    SourceInfo info;
    info.id = entry.spec.id;
    info.name = entry.spec.name;
    info.kind = entry.spec.kind;
    info.status = entry.status->get();
    info.error = entry.error;
    info.frames_in = entry.slot->frames();
    info.age_ms = entry.slot->age_ms();
    // The age is read once, so the test and the reported value agree. At exactly 2500 ms the rate
    // still shows; at 2501 ms, or with no frame yet, input_fps keeps its default of 0.
    if (info.age_ms && *info.age_ms <= kInputStaleMs) {
      info.input_fps = static_cast<double>(entry.slot->fps_x100()) / 100.0;
    }
    snap.sources.push_back(std::move(info));
  }

  snap.cameras.reserve(inner_.cameras.size());
  for (const auto& entry : inner_.cameras) {
    CameraInfo info;
    info.id = entry->config.id;
    info.name = entry->config.name;
    info.width = entry->config.width;
    info.height = entry->config.height;
    info.fps = entry->config.fps;
    {
      // The block ends the shared lock right after the copy, before the backend is called. Render
      // threads take this lock shared too, so copying here does not exclude them.
      std::shared_lock comp(entry->composition->mu);
      info.composition = entry->composition->composition;
    }
    info.running = entry->running;
    info.output_active = entry->active->load();
    const CameraStats::Values stats = entry->stats->load();
    // Hundredths become a plain rate: 2997 gives 29.97. An idling render thread closes no window,
    // so the last rate can remain while output_active is false.
    info.output_fps = static_cast<double>(stats.out_fps_x100) / 100.0;
    info.frames_out = stats.frames_out;
    info.dropped_frames = stats.dropped;
    info.push_errors = stats.push_errors;
    // Microseconds to milliseconds: 16667 gives 16.667.
    info.process_ms = static_cast<double>(stats.last_pass_us) / 1000.0;
    // A failed status call leaves only this field empty; the camera is still listed.
    if (auto status = backend_->status(entry->config.id)) info.backend = std::move(status).value();
    info.last_error = entry->last_error;
    snap.cameras.push_back(std::move(info));
  }
  return snap;
}

}  // namespace brindlecast_core::engine
