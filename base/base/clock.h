// Monotonic time. Code that measures or schedules takes a `const Clock&` so that tests can drive
// time (base/testing/manual_clock.h); production passes system_clock().
#pragma once

#include <chrono>
#include <cstdint>

namespace brindlecast_base {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point now() const = 0;
};

// std::chrono::steady_clock. One instance for the whole process.
const Clock& system_clock();

// CLOCK_MONOTONIC in nanoseconds.
std::int64_t monotonic_ns();

}  // namespace brindlecast_base
