#include "engine/render_thread.h"

#include <algorithm>
#include <utility>

#include "base/thread.h"
#include "log/log.h"

namespace brindlecast_core::engine {
namespace {

constexpr std::string_view kTarget = "brindlecast_core::engine";

using namespace std::chrono_literals;

constexpr auto kIdleSleep = 40ms;
constexpr auto kPreviewEvery = 66ms;
constexpr auto kRenderAtLeastEvery = 1s;
constexpr auto kRateWindow = 1s;
constexpr std::uint32_t kMaxPreviewWidth = 1920;
constexpr std::uint64_t kWarnEveryPushErrors = 300;

// The frame taken from one layer's source for the current iteration.
struct Taken {
  const std::string* source_id;
  frame::SharedFrame frame;
};

}  // namespace

CameraStats::Values CameraStats::load() const {
  return {frames_out.load(std::memory_order_relaxed), dropped.load(std::memory_order_relaxed),
          push_errors.load(std::memory_order_relaxed), last_pass_us.load(std::memory_order_relaxed),
          out_fps_x100.load(std::memory_order_relaxed)};
}

std::shared_ptr<frame::FrameSlot> SlotRegistry::find(std::string_view id) const {
  std::shared_lock lock(mu);
  auto it = slots.find(id);
  return it == slots.end() ? nullptr : it->second;
}

std::string render_thread_name(std::string_view camera_id) {
  std::string name = "ruru-";
  name.append(camera_id);
  return brindlecast_base::cut_thread_name(name);
}

error::CameraResult<std::unique_ptr<RenderThread>> RenderThread::spawn(RenderJob job, const ThreadStarter& starter) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<RenderThread> handle(new RenderThread(stop, job.clock));
  const std::string name = render_thread_name(job.camera_id);
  auto started = starter(name, [job = std::move(job), stop] {
    // A failure ends this camera's thread, not the process.
    try {
      run_render_loop(job, *stop);
    } catch (const std::exception& e) {
      BC_ERROR(kTarget, "render thread failed", {"camera", job.camera_id}, {"error", std::string(e.what())});
    }
  });
  if (!started) return error::CameraError::io("spawn render thread: " + started.error());
  handle->thread_ = std::move(started).value();
  return handle;
}

RenderThread::~RenderThread() {
  stop_->store(true);
  clock_->wake();
  if (thread_.joinable()) thread_.join();
}

