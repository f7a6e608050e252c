#include "base/clock.h"

#include <time.h>

#include <condition_variable>
#include <mutex>

namespace brindlecast_base {
namespace {

class SteadyClock final : public Clock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }

  void sleep_until(time_point deadline, const std::function<bool()>& wake_early) const override {
    std::unique_lock lock(mu_);
    cv_.wait_until(lock, deadline, [&] { return wake_early(); });
  }

  void wake() const override {
    // Taking the mutex orders the caller's state change before a sleeper's next check: a
    // sleeper either saw the change before it waited or is waiting and gets the notification.
    { std::lock_guard lock(mu_); }
    cv_.notify_all();
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
};

}  // namespace

// Neither the clock nor its shared handle is ever destroyed: threads still running while the
// process exits (render, presenter and capture threads) may read the clock after static
// destructors have run.
const Clock& system_clock() {
  static const SteadyClock* const clock = new SteadyClock();
  return *clock;
}

const std::shared_ptr<const Clock>& shared_system_clock() {
  // Aliasing constructor with no owner: the shared_ptr never deletes the instance.
  static const std::shared_ptr<const Clock>* const shared =
      new std::shared_ptr<const Clock>(std::shared_ptr<const Clock>(), &system_clock());
  return *shared;
}

std::int64_t monotonic_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace brindlecast_base
