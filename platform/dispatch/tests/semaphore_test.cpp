#include "dispatch/semaphore.h"

#include <gtest/gtest.h>

#include <thread>

#include "dispatch/clock.h"

namespace brindlecast_platform::dispatch {
namespace {

using namespace std::chrono_literals;

TEST(Semaphore, DeadlinePassesWithoutSignalNeverEarly) {
  Semaphore s;
  const std::uint64_t deadline = now_ns() + 20'000'000;
  EXPECT_FALSE(s.wait_until(deadline));
  EXPECT_GE(now_ns(), deadline);
  EXPECT_FALSE(s.wait_until(0));  // a deadline in the past answers at once
}

TEST(Semaphore, CountsSignalsAcrossThreads) {
  Semaphore s(1);
  EXPECT_TRUE(s.wait_for(0ns));   // the initial value
  EXPECT_FALSE(s.wait_for(0ns));  // used up
  std::thread t([&] {
    s.signal();
    s.signal();
  });
  EXPECT_TRUE(s.wait_for(5s));
  s.wait();
  t.join();
  EXPECT_FALSE(s.wait_for(1ms));
}

}  // namespace
}  // namespace brindlecast_platform::dispatch
