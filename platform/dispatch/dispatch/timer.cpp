/*
 * Builds a repeating timer out of one-shot delayed queue items: a firing runs the handler, then
 * works out the next deadline and queues another item. schedule and resume may come in either
 * order, and the first item is queued once both have happened. A queued item can't be withdrawn,
 * so it carries the generation it was armed with and does nothing if that has changed.
 */
#include "dispatch/timer.h"

#include <mutex>

namespace brindlecast_platform::dispatch {

struct Timer::State : std::enable_shared_from_this<Timer::State> {
  std::shared_ptr<Queue> queue;
  Work handler;
  mutable std::mutex m;
  std::uint64_t deadline = 0;
  std::uint64_t interval = 0;
  std::uint64_t leeway = 0;
  std::uint64_t generation = 0;  // bumped by schedule and cancel; stale firings compare it
  bool scheduled = false;
  bool running = false;
  bool cancelled = false;

  // Caller holds m.
  void arm() {
    const std::uint64_t gen = generation;
    // The item owns the State, so it stays valid when the Timer is destroyed first.
    queue->after(deadline, [self = shared_from_this(), gen] { self->fire(gen); });
  }

  void fire(std::uint64_t gen) {
    Work h;
    {
      std::lock_guard lk(m);
      if (cancelled || gen != generation) return;
      h = handler;
    }
    // Runs without m, so the handler may call schedule or cancel on its own timer; the check below
    // then drops the old plan.
    h();
    std::lock_guard lk(m);
    if (cancelled || gen != generation) return;
    if (interval == 0) {
      scheduled = false;
      return;
    }
    const std::uint64_t now = now_ns();
    std::uint64_t next = deadline + interval;
    // With deadline 100, interval 10 and now 135, next goes from 110 to 110 + 20 + 10 = 140, still
    // on the original grid.
    if (next <= now) next += (now - next) / interval * interval + interval;  // skip missed periods
    deadline = next;
    arm();
  }
};

Timer::Timer(std::shared_ptr<State> state) : state_(std::move(state)) {}

std::shared_ptr<Timer> Timer::create(std::shared_ptr<Queue> queue, Work handler) {
  auto st = std::make_shared<State>();
  st->queue = std::move(queue);
  st->handler = std::move(handler);
  return std::shared_ptr<Timer>(new Timer(st));
}

Timer::~Timer() { cancel(); }

void Timer::schedule(std::uint64_t deadline_ns, std::uint64_t interval_ns,
                     std::uint64_t leeway_ns) {
  std::lock_guard lk(state_->m);
  if (state_->cancelled) return;
  ++state_->generation;
  state_->deadline = deadline_ns;
  state_->interval = interval_ns;
  state_->leeway = leeway_ns;
  state_->scheduled = true;
  if (state_->running) state_->arm();
}

void Timer::resume() {
  std::lock_guard lk(state_->m);
  // A second resume must not arm again, or two items of one generation would both fire.
  if (state_->cancelled || state_->running) return;
  state_->running = true;
  if (state_->scheduled) state_->arm();
}

void Timer::cancel() {
  std::lock_guard lk(state_->m);
  state_->cancelled = true;
  ++state_->generation;
}

bool Timer::cancelled() const {
  std::lock_guard lk(state_->m);
  return state_->cancelled;
}

std::uint64_t Timer::interval_ns() const {
  std::lock_guard lk(state_->m);
  return state_->interval;
}

std::uint64_t Timer::leeway_ns() const {
  std::lock_guard lk(state_->m);
  return state_->leeway;
}

}  // namespace brindlecast_platform::dispatch
