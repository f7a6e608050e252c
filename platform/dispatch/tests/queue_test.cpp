/*
 * Exercises the queues with real threads and the real clock: order, naming, sync, delays and
 * destruction of serial queues, the main queue run by the test's own thread, and parallel work on
 * the global queue. Results written on other threads are read after a sync, semaphore, join or
 * queue destruction has put the writes first. The main and global queues last for the whole
 * process, so an item one test leaves there is still queued for the next.
 */
#include "dispatch/queue.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "dispatch/semaphore.h"

namespace brindlecast_platform::dispatch {
namespace {

using namespace std::chrono_literals;

TEST(SerialQueue, RunsInOrderOnOneThreadNamedAfterTheLabel) {
  auto q = Queue::serial("ruru.source.default");
  std::vector<int> seen;
  std::thread::id worker;
  char name[32] = {};
  q->sync([&] {
    worker = std::this_thread::get_id();
    pthread_getname_np(pthread_self(), name, sizeof name);
  });
  std::atomic<bool> other_thread{false};
  for (int i = 0; i < 500; ++i) {
    q->async([&, i] {
      if (std::this_thread::get_id() != worker) other_thread = true;
      seen.push_back(i);
    });
  }
  // Queued behind the 500 items, so its return means they have all run and `seen` can be read
  // without a lock.
  q->sync([] {});
  // The label has 19 characters; the thread name keeps the first 15.
  EXPECT_STREQ(name, "ruru.source.def");
  EXPECT_NE(worker, std::this_thread::get_id());
  EXPECT_FALSE(other_thread);
  ASSERT_EQ(seen.size(), 500u);
  for (int i = 0; i < 500; ++i) EXPECT_EQ(seen[i], i);
}

TEST(SerialQueue, SyncFromItsOwnWorkIsRefused) {
  auto q = Queue::serial("self");
  bool threw = false;
  bool current_inside = false;
  q->sync([&] {
    current_inside = q->is_current();
    // The exception has to be caught inside the item: the worker loop has no handler, so one that
    // escaped would terminate the process.
    try {
      q->sync([] {});
    } catch (const std::logic_error&) {
      threw = true;
    }
  });
  EXPECT_TRUE(current_inside);
  EXPECT_FALSE(q->is_current());
  EXPECT_TRUE(threw);
}

TEST(SerialQueue, DelayedWorkRunsAtItsDeadlineInDeadlineOrder) {
  auto q = Queue::serial("delays");
  std::mutex m;
  std::vector<std::pair<int, std::uint64_t>> runs;
  Semaphore done;
  const std::uint64_t start = now_ns();
  // The item queued first is due last, 30 ms against 10 ms, so the expected order is 0, 2, 1.
  const std::uint64_t d1 = start + 30'000'000, d2 = start + 10'000'000;
  q->after(d1, [&] {
    std::lock_guard lk(m);
    runs.emplace_back(1, now_ns());
    done.signal();
  });
  q->after(d2, [&] {
    std::lock_guard lk(m);
    runs.emplace_back(2, now_ns());
  });
  q->async([&] {
    std::lock_guard lk(m);
    runs.emplace_back(0, now_ns());
  });
  ASSERT_TRUE(done.wait_for(5s));
  // The last item signals while it still holds m, so this lock waits until it has let go.
  std::lock_guard lk(m);
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0].first, 0);
  EXPECT_EQ(runs[1].first, 2);
  EXPECT_GE(runs[1].second, d2);
  EXPECT_EQ(runs[2].first, 1);
  EXPECT_GE(runs[2].second, d1);
}

TEST(SerialQueue, DestructionRunsQueuedWorkAndDropsUndueDelayedWork) {
  std::atomic<int> ran{0};
  std::atomic<bool> delayed_ran{false};
  {
    auto q = Queue::serial("drain");
    q->async([] { std::this_thread::sleep_for(20ms); });  // keeps the next items queued
    for (int i = 0; i < 10; ++i) q->async([&] { ++ran; });
    q->after(60s, [&] { delayed_ran = true; });
  }
  // Leaving the block joined the worker, which exits once the ready list is empty and doesn't wait
  // for the 60 s item.
  EXPECT_EQ(ran.load(), 10);
  EXPECT_FALSE(delayed_ran);
}

