#include "dispatch/queue.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <queue>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/thread.h"

namespace brindlecast_platform::dispatch {

std::uint64_t now_ns() { return static_cast<std::uint64_t>(brindlecast_base::monotonic_ns()); }

std::uint64_t deadline_after(std::chrono::nanoseconds delay) {
  const std::uint64_t now = now_ns();
  if (delay.count() <= 0) return now;
  const auto d = static_cast<std::uint64_t>(delay.count());
  return d > UINT64_MAX - now ? UINT64_MAX : now + d;
}

namespace {

struct Timed {
  std::uint64_t due;
  std::uint64_t seq;
  Work work;
  bool operator>(const Timed& o) const { return due != o.due ? due > o.due : seq > o.seq; }
};

struct StopMarker {
  void operator()() const {}
};

thread_local const Queue::State* t_current = nullptr;

}  // namespace

struct Queue::State {
  std::string label;
  std::mutex m;
  std::condition_variable cv;
  std::deque<Work> ready;
  std::priority_queue<Timed, std::vector<Timed>, std::greater<>> timed;
  std::uint64_t seq = 0;
  bool closing = false;
  bool is_main = false;
  std::function<void()> wakeup;  // main queue only
  std::vector<std::thread> threads;

  // Moves delayed items that are due into the ready list, in deadline order. Caller holds m.
  void promote(std::uint64_t now) {
    while (!timed.empty() && timed.top().due <= now) {
      ready.push_back(std::move(const_cast<Timed&>(timed.top()).work));
      timed.pop();
    }
  }

  void push(Work w) {
    std::function<void()> wake;
    {
      std::lock_guard lk(m);
      ready.push_back(std::move(w));
      wake = wakeup;
    }
    cv.notify_one();
    if (wake) wake();
  }

  void push_after(std::uint64_t due, Work w) {
    std::function<void()> wake;
    {
      std::lock_guard lk(m);
      timed.push(Timed{due, seq++, std::move(w)});
      wake = wakeup;
    }
    // Every waiter recomputes its wait deadline; one of them picks the new item up.
    cv.notify_all();
    if (wake) wake();
  }

  // Runs one item; returns false when a stop marker was taken.
  static bool run_item(State* self, Work& w) {
    const State* prev = t_current;
    t_current = self;
    bool keep_going = true;
    if (w.target<StopMarker>() != nullptr) {
      keep_going = false;
    } else {
      w();
    }
    w = nullptr;  // release captures before the next item, on this thread
    t_current = prev;
    return keep_going;
  }

  // Worker loop of a serial or the global queue.
  static void work_loop(std::shared_ptr<State> self) {
    brindlecast_base::name_current_thread(self->label);
    std::unique_lock lk(self->m);
    for (;;) {
      self->promote(now_ns());
      if (!self->ready.empty()) {
        Work w = std::move(self->ready.front());
        self->ready.pop_front();
        lk.unlock();
        run_item(self.get(), w);
        lk.lock();
        continue;
      }
      if (self->closing) return;
      if (self->timed.empty()) {
        self->cv.wait(lk);
      } else {
        self->cv.wait_until(lk, to_time_point(self->timed.top().due));
      }
    }
  }
};

Queue::Queue(std::shared_ptr<State> state) : state_(std::move(state)) {}

std::shared_ptr<Queue> Queue::serial(std::string label) {
  auto st = std::make_shared<State>();
  st->label = std::move(label);
  st->threads.emplace_back(&State::work_loop, st);
  return std::shared_ptr<Queue>(new Queue(st));
}

Queue::~Queue() {
  if (state_->is_main || state_->threads.empty()) return;  // the shared queues live for ever
  {
    std::lock_guard lk(state_->m);
    state_->closing = true;
  }
  state_->cv.notify_all();
  for (auto& t : state_->threads) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();  // destroyed by its own work: the thread ends after the current item
    } else {
      t.join();
    }
  }
}

const std::string& Queue::label() const { return state_->label; }

void Queue::async(Work work) { state_->push(std::move(work)); }

void Queue::after(std::uint64_t deadline_ns, Work work) {
  state_->push_after(deadline_ns, std::move(work));
}

bool Queue::is_current() const { return t_current == state_.get(); }

void Queue::sync(Work work) {
  if (is_current())
    throw std::logic_error("dispatch: sync on the current queue of " + state_->label);
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  state_->push([&] {
    work();
    std::lock_guard lk(m);
    done = true;
    cv.notify_one();
  });
  std::unique_lock lk(m);
  cv.wait(lk, [&] { return done; });
}

namespace {

const std::shared_ptr<Queue::State>& main_state_ptr() {
  // Created once and never destroyed, so work may be queued during static destruction.
  static auto* st = [] {
    auto* s = new std::shared_ptr<Queue::State>(std::make_shared<Queue::State>());
    (*s)->label = "main";
    (*s)->is_main = true;
    return s;
  }();
  return *st;
}

Queue::State* main_state() { return main_state_ptr().get(); }

}  // namespace

std::shared_ptr<Queue> main_queue() {
  static auto* q = new std::shared_ptr<Queue>(new Queue(main_state_ptr()));
  return *q;
}

void run_main_queue() {
  Queue::State* st = main_state();
  std::unique_lock lk(st->m);
  for (;;) {
    st->promote(now_ns());
    if (!st->ready.empty()) {
      Work w = std::move(st->ready.front());
      st->ready.pop_front();
      lk.unlock();
      const bool keep_going = Queue::State::run_item(st, w);
      lk.lock();
      if (!keep_going) return;
      continue;
    }
    if (st->timed.empty()) {
      st->cv.wait(lk);
    } else {
      st->cv.wait_until(lk, to_time_point(st->timed.top().due));
    }
  }
}

void stop_main_queue() { main_state()->push(Work(StopMarker{})); }

std::uint64_t drain_main_queue() {
  Queue::State* st = main_state();
  std::unique_lock lk(st->m);
  st->promote(now_ns());
  // Run only what is due now: work added while draining waits for the next call.
  std::size_t n = st->ready.size();
  while (n-- > 0 && !st->ready.empty()) {
    Work w = std::move(st->ready.front());
    st->ready.pop_front();
    lk.unlock();
    Queue::State::run_item(st, w);  // a stop marker only ends run_main_queue()
    lk.lock();
  }
  return st->timed.empty() ? 0 : st->timed.top().due;
}

void set_main_queue_wakeup(std::function<void()> wakeup) {
  Queue::State* st = main_state();
  std::lock_guard lk(st->m);
  st->wakeup = std::move(wakeup);
}

std::shared_ptr<Queue> global_queue() {
  static auto* q = [] {
    auto st = std::make_shared<Queue::State>();
    st->label = "dispatch.global";
    const unsigned n = std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
    for (unsigned i = 0; i < n; ++i) {
      st->threads.emplace_back(&Queue::State::work_loop, st);
      st->threads.back().detach();
    }
    st->threads.clear();  // marks the queue as never closing
    return new std::shared_ptr<Queue>(new Queue(st));
  }();
  return *q;
}

}  // namespace brindlecast_platform::dispatch
