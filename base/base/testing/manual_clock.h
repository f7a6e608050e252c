// A Clock that moves only when the test moves it. Safe to read and move from any thread.
#pragma once

#include <chrono>
#include <mutex>

#include "base/clock.h"

namespace brindlecast_base::testing {

class ManualClock : public Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;

  // Starts at `start` (by default the clock's epoch).
  explicit ManualClock(time_point start = time_point{});

  time_point now() const override;
  void advance(duration d);
  void set(time_point t);

 private:
  mutable std::mutex mu_;
  time_point now_;
};

}  // namespace brindlecast_base::testing
