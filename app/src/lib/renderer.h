#pragma once
// The studio renderer window and its host: the options record, the renderer page's address,
// the renderer source with its ingest and watchdog, and the opening of the window. Openings are
// serialised by one process-wide lock; the lock order is that lock, then App.renderer, then the
// engine's own locks.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "ingest/ingest.h"
#include "json/json.h"
#include "shell/app.h"
#include "util/result.h"

namespace brindlecast_lib {

struct App;

// The renderer window's options, from the renderer_open argument and from VC_RENDERER.
struct RendererOpts {
  bool visible = false;
  std::optional<std::string> loop_mode;  // "raf" when absent
  std::optional<std::string> placement;  // "offscreen", "minimized", "hidden"
  bool no_nap = false;
  std::optional<std::string> path;  // "readpixels" when absent
  std::optional<std::uint32_t> bench_frames;
  std::optional<std::uint32_t> lose_after_s;
  std::optional<bool> probe;

  bool operator==(const RendererOpts&) const = default;
};
RendererOpts json_read(brindlecast_core::json::Tag<RendererOpts>,
                       brindlecast_core::json::ObjectReader& r);

namespace renderer {

// The renderer page's address for a default camera of width x height.
std::string url(const RendererOpts& opts, std::uint32_t width, std::uint32_t height);

// Whether the window is created shown: visible, or placed anywhere but "hidden".
bool shown(const RendererOpts& opts);

// The options the start-up thread reopens a live renderer with: hidden, off screen, timer loop,
// no app napping.
RendererOpts reopen_options();

// The timings of the host; tests shorten them.
struct Timings {
  int composition_retries = 150;  // after the first attempt, 100 ms apart
  std::chrono::milliseconds composition_wait{100};
  int close_checks = 100;  // 20 ms apart
  std::chrono::milliseconds close_wait{20};
};

// The renderer ingest, or null before the renderer window is first opened.
std::shared_ptr<brindlecast_core::ingest::Ingest> ingest_of(App& app);

// The renderer ingest, creating the renderer source, the ingest and the watchdog on first use.
brindlecast_core::Result<std::shared_ptr<brindlecast_core::ingest::Ingest>> ensure_source(
    App& app, const brindlecast_platform::shell::App& shell);

// Opens (or re-opens) the renderer window: the renderer composition on the camera "default",
// the activity flag, the old window destroyed, the new one created and placed.
brindlecast_core::Status open(App& app, const brindlecast_platform::shell::App& shell,
                              const RendererOpts& opts, const Timings& timings = {});

// The wall clock in microseconds since the Unix epoch (0 when it reads earlier).
std::uint64_t wall_clock_us();

// One line of "renderer-stats.log".
std::string stats_line(std::uint64_t wall_ms, const brindlecast_core::ingest::IngestStats& stats);

}  // namespace renderer
}  // namespace brindlecast_lib
