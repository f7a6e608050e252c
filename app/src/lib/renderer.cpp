/*
 * Opens the studio renderer window and keeps a background thread beside it. open() holds
 * open_lock() throughout, gets the ingest from ensure_source(), points the default camera at the
 * renderer source, removes an old window and creates the new one with the address from url(). The
 * first successful ensure_source() also starts watchdog(), which ticks the page and logs
 * statistics until the ingest is released. The watchdog tries the same open_lock() before ending
 * the activity, so it cannot do so halfway through a replacement.
 */
#include "lib/renderer.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <thread>

#include "BrindleCastKit.h"
#include "base/fd.h"
#include "base/thread.h"
#include "lib/app_state.h"
#include "lib/identity.h"
#include "log/log.h"

namespace brindlecast_lib {

namespace core = brindlecast_core;
namespace json = brindlecast_core::json;
namespace sh = brindlecast_platform::shell;

// Only visible and no_nap are required. The page settings may stay empty here because url() fills
// in their defaults.
RendererOpts json_read(json::Tag<RendererOpts>, json::ObjectReader& r) {
  RendererOpts o;
  o.visible = r.req<bool>("visible");
  o.loop_mode = r.opt<std::string>("loop_mode");
  o.placement = r.opt<std::string>("placement");
  o.no_nap = r.req<bool>("no_nap");
  o.path = r.opt<std::string>("path");
  o.bench_frames = r.opt<std::uint32_t>("bench_frames");
  o.lose_after_s = r.opt<std::uint32_t>("lose_after_s");
  o.probe = r.opt<bool>("probe");
  return o;
}

namespace renderer {
namespace {

constexpr std::string_view kLabel = "renderer";
constexpr const char* kSourceId = "renderer";
constexpr const char* kCameraId = "default";
constexpr std::chrono::milliseconds kTickPeriod{33};
constexpr std::uint64_t kStallMs = 750;
// Counted in ticks, not time: 150 x 33 ms gives a line about every five seconds, a little later in
// practice because each tick's work adds to the sleep.
constexpr std::uint64_t kStatsEveryTicks = 150;
// The statistics file is moved aside to "renderer-stats.log.1" before it grows past this.
constexpr std::uintmax_t kStatsFileLimit = 1 << 20;

// Serialises openings for the whole process.
std::mutex& open_lock() {
  static std::mutex mu;
  return mu;
}

std::uint64_t wall_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock set before 1970 gives a negative count, which would wrap to a huge timestamp if cast
  // directly.
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

core::config::Composition renderer_composition() {
  core::config::Layer layer;
  layer.id = kSourceId;
  // Must be the id that ensure_source() registers with the engine; open() calls that function
  // before it applies this composition.
  layer.source_id = kSourceId;
  layer.rect = {0, 0, 1, 1};
  layer.crop = {0, 0, 1, 1};
  layer.fit = core::config::Fit::Stretch;
  layer.visible = true;
  layer.opacity = 1.0f;
  core::config::Composition c;
  c.background = {0, 0, 0};
  c.layers = {layer};
  return c;
}

void append_stats(const std::filesystem::path& file, const std::string& line) {
  std::error_code ec;
  // For a missing file file_size() sets ec and returns the largest value, so the sum wraps; ec is
  // therefore tested after the call, as the second operand. With 1,048,500 bytes on disk, a
  // 100-byte line exceeds 1,048,576 and the file is moved first.
  if (std::filesystem::file_size(file, ec) + line.size() > kStatsFileLimit && !ec) {
    // Replaces an earlier ".1" file, so at most one old file is kept. If the move fails, the line
    // still goes to the current file.
    std::filesystem::rename(file, std::filesystem::path(file) += ".1", ec);
  }
  // Opened afresh for each line, after the move, so the write goes to the new file and not to the
  // one just renamed.
  brindlecast_base::UniqueFd fd(
      ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (!fd) return;
  (void)!::write(fd.get(), line.data(), line.size());
}

// Clocks the page, falls back to a black frame after a stall, writes statistics and ends the
// no-nap activity once the renderer window has gone.
void watchdog(sh::App shell, std::filesystem::path stats_file,
              std::weak_ptr<core::ingest::Ingest> weak) {
  std::uint64_t ticks = 0;
  // Stays false until a tick has reached a window, so the activity is not ended while the first
  // window is still being created.
  bool window_seen = false;
  for (;;) {
    {
      // The strong reference lasts only for this block and is dropped before the sleep, so the
      // thread does not keep the ingest alive between ticks and ends once all owners have gone.
      auto ingest = weak.lock();
      if (!ingest) return;
      (void)ingest->check_stall(kStallMs);
      // The result doubles as the presence test: a tick that cannot be delivered counts as a
      // missing window.
      const bool window = shell.emit_to(kLabel, "renderer-tick", "null");
      if (window_seen && !window) {
        // An opening replaces the window: the old one is gone before the new one exists, so
        // the activity ends only once no opening is under way and the window is still gone.
        std::unique_lock opening(open_lock(), std::try_to_lock);
        // When an opening holds the lock, window_seen stays true and the next tick tries again.
        if (opening.owns_lock()) {
          // Asked again under the lock, since an opening may have finished between the failed tick
          // and this point.
          if (!shell.has_window(kLabel)) vc_activity(0);
          window_seen = false;
        }
      } else {
        window_seen = window;
      }
      if (++ticks % kStatsEveryTicks == 0)
        append_stats(stats_file, stats_line(wall_ms(), ingest->stats()));
    }
    std::this_thread::sleep_for(kTickPeriod);
  }
}

}  // namespace

// Empty options at 1280 x 720 give
// "renderer.html?w=1280&h=720&loop=raf&path=readpixels&bench=0&lose=0&probe=0".
std::string url(const RendererOpts& o, std::uint32_t width, std::uint32_t height) {
  return "renderer.html?w=" + std::to_string(width) + "&h=" + std::to_string(height) +
         "&loop=" + o.loop_mode.value_or("raf") + "&path=" + o.path.value_or("readpixels") +
         "&bench=" + std::to_string(o.bench_frames.value_or(0)) +
         "&lose=" + std::to_string(o.lose_after_s.value_or(0)) +
         "&probe=" + (o.probe.value_or(false) ? "1" : "0");
}

bool shown(const RendererOpts& o) {
  return o.visible || (o.placement && !o.placement->empty() && *o.placement != "hidden");
}

RendererOpts reopen_options() {
  RendererOpts o;
  o.visible = false;
  // This placement makes shown() true although visible is false, so the window is created shown
  // and open() then posts the stealth step for it.
  o.placement = "offscreen";
  o.loop_mode = "timer";
  o.no_nap = true;
  return o;
}

std::string stats_line(std::uint64_t wall_ms_value, const core::ingest::IngestStats& stats) {
  return "{\"ts_ms\":" + std::to_string(wall_ms_value) + ",\"stats\":" + json::to_compact(stats) +
         "}\n";
}

std::shared_ptr<core::ingest::Ingest> ingest_of(App& app) {
  std::lock_guard lock(app.renderer.mu);
  return app.renderer.value.value_or(nullptr);
}

core::Result<std::shared_ptr<core::ingest::Ingest>> ensure_source(App& app, const sh::App& shell) {
  // Held to the end, so two simultaneous first calls cannot create two ingests and two watchdogs.
  std::lock_guard lock(app.renderer.mu);
  if (app.renderer.value) return *app.renderer.value;
  auto& engine = *app.engine;
  if (!engine.source_slot(kSourceId)) {
    auto added = engine.add_source({kSourceId, "Renderer", core::config::SourceKind::Renderer{}});
    if (!added) return core::Err(added.error().message());
  }
  auto slot = engine.source_slot(kSourceId);
  if (!slot) return core::Err(std::string("renderer slot missing"));
  auto status = engine.source_status(kSourceId);
  // The engine may have no status for the source; a fresh one then takes its place.
  auto ingest = core::ingest::Ingest::create(
      slot, status ? status : std::make_shared<core::sources::SourceStatus>());
  // Set only after the steps that can return an error, so a failed call leaves it empty and a
  // later call starts over. This is the lasting owner; the thread gets a weak reference.
  app.renderer.value = ingest;
  auto started = brindlecast_base::start_named_thread(
      "renderer-tick", [shell, file = app.data_dir / "renderer-stats.log",
                        weak = std::weak_ptr(ingest)] { watchdog(shell, file, weak); });
  if (!started) {
    BC_ERROR(kLogTarget, "failed to spawn thread");
    std::abort();
  }
  started->detach();
  return ingest;
}

core::Status open(App& app, const sh::App& shell, const RendererOpts& opts,
                  const Timings& timings) {
  std::lock_guard lock(open_lock());
  if (auto ingest = ensure_source(app, shell); !ingest) return core::Err(ingest.error());

  // The default camera shows the renderer; it may not exist yet right after start.
  for (int attempt = 0;; ++attempt) {
    auto set = app.engine->set_composition(kCameraId, renderer_composition());
    if (set) break;
    // Only a camera that is not found is worth waiting for; other errors end the opening at once.
    // The default timings allow 151 attempts with 150 waits of 100 ms, about 15 seconds.
    if (set.error().kind() != core::error::ErrorKind::NotFound ||
        attempt >= timings.composition_retries) {
      return core::Err(set.error().message());
    }
    std::this_thread::sleep_for(timings.composition_wait);
  }

  // Set before the old window goes; the watchdog cannot undo it meanwhile because open_lock() is
  // held.
  vc_activity(opts.no_nap ? 1 : 0);

  if (shell.has_window(kLabel)) {
    (void)shell.destroy_window(kLabel);
    // The old label may linger after the destroy call. The wait is bounded, by default 100 x 20 ms
    // or two seconds, and the opening then continues either way.
    for (int i = 0; i < timings.close_checks && shell.has_window(kLabel); ++i)
      std::this_thread::sleep_for(timings.close_wait);
  }

  // Used when the snapshot has no default camera. This size goes into the page address and is
  // independent of the window's own 640 x 360.
  std::uint32_t width = 1280, height = 720;
  for (const auto& camera : app.engine->snapshot().cameras) {
    if (camera.id == kCameraId) {
      width = camera.width;
      height = camera.height;
    }
  }
  sh::WindowOptions window;
  window.label = std::string(kLabel);
  window.page = url(opts, width, height);
  window.title = "Renderer (spike)";
  window.width = 640;
  window.height = 360;
  window.visible = shown(opts);
  if (auto made = shell.create_window(window); !made) {
    BC_WARN(kLogTarget, "renderer window failed: " + made.error());
    return core::Err(made.error());
  }

  if (opts.placement == "offscreen") {
    // The stealth work happens on the main thread, where the window lives.
    shell.post([shell] {
      // Looked up when the task runs, as the window may have gone since it was posted.
      if (void* gtk = shell.gtk_window(kLabel)) vc_stealth_window(gtk);
    });
  } else if (opts.placement == "minimized") {
    (void)shell.minimize_window(kLabel);
  }
  BC_INFO(kLogTarget, "renderer window opened", {"visible", opts.visible}, {"no_nap", opts.no_nap});
  return core::ok();
}

std::uint64_t wall_clock_us() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(since).count();
  return us > 0 ? static_cast<std::uint64_t>(us) : 0;
}

}  // namespace renderer
}  // namespace brindlecast_lib