TEST(SerialQueue, MayBeReleasedByItsOwnWork) {
  auto q = Queue::serial("self-release");
  Semaphore done;
  auto* holder = new std::shared_ptr<Queue>(q);
  q->async([holder, &done] {
    delete holder;  // last reference goes away on the queue's own thread
    done.signal();
  });
  // If this reset comes before the item's delete, ~Queue runs on its own worker, which has to
  // detach because a thread can't join itself.
  q.reset();
  EXPECT_TRUE(done.wait_for(5s));
}

TEST(MainQueue, RunsOnTheThreadThatRunsTheLoopUntilStopped) {
  std::vector<int> order;
  std::thread::id ran_on;
  std::thread poster([&] {
    main_queue()->async([&] {
      ran_on = std::this_thread::get_id();
      order.push_back(1);
    });
    // Queued before item 2 but not due for 5 ms, so item 2 overtakes it. The stop marker it pushes
    // ends the loop after this item has returned.
    main_queue()->after(5ms, [&] {
      order.push_back(3);
      stop_main_queue();
    });
    main_queue()->async([&] { order.push_back(2); });
  });
  run_main_queue();
  poster.join();
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(MainQueue, SyncFromAnotherThreadWaitsForTheLoop) {
  bool ran_on_main = false;
  // sync needs a second thread here: the main queue has no worker, so the test thread must be free
  // to run the loop.
  std::thread t([&] {
    main_queue()->sync([&] { ran_on_main = main_queue()->is_current(); });
    stop_main_queue();
  });
  run_main_queue();
  t.join();
  EXPECT_TRUE(ran_on_main);
}

TEST(MainQueue, ForeignLoopIsWokenAndDrainsDueWork) {
  std::atomic<int> wakeups{0};
  set_main_queue_wakeup([&] { ++wakeups; });
  auto ran = std::make_shared<std::atomic<int>>(0);  // the delayed item outlives this test
  main_queue()->async([ran] { ++*ran; });
  const std::uint64_t later = now_ns() + 3'600'000'000'000ull;
  // Adds 100 so that running too early would show as 101 instead of 1.
  main_queue()->after(later, [ran] { *ran += 100; });
  // The hook refers to the local `wakeups`, so it is removed before the test ends. By now async
  // and after have called it once each.
  set_main_queue_wakeup({});
  EXPECT_EQ(wakeups.load(), 2);
  // The next delayed item is an hour away (or an earlier one of a repeated run of this test).
  const std::uint64_t next = drain_main_queue();
  // The floor is 50 minutes, which leaves ten minutes of slack for an item queued by an earlier
  // run.
  EXPECT_GT(next, now_ns() + 3'000'000'000'000ull);
  EXPECT_LE(next, later);
  EXPECT_EQ(ran->load(), 1);
  EXPECT_EQ(drain_main_queue(), next);  // nothing new is due
  EXPECT_EQ(ran->load(), 1);
}

TEST(GlobalQueue, RunsItemsInParallelAndDelayed) {
  // The global queue has at least two threads on any machine, so both items can meet here; with
  // one thread the first would block for good.
  std::latch both(2);
  Semaphore done;
  for (int i = 0; i < 2; ++i) {
    global_queue()->async([&] {
      both.arrive_and_wait();  // only returns when the two items run at the same time
      done.signal();
    });
  }
  EXPECT_TRUE(done.wait_for(5s));
  EXPECT_TRUE(done.wait_for(5s));
  const std::uint64_t due = now_ns() + 5'000'000;
  std::atomic<std::uint64_t> at{0};
  global_queue()->after(due, [&] {
    at = now_ns();
    done.signal();
  });
  ASSERT_TRUE(done.wait_for(5s));
  EXPECT_GE(at.load(), due);
}

}  // namespace
}  // namespace brindlecast_platform::dispatch
