/*
 * Backs the clock interface with the standard steady clock and a plain thread sleep; all callers
 * share one instance, built on the first request and kept afterwards.
 */
#include "sources/clock.h"

#include <thread>

namespace brindlecast_core::sources {

namespace {

class SteadyClock final : public Clock {
 public:
  TimePoint now() override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::nanoseconds d) override {
    if (d > std::chrono::nanoseconds::zero()) std::this_thread::sleep_for(d);
  }
};

}  // namespace

std::shared_ptr<Clock> Clock::steady() {
  static const std::shared_ptr<Clock> clock = std::make_shared<SteadyClock>();
  return clock;
}

}  // namespace brindlecast_core::sources
