#pragma once
// A clock for pacing tests: time moves only when the generator sleeps (by the slept amount) or
// when a test adds lag to a chosen reading. Every sleep is recorded; sleeps from a chosen count
// on block until the test lets them go, so the test can look at the cell while the generator
// stands still.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "base/clock.h"

namespace brindlecast_core::sources::testing {

class FakeClock final : public brindlecast_base::Clock {
 public:
  // Sleeps number `hold_at` and later ones block until release() (1 = the first sleep blocks).
  explicit FakeClock(std::size_t hold_at) : hold_at_(hold_at) {}

  time_point now() const override {
    std::lock_guard lock(mu_);
    auto it = lag_.find(now_calls_++);
    if (it != lag_.end()) t_ += it->second;
    return t_;
  }

  // The generator never asks to be woken early: only release() ends a held sleep.
  void sleep_until(time_point deadline, const std::function<bool()>&) const override {
    std::unique_lock lock(mu_);
    sleeps_.push_back(deadline - t_);
    t_ = deadline;
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_ || sleeps_.size() < hold_at_; });
  }

  void wake() const override {}

  // Reading number `call` of now() (0 = the first) comes `lag` later than the one before it.
  void add_lag(std::size_t call, std::chrono::nanoseconds lag) {
    std::lock_guard lock(mu_);
    lag_[call] += lag;
  }

  // Waits (at most 10 s, a failure guard) until `count` sleeps have begun.
  bool wait_for_sleeps(std::size_t count) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return sleeps_.size() >= count; });
  }

  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

  std::vector<std::chrono::nanoseconds> sleeps() const {
    std::lock_guard lock(mu_);
    return sleeps_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable time_point t_{};
  mutable std::size_t now_calls_ = 0;
  std::map<std::size_t, std::chrono::nanoseconds> lag_;
  mutable std::vector<std::chrono::nanoseconds> sleeps_;
  std::size_t hold_at_;
  bool released_ = false;
};

}  // namespace brindlecast_core::sources::testing
