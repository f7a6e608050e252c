#pragma once
// The engine's clock: monotonic time for the retry schedule and the render threads' pacing,
// with a sleep that the engine can cut short (a stopped or newly started camera does not wait
// out its sleep). Tests drive time through a clock of their own.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace brindlecast_core::engine {

class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;

  virtual TimePoint now() const = 0;
  // Blocks until now() reaches `deadline` or `wake_early()` holds; `wake_early` is checked at
  // the start and after every wake().
  virtual void sleep_until(TimePoint deadline, const std::function<bool()>& wake_early) = 0;
  // Makes every sleeper check its `wake_early` again. Callers change the state the check reads
  // (atomics) before they call it.
  virtual void wake() = 0;
};

// std::chrono::steady_clock with condition-variable sleeps.
class SteadyClock final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  void sleep_until(TimePoint deadline, const std::function<bool()>& wake_early) override;
  void wake() override;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
};

}  // namespace brindlecast_core::engine
