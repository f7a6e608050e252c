/*
 * Exercises a pool that shares numbered bands between its worker threads and the calling thread. A
 * job takes the band index, and run blocks until the bands it was given have ended. Several tests
 * depend on that: they read plain, unlocked results straight after run returns.
 */
#include "compositor/band_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace brindlecast_core::compositor {
namespace {

TEST(BandPool, RunsEveryBandOnceAndWaitsForAll) {
  BandPool pool(3);
  EXPECT_EQ(pool.workers(), 3u);
  // The counts lie below, at and above the four threads available, three workers plus the caller,
  // and include zero, where run must simply return.
  for (std::size_t count : {0u, 1u, 2u, 4u, 9u}) {
    std::vector<std::atomic<int>> hits(count);
    pool.run(count, [&](std::size_t i) { hits[i].fetch_add(1); });
    for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(hits[i].load(), 1) << count << " band " << i;
  }
}

TEST(BandPool, DrawsOnSeveralThreads) {
  // Four bands that each wait until all four have started can only finish when they run at once.
  BandPool pool(3);
  std::atomic<int> started{0};
  std::mutex mu;
  std::set<std::thread::id> threads;
  pool.run(4, [&](std::size_t) {
    {
      // The lock must end before the wait below: a band that spun while holding it would keep the
      // others from counting themselves as started.
      std::lock_guard lock(mu);
      threads.insert(std::this_thread::get_id());
    }
    started.fetch_add(1);
    while (started.load() < 4) std::this_thread::yield();
  });
  EXPECT_EQ(threads.size(), 4u);
  EXPECT_TRUE(threads.count(std::this_thread::get_id()));
}

TEST(BandPool, ServesManyCallersAtOnce) {
  BandPool pool(3);
  std::vector<std::thread> callers;
  std::atomic<long> total{0};
  for (int c = 0; c < 8; ++c) {
    callers.emplace_back([&] {
      for (int r = 0; r < 200; ++r) {
        std::vector<int> bands(4, 0);  // each caller's own output: disjoint writes
        pool.run(4, [&](std::size_t i) { bands[i] = static_cast<int>(i) + 1; });
        // A round adds 1 + 2 + 3 + 4 = 10; a run that returned early could leave zeros in the sum.
        total.fetch_add(bands[0] + bands[1] + bands[2] + bands[3]);
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(total.load(), 8L * 200 * 10);
}

TEST(BandPool, WithoutWorkersTheCallerDrawsEverything) {
  BandPool pool(0);
  std::vector<std::thread::id> ids;
  pool.run(3, [&](std::size_t) { ids.push_back(std::this_thread::get_id()); });
  ASSERT_EQ(ids.size(), 3u);
  for (auto id : ids) EXPECT_EQ(id, std::this_thread::get_id());
}

TEST(BandPool, RethrowsAfterEveryBandEnded) {
  BandPool pool(2);
  std::atomic<int> ended{0};
  EXPECT_THROW(pool.run(4,
                        [&](std::size_t i) {
                          ended.fetch_add(1);
                          if (i == 2) throw std::runtime_error("band failed");
                        }),
               std::runtime_error);
  EXPECT_EQ(ended.load(), 4);
  // The pool still works afterwards.
  std::atomic<int> again{0};
  pool.run(4, [&](std::size_t) { again.fetch_add(1); });
  EXPECT_EQ(again.load(), 4);
}

}  // namespace
}  // namespace brindlecast_core::compositor
