/*
 * Covers the process-wide clock with short real sleeps and the manual clock with threads that the
 * test holds at known points. In the manual case the order matters: start a sleeper, wait until
 * the clock has recorded it, then move time or set the flag and call wake(). Joining the thread is
 * part of the check, since a sleeper that missed its signal would leave the test hanging.
 */
#include "base/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "base/testing/manual_clock.h"

namespace brindlecast_base {
namespace {

using namespace std::chrono_literals;

TEST(SystemClock, NeverGoesBackwards) {
  const Clock& clock = system_clock();
  EXPECT_EQ(&clock, &system_clock());
  auto before = clock.now();
  std::int64_t ns_before = monotonic_ns();
  for (int i = 0; i < 1000; ++i) {
    auto now = clock.now();
    std::int64_t ns = monotonic_ns();
    // Two reads may fall on the same tick, so equal values are accepted.
    ASSERT_GE(now, before);
    ASSERT_GE(ns, ns_before);
    before = now;
    ns_before = ns;
  }
  EXPECT_GT(ns_before, 0);
}

TEST(ManualClock, MovesOnlyWhenMoved) {
  testing::ManualClock clock;
  const Clock& as_clock = clock;
  EXPECT_EQ(as_clock.now(), std::chrono::steady_clock::time_point{});
  clock.advance(250ms);
  EXPECT_EQ(as_clock.now() - std::chrono::steady_clock::time_point{}, 250ms);
  const auto at = std::chrono::steady_clock::time_point{} + 10s;
  clock.set(at);
  EXPECT_EQ(clock.now(), at);

  testing::ManualClock started(at);
  EXPECT_EQ(started.now(), at);
}

TEST(ManualClock, AdvancesFromManyThreadsAddUp) {
  testing::ManualClock clock;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        clock.advance(1ms);
        (void)clock.now();
      }
    });
  }
  for (auto& t : threads) t.join();
  // 4 threads x 1000 steps x 1 ms; an update lost between threads would make the sum smaller.
  EXPECT_EQ(clock.now() - std::chrono::steady_clock::time_point{}, 4000ms);
}

TEST(SystemClock, SleepsToTheDeadlineOrUntilWokenWithItsCheckTrue) {
  const Clock& clock = system_clock();
  const auto deadline = clock.now() + 20ms;
  clock.sleep_until(deadline, [] { return false; });
  EXPECT_GE(clock.now(), deadline);

  std::atomic<bool> stop{false};
  std::thread sleeper([&] { clock.sleep_until(clock.now() + 1h, [&] { return stop.load(); }); });
  // Set before wake(): a sleeper that has not blocked yet sees it in its first check, and one
  // already waiting sees it when notified.
  stop = true;
  clock.wake();
  sleeper.join();  // would hang for an hour without the wake
  EXPECT_EQ(shared_system_clock().get(), &clock);
}

TEST(ManualClock, SleepersWakeWhenTimeReachesTheirDeadlineOrTheirCheckHolds) {
  const auto start = std::chrono::steady_clock::time_point{} + 1h;
  testing::ManualClock clock(start);
  std::thread timed([&] { clock.sleep_until(start + 5s, [] { return false; }); });
  ASSERT_TRUE(clock.wait_for_sleeper(start + 5s));
  EXPECT_EQ(clock.next_sleeper(), start + 5s);
  clock.advance(4s);
  // At start + 4s the sleeper is one second short of its deadline, so it must still be counted.
  EXPECT_EQ(clock.sleeping(), 1u);
  clock.advance_to(start + 5s);
  timed.join();
  // A sleeper removes its entry before sleep_until() returns, so none is left after the join.
  EXPECT_EQ(clock.sleeping(), 0u);

  std::atomic<bool> stop{false};
  std::thread woken([&] { clock.sleep_until(start + 1h, [&] { return stop.load(); }); });
  // The timed sleep was the first, so a count of 1 waits for the second thread's sleep.
  ASSERT_TRUE(clock.wait_for_sleep_after(1));
  stop = true;
  clock.wake();
  woken.join();
  // Counts sleeps begun, so it stays at 2 though both threads have finished.
  EXPECT_EQ(clock.sleeps(), 2u);
  clock.advance_to(start);  // never backwards
  EXPECT_EQ(clock.now(), start + 5s);
}

}  // namespace
}  // namespace brindlecast_base
