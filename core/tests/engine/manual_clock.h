#pragma once
// A clock that moves only when the test moves it. Sleepers block until the test advances time
// past their deadline (or the engine wakes them early); the test can wait until a thread is
// parked at a given deadline, which makes every render-thread step deterministic.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>

#include "engine/clock.h"

namespace brindlecast_core::engine::testing {

class ManualClock final : public Clock {
 public:
  // A generous guard against a test hanging forever; no test relies on it passing.
  static constexpr std::chrono::seconds kGuard{20};

  ManualClock() : now_(TimePoint{} + std::chrono::hours(1)) {}

  TimePoint now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }

  void sleep_until(TimePoint deadline, const std::function<bool()>& wake_early) override {
    std::unique_lock lock(mu_);
    ++sleeps_;
    auto it = sleepers_.insert(deadline);
    cv_.notify_all();
    cv_.wait(lock, [&] { return now_ >= deadline || wake_early(); });
    sleepers_.erase(it);
    cv_.notify_all();
  }

  void wake() override {
    { std::lock_guard lock(mu_); }
    cv_.notify_all();
  }

  void advance(Duration d) {
    std::lock_guard lock(mu_);
    now_ += d;
    cv_.notify_all();
  }
  void advance_to(TimePoint t) {
    std::lock_guard lock(mu_);
    if (t > now_) now_ = t;
    cv_.notify_all();
  }

  // Waits until some thread sleeps towards exactly `deadline`; false when the guard ran out.
  bool wait_for_sleeper(TimePoint deadline) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kGuard, [&] { return sleepers_.count(deadline) > 0; });
  }
  // Waits until a sleep begun after the first `count` sleeps is going on; false when the guard
  // ran out.
  bool wait_for_sleep_after(std::size_t count) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kGuard, [&] { return sleeps_ > count && !sleepers_.empty(); });
  }
  // Waits until `count` threads sleep at once; false when the guard ran out.
  bool wait_for_sleepers(std::size_t count) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kGuard, [&] { return sleepers_.size() >= count; });
  }
  // The earliest deadline a thread sleeps towards now, waiting for one to sleep.
  TimePoint next_sleeper() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kGuard, [&] { return !sleepers_.empty(); });
    return sleepers_.empty() ? TimePoint::max() : *sleepers_.begin();
  }
  // Threads sleeping right now.
  std::size_t sleeping() const {
    std::lock_guard lock(mu_);
    return sleepers_.size();
  }
  std::size_t sleeps() const {
    std::lock_guard lock(mu_);
    return sleeps_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  TimePoint now_;
  std::multiset<TimePoint> sleepers_;
  std::size_t sleeps_ = 0;
};

}  // namespace brindlecast_core::engine::testing
