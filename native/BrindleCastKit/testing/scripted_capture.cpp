// Scripted capture kinds: a serial dispatch queue per capture ticks frames into the gate.

#include "scripted_capture.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "dispatch/queue.h"

namespace brindlecast_kit::testing {

using brindlecast_platform::dispatch::Queue;
using namespace std::chrono_literals;

namespace {

// Counted from the end of one tick to the next, so the real period is this plus the time a
// delivery takes.
constexpr auto kTick = 1ms;
constexpr auto kWaitBound = 10s;

// Shared by the capture and its pending ticks, so it outlives whichever goes first. The queue is
// held weakly: a strong reference would form a cycle, with the queue owning a tick that owns the
// state that owns the queue.
struct State {
  Script script;
  std::shared_ptr<CallbackGate> gate;
  std::weak_ptr<Queue> queue;
  std::shared_ptr<std::atomic<std::uint64_t>> offered;
  std::atomic<bool> stopped{false};
  std::vector<std::uint8_t> pixels;  // touched on the queue only
  std::mutex mu;
  std::condition_variable cv;
  std::uint64_t ticks = 0;  // guarded by mu
};

// Delivers one frame and schedules itself again. With `frames` set to 3, ticks 0, 1 and 2 deliver
// and the fourth call returns without rescheduling, which ends the chain.
void tick(const std::shared_ptr<State>& s) {
  if (s->stopped.load()) return;
  {
    std::lock_guard lock(s->mu);
    if (s->script.frames && s->ticks >= *s->script.frames) return;
  }
  const auto& sc = s->script;
  const std::int64_t stride = std::int64_t{sc.width} * 4 + sc.padding;
  std::uint64_t n;
  {
    std::lock_guard lock(s->mu);
    n = s->ticks;
  }
  draw_frame(s->pixels, sc.width, sc.height, stride, n);
  PixelBuffer buffer;
  buffer.format = sc.format;
  buffer.width = sc.width;
  buffer.height = sc.height;
  buffer.bytes_per_row = stride;
  // Points into the state's own storage, which the next tick redraws, so the pixels hold this
  // frame only until then.
  buffer.base = s->pixels.data();
  s->gate->deliver(buffer, host_ns());
  // Raised after deliver has returned, so a wait_offered that succeeds knows those deliveries are
  // over, whether or not the gate let them through.
  s->offered->fetch_add(1);
  {
    std::lock_guard lock(s->mu);
    ++s->ticks;
  }
  s->cv.notify_all();
  // A stop may have come during the delivery; testing again avoids scheduling a needless tick.
  if (s->stopped.load()) return;
  if (auto q = s->queue.lock()) q->after(kTick, [s] { tick(s); });
}

class ScriptedCapture final : public Capture {
 public:
  ScriptedCapture(std::shared_ptr<State> state, std::shared_ptr<Queue> queue)
      : state_(std::move(state)), queue_(std::move(queue)) {}
  ~ScriptedCapture() override { stop(); }

  // The flag and the gate come first, so no new frame gets through; the empty sync then waits out
  // a tick already running. On the queue itself that wait would deadlock, so it is skipped. A
  // second call, as from the destructor, finds no queue and doesn't wait.
  void stop() override {
    state_->stopped.store(true);
    state_->gate->close();
    if (queue_ && !queue_->is_current()) queue_->sync([] {});
    queue_.reset();
  }
  bool control(std::string_view command, std::int64_t) override {
    const auto& h = state_->script.handled_commands;
    return std::find(h.begin(), h.end(), command) != h.end();
  }

