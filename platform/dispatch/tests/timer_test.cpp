#include "dispatch/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "dispatch/semaphore.h"

namespace brindlecast_platform::dispatch {
namespace {

using namespace std::chrono_literals;

TEST(Timer, RepeatsFromItsDeadlineNeverEarly) {
  auto q = Queue::serial("timer");
  std::mutex m;
  std::vector<std::uint64_t> fires;
  Semaphore enough;
  const std::uint64_t interval = 5'000'000;
  auto t = Timer::create(q, [&] {
    std::lock_guard lk(m);
    fires.push_back(now_ns());
    if (fires.size() == 5) enough.signal();
  });
  const std::uint64_t deadline = now_ns() + 2'000'000;
  t->schedule(deadline, interval, 1'000'000);
  t->resume();
  ASSERT_TRUE(enough.wait_for(10s));
  t->cancel();
  std::lock_guard lk(m);
  ASSERT_GE(fires.size(), 5u);
  // Firing k comes at or after deadline + k periods (a missed period is skipped, so later is fine).
  for (std::size_t k = 0; k < fires.size(); ++k) EXPECT_GE(fires[k], deadline + k * interval) << k;
  EXPECT_EQ(t->interval_ns(), interval);
  EXPECT_EQ(t->leeway_ns(), 1'000'000u);
}

TEST(Timer, NothingFiresAfterCancelOrBeforeResume) {
  auto q = Queue::serial("timer-cancel");
  std::atomic<int> fires{0};
  auto t = Timer::create(q, [&] { ++fires; });
  t->schedule(now_ns(), 1'000'000, 0);
  // Not resumed: a marker placed well after several periods runs with no firing before it.
  Semaphore marker;
  q->after(20ms, [&] { marker.signal(); });
  ASSERT_TRUE(marker.wait_for(5s));
  EXPECT_EQ(fires.load(), 0);

  t->resume();
  while (fires.load() < 3) std::this_thread::yield();
  q->sync([&] { t->cancel(); });  // on the queue: no firing is running at this point
  const int at_cancel = fires.load();
  q->after(20ms, [&] { marker.signal(); });
  ASSERT_TRUE(marker.wait_for(5s));
  EXPECT_EQ(fires.load(), at_cancel);
  EXPECT_TRUE(t->cancelled());
}

TEST(Timer, OneShotFiresOnceAndRescheduleReplacesThePlan) {
  auto q = Queue::serial("timer-once");
  std::atomic<int> fires{0};
  Semaphore fired;
  auto t = Timer::create(q, [&] {
    ++fires;
    fired.signal();
  });
  t->schedule(now_ns() + 60'000'000'000ull, 0, 0);  // a minute away ...
  t->resume();
  t->schedule(now_ns(), 0, 0);  // ... replaced by "now"
  ASSERT_TRUE(fired.wait_for(5s));
  Semaphore marker;
  q->after(20ms, [&] { marker.signal(); });
  ASSERT_TRUE(marker.wait_for(5s));
  EXPECT_EQ(fires.load(), 1);
}

TEST(Timer, HandlerNeverOverlapsItselfOnAConcurrentQueue) {
  std::atomic<int> inside{0}, max_inside{0}, fires{0};
  Semaphore enough;
  auto t = Timer::create(global_queue(), [&] {
    const int now_inside = ++inside;
    int m = max_inside.load();
    while (now_inside > m && !max_inside.compare_exchange_weak(m, now_inside)) {
    }
    std::this_thread::sleep_for(3ms);  // longer than the period
    --inside;
    if (++fires == 5) enough.signal();
  });
  t->schedule(now_ns(), 1'000'000, 0);
  t->resume();
  ASSERT_TRUE(enough.wait_for(10s));
  t->cancel();
  EXPECT_EQ(max_inside.load(), 1);
}

}  // namespace
}  // namespace brindlecast_platform::dispatch
