#include "engine/clock.h"

namespace brindlecast_core::engine {

void SteadyClock::sleep_until(TimePoint deadline, const std::function<bool()>& wake_early) {
  std::unique_lock lock(mu_);
  cv_.wait_until(lock, deadline, [&] { return wake_early(); });
}

void SteadyClock::wake() {
  // Taking the mutex orders the caller's state change before a sleeper's next check: a sleeper
  // either saw the change before it waited or is waiting and gets the notification.
  { std::lock_guard lock(mu_); }
  cv_.notify_all();
}

}  // namespace brindlecast_core::engine