 private:
  std::shared_ptr<State> state_;
  std::shared_ptr<Queue> queue_;
};

}  // namespace

// Needs a stride of at least width * 4. Values wrap at 256: frame 258 at x = 3, y = 1 gives the
// bytes 2, 3, 1, 255. Padding gets 0xEE, so a reader that ignores the stride picks up wrong
// pixels.
void draw_frame(std::vector<std::uint8_t>& pixels, std::uint32_t width, std::uint32_t height,
                std::int64_t bytes_per_row, std::uint64_t n) {
  pixels.resize(static_cast<std::size_t>(bytes_per_row) * height);
  for (std::uint32_t y = 0; y < height; ++y) {
    std::uint8_t* row = pixels.data() + static_cast<std::size_t>(bytes_per_row) * y;
    for (std::uint32_t x = 0; x < width; ++x) {
      row[x * 4 + 0] = static_cast<std::uint8_t>(n);
      row[x * 4 + 1] = static_cast<std::uint8_t>(x);
      row[x * 4 + 2] = static_cast<std::uint8_t>(y);
      row[x * 4 + 3] = 255;
    }
    for (std::int64_t p = std::int64_t{width} * 4; p < bytes_per_row; ++p) row[p] = 0xEE;
  }
}

ScriptedKinds::~ScriptedKinds() { end_leaked(); }

// Affects later builds only, since each capture works on its own copy of the script.
void ScriptedKinds::set_script(Script script) {
  std::lock_guard lock(mu_);
  script_ = std::move(script);
}

std::vector<Built> ScriptedKinds::built() const {
  std::lock_guard lock(mu_);
  return built_;
}

// The counter is shared by all captures built here, so `n` is a total and not a count per capture.
// Gives up with false after kWaitBound.
bool ScriptedKinds::wait_offered(std::uint64_t n) const {
  const auto until = std::chrono::steady_clock::now() + kWaitBound;
  while (offered_->load() < n) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

void ScriptedKinds::end_leaked() {
  std::vector<std::function<void()>> stops;
  {
    std::lock_guard lock(mu_);
    // Swapped out so that the stops, which wait for their queues, run without mu_ held; a second
    // call finds nothing left.
    stops.swap(leaked_);
  }
  for (auto& s : stops) s();
}

std::unique_ptr<Capture> ScriptedKinds::build(Built built, const char* queue_label,
                                              std::shared_ptr<CallbackGate> gate) const {
  auto state = std::make_shared<State>();
  {
    std::lock_guard lock(mu_);
    state->script = script_;
    // Recorded before any scripted failure, so built() also lists the starts that threw.
    built_.push_back(std::move(built));
  }
  state->gate = std::move(gate);
  state->offered = offered_;
  auto queue = Queue::serial(queue_label);
  state->queue = queue;
  auto capture = std::make_unique<ScriptedCapture>(state, queue);
  // Run synchronously ahead of the first tick, so the start reports reach the gate before any
  // frame and before this returns or throws.
  queue->sync([&] {
    for (const auto& text : state->script.start_status) state->gate->report(text);
  });
  queue->async([state] { tick(state); });
  if (!state->script.fail_with) return capture;

  {
    std::unique_lock lock(state->mu);
    // The result is ignored: the failure is thrown even if the ticks never come. A script with
    // `frames` at 2 and `frames_before_failure` at 3 waits the full 10 s first.
    state->cv.wait_for(lock, kWaitBound,
                       [&] { return state->ticks >= state->script.frames_before_failure; });
  }
  if (state->script.leak_on_failure) {
    // A faulty constructor: its queue keeps running after the failure.
    auto* leaked = capture.release();
    std::lock_guard lock(mu_);
    leaked_.push_back([leaked] { delete leaked; });
  }
  throw CaptureError(*state->script.fail_with);  // `capture` stops its queue on the way out
}

std::unique_ptr<Capture> ScriptedKinds::camera(const std::string& device_id, bool prompt,
                                               std::shared_ptr<CallbackGate> gate) const {
  return build({"webcam", device_id, "", "", 0, prompt}, kCameraQueue, std::move(gate));
}

// The rate is only recorded in Built; frames still tick at kTick, whatever `fps` asks for.
std::unique_ptr<Capture> ScriptedKinds::display(std::uint32_t display_id, int fps, bool prompt,
                                                std::shared_ptr<CallbackGate> gate) const {
  return build({"display", std::to_string(display_id), "", "", fps, prompt}, kScreenQueue,
               std::move(gate));
}

std::unique_ptr<Capture> ScriptedKinds::window(std::uint32_t window_id, const std::string& app,
                                               const std::string& title, int fps, bool prompt,
                                               std::shared_ptr<CallbackGate> gate) const {
  return build({"window", std::to_string(window_id), app, title, fps, prompt}, kScreenQueue,
               std::move(gate));
}

std::unique_ptr<Capture> ScriptedKinds::file(const std::string& path,
                                             std::shared_ptr<CallbackGate> gate) const {
  return build({"file", path, "", "", 0, false}, kFileThread, std::move(gate));
}

}  // namespace brindlecast_kit::testing
