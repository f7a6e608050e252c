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

error::CameraResult<std::unique_ptr<RenderThread>> RenderThread::spawn(
    RenderJob job, const ThreadStarter& starter) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<RenderThread> handle(new RenderThread(stop, job.clock));
  const std::string name = render_thread_name(job.camera_id);
  auto started = starter(name, [job = std::move(job), stop] {
    // A failure ends this camera's thread, not the process.
    try {
      run_render_loop(job, *stop);
    } catch (const std::exception& e) {
      BC_ERROR(kTarget, "render thread failed", {"camera", job.camera_id},
               {"error", std::string(e.what())});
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

namespace {

// One camera's render loop, step by step: wait while nothing is wanted, take the sources' newest
// frames, render when something changed, push the canvas, send a preview, update the counters
// and pace to the camera's rate. Every step runs on the render thread only.
class RenderLoop {
 public:
  RenderLoop(const RenderJob& job, const std::atomic<bool>& stop)
      : job_(job),
        stop_(stop),
        clock_(*job.clock),
        width_(job.width),
        height_(job.height),
        canvas_(std::size_t{job.width} * job.height * 4, 0),
        interval_(std::chrono::nanoseconds((2'000'000'000ull + job.fps) / (2ull * job.fps))),
        t0_(clock_.now()),
        last_render_(t0_),
        window_start_(t0_),
        deadline_(t0_),
        last_preview_(t0_ - kPreviewEvery),
        preview_width_(std::min(width_, kMaxPreviewWidth)),
        preview_height_(std::max<std::uint32_t>(
            static_cast<std::uint32_t>(std::uint64_t{preview_width_} * height_ / width_), 1)) {}

  void run() {
    if (stop_.load()) return;
    for (;;) {
      if (!wait_until_wanted()) return;
      const auto started = clock_.now();
      copy_composition();
      take_frames();
      render_if_changed();
      push_output();
      send_preview();
      update_stats(started);
      pace();
      if (stop_.load()) return;
    }
  }

 private:
  using TimePoint = brindlecast_base::Clock::time_point;

  bool wanted() const { return job_.active->load() || job_.preview->load(); }

  // Idles while neither output nor preview is wanted; pacing starts afresh afterwards. False
  // when the loop is stopped meanwhile.
  bool wait_until_wanted() {
    if (wanted()) return true;
    const auto idle_wake = [this] { return stop_.load() || wanted(); };
    while (!wanted()) {
      clock_.sleep_until(clock_.now() + kIdleSleep, idle_wake);
      if (stop_.load()) return false;
    }
    deadline_ = clock_.now();
    return true;
  }

  // The composition, copied only when its version changed.
  void copy_composition() {
    std::shared_lock lock(job_.composition->mu);
    if (!have_copy_ || job_.composition->version != version_) {
      version_ = job_.composition->version;
      composition_ = job_.composition->composition;
      have_copy_ = true;
    }
  }

  // The sources' newest frames and their change counters.
  void take_frames() {
    taken_.clear();
    seqs_.clear();
    std::shared_lock lock(job_.slots->mu);
    for (const auto& layer : composition_.layers) {
      auto it = job_.slots->slots.find(layer.source_id);
      if (it == job_.slots->slots.end()) continue;
      seqs_.push_back(it->second->seq());
      if (auto f = it->second->latest()) taken_.push_back({&layer.source_id, std::move(f)});
    }
  }

  // Renders unless nothing can have changed (at least once a second all the same); the taken
  // frames go back to their cells afterwards.
  void render_if_changed() {
    const auto now = clock_.now();
    if (!(rendered_ && version_ == rendered_version_ && seqs_ == rendered_seqs_ &&
          now - last_render_ < kRenderAtLeastEvery)) {
      job_.compose(composition_, canvas_, width_, height_, lookup_);
      last_render_ = clock_.now();
      rendered_ = true;
      rendered_version_ = version_;
      rendered_seqs_.swap(seqs_);
    }
    taken_.clear();
  }

  // Output: the canvas goes out at the camera's rate even when it was not redrawn.
  void push_output() {
    if (!job_.active->load()) return;
    const auto now = clock_.now();
    const backend::OutputFrame out{canvas_, static_cast<std::uint64_t>((now - t0_).count()), width_,
                                   height_, width_ * 4};
    if (auto pushed = job_.backend->push_frame(job_.camera_id, out); !pushed) {
      const auto before = job_.stats->push_errors.fetch_add(1, std::memory_order_relaxed);
      if (before % kWarnEveryPushErrors == 0) {
        BC_WARN(kTarget, "push_frame failed", {"camera", job_.camera_id},
                {"error", pushed.error().message()});
      }
    }
    job_.stats->frames_out.fetch_add(1, std::memory_order_relaxed);
    ++window_pushes_;
  }

  // Preview, at most one every 66 ms.
  void send_preview() {
    if (!job_.preview->load()) return;
    const auto now = clock_.now();
    if (now - last_preview_ < kPreviewEvery) return;
    std::shared_lock lock(job_.preview_sink->mu);
    if (job_.preview_sink->sink) {
      (*job_.preview_sink->sink)(
          job_.camera_id, preview_width_, preview_height_,
          compositor::preview_rgba(canvas_, width_, height_, preview_width_, preview_height_));
    }
    last_preview_ = now;
  }

  // Counters: this pass's duration and the output rate over windows of at least 1 s.
  void update_stats(TimePoint started) {
    const auto now = clock_.now();
    job_.stats->last_pass_us.store(
        static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(now - started).count()),
        std::memory_order_relaxed);
    if (now - window_start_ >= kRateWindow) {
      const double secs = std::chrono::duration<double>(now - window_start_).count();
      job_.stats->out_fps_x100.store(
          static_cast<std::uint64_t>(static_cast<double>(window_pushes_) / secs * 100.0),
          std::memory_order_relaxed);
      window_start_ = now;
      window_pushes_ = 0;
    }
  }

  // Pacing: no catching up; a missed deadline counts the slots lost and starts afresh.
  void pace() {
    const auto next = deadline_ + interval_;
    const auto now = clock_.now();
    if (now < next) {
      clock_.sleep_until(next, [this] { return stop_.load(); });
      deadline_ = next;
    } else {
      job_.stats->dropped.fetch_add(static_cast<std::uint64_t>((now - next) / interval_) + 1,
                                    std::memory_order_relaxed);
      deadline_ = now;
    }
  }

  const RenderJob& job_;
  const std::atomic<bool>& stop_;
  const brindlecast_base::Clock& clock_;
  const std::uint32_t width_;
  const std::uint32_t height_;
  std::vector<std::uint8_t> canvas_;
  const std::chrono::nanoseconds interval_;

  const TimePoint t0_;
  TimePoint last_render_;
  TimePoint window_start_;
  std::uint64_t window_pushes_ = 0;
  TimePoint deadline_;
  TimePoint last_preview_;
  const std::uint32_t preview_width_;
  const std::uint32_t preview_height_;

  // The composition as of `version_`, copied only when the version changes.
  config::Composition composition_;
  std::uint64_t version_ = 0;
  bool have_copy_ = false;
  // What the last render was made from.
  bool rendered_ = false;
  std::uint64_t rendered_version_ = 0;
  std::vector<std::uint64_t> rendered_seqs_;
  std::vector<std::uint64_t> seqs_;
  std::vector<Taken> taken_;
  // The compositor's view of the taken frames.
  const compositor::FrameLookup lookup_ =
      [this](std::string_view source_id) -> const frame::Frame* {
    for (const auto& t : taken_) {
      if (*t.source_id == source_id) return t.frame.get();
    }
    return nullptr;
  };
};

}  // namespace

void run_render_loop(const RenderJob& job, const std::atomic<bool>& stop) {
  RenderLoop(job, stop).run();
}

}  // namespace brindlecast_core::engine
