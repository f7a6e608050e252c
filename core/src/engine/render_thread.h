#pragma once
// The render thread of one virtual camera: it composes the camera's composition from the
// sources' latest frames into a canvas of the camera's size, pushes the canvas to the backend at
// the camera's rate while the output is active, sends previews while they are wanted, and keeps
// the camera's counters. It sleeps while neither output nor preview is wanted, and never takes
// the engine mutex.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "backend/backend.h"
#include "base/clock.h"
#include "base/thread.h"
#include "compositor/compositor.h"
#include "config/camera.h"
#include "error/camera_error.h"
#include "frame/frame_slot.h"
#include "util/result.h"

namespace brindlecast_core::engine {

// Counters of one camera; only its render thread writes them.
struct CameraStats {
  std::atomic<std::uint64_t> frames_out{0};    // pushes made, failed ones included
  std::atomic<std::uint64_t> dropped{0};       // frame slots missed because the thread ran late
  std::atomic<std::uint64_t> push_errors{0};   // pushes the backend refused
  std::atomic<std::uint64_t> last_pass_us{0};  // duration of the last iteration
  std::atomic<std::uint64_t> out_fps_x100{0};  // pushed frames per second x 100

  // The five values, each read on its own.
  struct Values {
    std::uint64_t frames_out = 0;
    std::uint64_t dropped = 0;
    std::uint64_t push_errors = 0;
    std::uint64_t last_pass_us = 0;
    std::uint64_t out_fps_x100 = 0;
    bool operator==(const Values&) const = default;
  };
  Values load() const;
};

// Receives a camera's preview images: camera id, width, height and RGBA bytes (width * height * 4,
// rows top to bottom), which the sink may keep. Called from render threads, possibly from
// several at once, with the preview sink cell's read lock held.
using PreviewSink = std::function<void(std::string_view camera_id, std::uint32_t width,
                                       std::uint32_t height, std::vector<std::uint8_t> rgba)>;

struct PreviewSinkCell {
  mutable std::shared_mutex mu;
  std::optional<PreviewSink> sink;
};

// A camera's live composition; `version` starts at 1 and grows by 1 with every change.
struct CompositionCell {
  mutable std::shared_mutex mu;
  std::uint64_t version = 1;
  config::Composition composition;
};

// Hashing that lets the registry be searched by string_view.
struct IdHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s);
  }
};

// The latest-frame cell of every registered source, by source id.
struct SlotRegistry {
  mutable std::shared_mutex mu;
  std::unordered_map<std::string, std::shared_ptr<frame::FrameSlot>, IdHash, std::equal_to<>> slots;

  // The cell registered under `id`, or null; takes the read lock.
  std::shared_ptr<frame::FrameSlot> find(std::string_view id) const;
};

// Starts a thread named `name` (at most 15 bytes) running `body`; the OS's reason when it cannot.
using ThreadStarter =
    std::function<Result<std::thread>(const std::string& name, std::function<void()> body)>;
// The default starter.
using brindlecast_base::start_named_thread;

// "ruru-" followed by the camera id, cut to at most 15 bytes without splitting a UTF-8 sequence.
std::string render_thread_name(std::string_view camera_id);

// Draws a composition into a canvas (compositor::render unless a test puts another in place).
using ComposeFn = std::function<void(const config::Composition& composition,
                                     std::span<std::uint8_t> canvas, std::uint32_t width,
                                     std::uint32_t height, const compositor::FrameLookup& lookup)>;

// Everything a render thread works with.
struct RenderJob {
  std::string camera_id;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  std::shared_ptr<std::atomic<bool>> active;
  std::shared_ptr<std::atomic<bool>> preview;
  std::shared_ptr<CompositionCell> composition;
  std::shared_ptr<SlotRegistry> slots;
  std::shared_ptr<backend::VirtualCameraBackend> backend;
  std::shared_ptr<CameraStats> stats;
  std::shared_ptr<PreviewSinkCell> preview_sink;
  std::shared_ptr<const brindlecast_base::Clock> clock;
  ComposeFn compose;
};

// A running render thread. Releasing it sets its stop flag, wakes it and waits for it to end.
class RenderThread {
 public:
  // Starts the thread "ruru-{id}" with a fresh stop flag; Io "spawn render thread: {reason}"
  // when no thread can be started.
  static error::CameraResult<std::unique_ptr<RenderThread>> spawn(RenderJob job,
                                                                  const ThreadStarter& starter);

  ~RenderThread();
  RenderThread(const RenderThread&) = delete;
  RenderThread& operator=(const RenderThread&) = delete;

 private:
  RenderThread(std::shared_ptr<std::atomic<bool>> stop,
               std::shared_ptr<const brindlecast_base::Clock> clock)
      : stop_(std::move(stop)), clock_(std::move(clock)) {}

  std::shared_ptr<std::atomic<bool>> stop_;
  std::shared_ptr<const brindlecast_base::Clock> clock_;
  std::thread thread_;
};

// The thread's body; ends when `stop` is set.
void run_render_loop(const RenderJob& job, const std::atomic<bool>& stop);

}  // namespace brindlecast_core::engine
