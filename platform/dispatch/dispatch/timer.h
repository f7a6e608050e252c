#pragma once
// A strict timer source on a queue: first firing at a deadline, then every interval, never early
// and never overlapping itself. Missed periods are skipped, not delivered in a burst.

#include <cstdint>
#include <memory>

#include "dispatch/queue.h"

namespace brindlecast_platform::dispatch {

class Timer {
 public:
  // The handler runs on `queue`. The timer does nothing until scheduled and resumed.
  static std::shared_ptr<Timer> create(std::shared_ptr<Queue> queue, Work handler);
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // First firing at `deadline_ns` (host clock), then every `interval_ns` counted from the previous
  // deadline (0: fire once). `leeway_ns` is how late a firing may be; this timer always fires as
  // soon as its deadline has passed, so any leeway is honoured. Rescheduling replaces the plan.
  void schedule(std::uint64_t deadline_ns, std::uint64_t interval_ns, std::uint64_t leeway_ns);
  void resume();
  // No firing starts after cancel() returns, except one whose handler is already running.
  void cancel();
  bool cancelled() const;

  std::uint64_t interval_ns() const;
  std::uint64_t leeway_ns() const;

  struct State;

 private:
  explicit Timer(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace brindlecast_platform::dispatch