void run_render_loop(const RenderJob& job, const std::atomic<bool>& stop) {
  const brindlecast_base::Clock& clock = *job.clock;
  const std::uint32_t width = job.width;
  const std::uint32_t height = job.height;
  const std::size_t canvas_bytes = std::size_t{width} * height * 4;
  std::vector<std::uint8_t> canvas(canvas_bytes, 0);
  const auto interval = std::chrono::nanoseconds((2'000'000'000ull + job.fps) / (2ull * job.fps));

  const auto t0 = clock.now();
  auto last_render = t0;
  auto window_start = t0;
  std::uint64_t window_pushes = 0;
  auto deadline = t0;
  auto last_preview = t0 - kPreviewEvery;
  if (stop.load()) return;

  const std::uint32_t pw = std::min(width, kMaxPreviewWidth);
  const std::uint32_t ph = std::max<std::uint32_t>(
      static_cast<std::uint32_t>(std::uint64_t{pw} * height / width), 1);

  // The composition as of `version`, copied only when the version changes.
  config::Composition composition;
  std::uint64_t version = 0;
  bool have_copy = false;
  // What the last render was made from.
  bool rendered = false;
  std::uint64_t rendered_version = 0;
  std::vector<std::uint64_t> rendered_seqs;
  std::vector<std::uint64_t> seqs;
  std::vector<Taken> taken;

  const compositor::FrameLookup lookup = [&taken](std::string_view source_id) -> const frame::Frame* {
    for (const auto& t : taken) {
      if (*t.source_id == source_id) return t.frame.get();
    }
    return nullptr;
  };

  const auto idle_wake = [&] { return stop.load() || job.active->load() || job.preview->load(); };
  const auto stop_wake = [&] { return stop.load(); };

  for (;;) {
    // Idle while neither output nor preview is wanted; pacing starts afresh afterwards.
    if (!job.active->load() && !job.preview->load()) {
      while (!job.active->load() && !job.preview->load()) {
        clock.sleep_until(clock.now() + kIdleSleep, idle_wake);
        if (stop.load()) return;
      }
      deadline = clock.now();
    }
    const auto started = clock.now();

    // The composition, copied only when it changed.
    {
      std::shared_lock lock(job.composition->mu);
      if (!have_copy || job.composition->version != version) {
        version = job.composition->version;
        composition = job.composition->composition;
        have_copy = true;
      }
    }

    // The sources' newest frames and their change counters.
    taken.clear();
    seqs.clear();
    {
      std::shared_lock lock(job.slots->mu);
      for (const auto& layer : composition.layers) {
        auto it = job.slots->slots.find(layer.source_id);
        if (it == job.slots->slots.end()) continue;
        seqs.push_back(it->second->seq());
        if (auto f = it->second->latest()) taken.push_back({&layer.source_id, std::move(f)});
      }
    }

    // Render unless nothing can have changed (at least once a second all the same).
    auto now = clock.now();
    if (!(rendered && version == rendered_version && seqs == rendered_seqs &&
          now - last_render < kRenderAtLeastEvery)) {
      job.compose(composition, canvas, width, height, lookup);
      last_render = clock.now();
      rendered = true;
      rendered_version = version;
      rendered_seqs.swap(seqs);
    }
    taken.clear();  // the frames go back to their cells

    // Output: the canvas goes out at the camera's rate even when it was not redrawn.
    if (job.active->load()) {
      now = clock.now();
      const backend::OutputFrame out{canvas, static_cast<std::uint64_t>((now - t0).count()),
                                     width, height, width * 4};
      if (auto pushed = job.backend->push_frame(job.camera_id, out); !pushed) {
        const auto before = job.stats->push_errors.fetch_add(1, std::memory_order_relaxed);
        if (before % kWarnEveryPushErrors == 0) {
          BC_WARN(kTarget, "push_frame failed", {"camera", job.camera_id},
                  {"error", pushed.error().message()});
        }
      }
      job.stats->frames_out.fetch_add(1, std::memory_order_relaxed);
      ++window_pushes;
    }

    // Preview, at most one every 66 ms.
    if (job.preview->load()) {
      now = clock.now();
      if (now - last_preview >= kPreviewEvery) {
        std::shared_lock lock(job.preview_sink->mu);
        if (job.preview_sink->sink) {
          (*job.preview_sink->sink)(job.camera_id, pw, ph, compositor::preview_rgba(canvas, width, height, pw, ph));
        }
        last_preview = now;
      }
    }

    // Counters: this pass's duration and the output rate over windows of at least 1 s.
    now = clock.now();
    job.stats->last_pass_us.store(
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(now - started).count()),
        std::memory_order_relaxed);
    if (now - window_start >= kRateWindow) {
      const double secs = std::chrono::duration<double>(now - window_start).count();
      job.stats->out_fps_x100.store(static_cast<std::uint64_t>(static_cast<double>(window_pushes) / secs * 100.0),
                                    std::memory_order_relaxed);
      window_start = now;
      window_pushes = 0;
    }

    // Pacing: no catching up; a missed deadline counts the slots lost and starts afresh.
    const auto next = deadline + interval;
    now = clock.now();
    if (now < next) {
      clock.sleep_until(next, stop_wake);
      deadline = next;
    } else {
      job.stats->dropped.fetch_add(static_cast<std::uint64_t>((now - next) / interval) + 1,
                                   std::memory_order_relaxed);
      deadline = now;
    }

    if (stop.load()) return;
  }
}

}  // namespace brindlecast_core::engine
