#pragma once
// A monotonic clock that can also sleep; the test-pattern generator paces itself with one, and
// tests hand in their own to drive time.

#include <chrono>
#include <memory>

namespace brindlecast_core::sources {

class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  virtual TimePoint now() = 0;
  // Blocks the calling thread for `d` (a no-op for d <= 0).
  virtual void sleep_for(std::chrono::nanoseconds d) = 0;

  // std::chrono::steady_clock and std::this_thread::sleep_for.
  static std::shared_ptr<Clock> steady();
};

}  // namespace brindlecast_core::sources
