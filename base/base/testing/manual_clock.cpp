#include "base/testing/manual_clock.h"

namespace brindlecast_base::testing {

ManualClock::ManualClock(time_point start) : now_(start) {}

ManualClock::time_point ManualClock::now() const {
  std::lock_guard lock(mu_);
  return now_;
}

void ManualClock::advance(duration d) {
  std::lock_guard lock(mu_);
  now_ += d;
}

void ManualClock::set(time_point t) {
  std::lock_guard lock(mu_);
  now_ = t;
}

}  // namespace brindlecast_base::testing
