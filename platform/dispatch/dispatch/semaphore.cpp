#include "dispatch/semaphore.h"

#include "dispatch/clock.h"

namespace brindlecast_platform::dispatch {

void Semaphore::signal() {
  // Notify under the lock: a waiter that wakes may destroy the semaphore as soon as it can lock.
  std::lock_guard lk(m_);
  ++value_;
  cv_.notify_one();
}

void Semaphore::wait() {
  std::unique_lock lk(m_);
  cv_.wait(lk, [&] { return value_ > 0; });
  --value_;
}

bool Semaphore::wait_until(std::uint64_t deadline_ns) {
  std::unique_lock lk(m_);
  if (!cv_.wait_until(lk, to_time_point(deadline_ns), [&] { return value_ > 0; })) return false;
  --value_;
  return true;
}

bool Semaphore::wait_for(std::chrono::nanoseconds timeout) {
  return wait_until(deadline_after(timeout));
}

}  // namespace brindlecast_platform::dispatch
