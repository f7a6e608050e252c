// A Clock that moves only when the test moves it. Safe to read and move from any thread.
// Sleepers block until the test moves time past their deadline (or a wake() finds their check
// true); the test can wait until a thread sleeps towards a given deadline, which makes every
// step of a paced loop deterministic.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <set>

#include "base/clock.h"

namespace brindlecast_base::testing {

class ManualClock : public Clock {
 public:
  // A generous guard against a test hanging forever in the waits below; no test relies on it
  // running out.
  static constexpr std::chrono::seconds kGuard{20};

  // Starts at `start` (by default the clock's epoch).
  explicit ManualClock(time_point start = time_point{});

  time_point now() const override;
  void sleep_until(time_point deadline, const std::function<bool()>& wake_early) const override;
  void wake() const override;

  void advance(duration d);
  // Moves to `t` (backwards too).
  void set(time_point t);
  // Moves to `t` unless the clock is already past it.
  void advance_to(time_point t);

  // Waits until some thread sleeps towards exactly `deadline`; false when the guard ran out.
  bool wait_for_sleeper(time_point deadline) const;
  // Waits until a sleep begun after the first `count` sleeps is going on; false when the guard
  // ran out.
  bool wait_for_sleep_after(std::size_t count) const;
  // Waits until `count` threads sleep at once; false when the guard ran out.
  bool wait_for_sleepers(std::size_t count) const;
  // The earliest deadline a thread sleeps towards now, waiting for one to sleep (max() when the
  // guard ran out).
  time_point next_sleeper() const;
  // Threads sleeping right now.
  std::size_t sleeping() const;
  // Sleeps begun since the clock was made.
  std::size_t sleeps() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  time_point now_;
  mutable std::multiset<time_point> sleepers_;
  mutable std::size_t sleeps_ = 0;
};

}  // namespace brindlecast_base::testing
