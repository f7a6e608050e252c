/*
 * One mutex and one condition variable carry all signalling here: a change of time, a wake(), and
 * a thread entering or leaving a sleep notify the same variable. A sleeper records its deadline
 * under the mutex before it blocks. A test can therefore wait for that record first and move time
 * afterwards, and the sleeper cannot miss the step.
 */
#include "base/testing/manual_clock.h"

namespace brindlecast_base::testing {

ManualClock::ManualClock(time_point start) : now_(start) {}

ManualClock::time_point ManualClock::now() const {
  std::lock_guard lock(mu_);
  return now_;
}

void ManualClock::sleep_until(time_point deadline, const std::function<bool()>& wake_early) const {
  std::unique_lock lock(mu_);
  ++sleeps_;
  auto it = sleepers_.insert(deadline);
  cv_.notify_all();
  // `wake_early` runs with mu_ held, so it must not call back into this clock.
  cv_.wait(lock, [&] { return now_ >= deadline || wake_early(); });
  // Erasing by iterator removes just this sleep's entry; erasing by value would also drop other
  // threads that share the deadline.
  sleepers_.erase(it);
  cv_.notify_all();
}

void ManualClock::wake() const {
  { std::lock_guard lock(mu_); }
  cv_.notify_all();
}

void ManualClock::advance(duration d) {
  std::lock_guard lock(mu_);
  now_ += d;
  cv_.notify_all();
}

void ManualClock::set(time_point t) {
  std::lock_guard lock(mu_);
  now_ = t;
  cv_.notify_all();
}

void ManualClock::advance_to(time_point t) {
  std::lock_guard lock(mu_);
  if (t > now_) now_ = t;
  cv_.notify_all();
}

bool ManualClock::wait_for_sleeper(time_point deadline) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, kGuard, [&] { return sleepers_.count(deadline) > 0; });
}

bool ManualClock::wait_for_sleep_after(std::size_t count) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, kGuard, [&] { return sleeps_ > count && !sleepers_.empty(); });
}

bool ManualClock::wait_for_sleepers(std::size_t count) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, kGuard, [&] { return sleepers_.size() >= count; });
}

ManualClock::time_point ManualClock::next_sleeper() const {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, kGuard, [&] { return !sleepers_.empty(); });
  // Empty only after a timeout; otherwise the set's ordering puts the earliest deadline first.
  return sleepers_.empty() ? time_point::max() : *sleepers_.begin();
}

std::size_t ManualClock::sleeping() const {
  std::lock_guard lock(mu_);
  return sleepers_.size();
}

std::size_t ManualClock::sleeps() const {
  std::lock_guard lock(mu_);
  return sleeps_;
}

}  // namespace brindlecast_base::testing
