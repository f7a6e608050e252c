// Monotonic time. Code that measures, schedules or paces takes a Clock so that tests can drive
// time (base/testing/manual_clock.h); production passes system_clock().
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace brindlecast_base {

class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;

  virtual time_point now() const = 0;
  // Blocks until now() reaches `deadline` or `wake_early()` holds; `wake_early` is checked at
  // the start and after every wake().
  virtual void sleep_until(time_point deadline, const std::function<bool()>& wake_early) const = 0;
  // Makes every sleeper check its `wake_early` again. Callers change the state the check reads
  // (atomics) before they call it.
  virtual void wake() const = 0;
};

// std::chrono::steady_clock with condition-variable sleeps. One instance for the whole process.
const Clock& system_clock();
// The same instance for holders that keep their clock in a shared_ptr (never deleted).
const std::shared_ptr<const Clock>& shared_system_clock();

// CLOCK_MONOTONIC in nanoseconds.
std::int64_t monotonic_ns();

}  // namespace brindlecast_base
