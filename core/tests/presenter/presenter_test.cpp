/*
 * Tests the presenter in two ways. Most of the rules are checked by calling the worker's turn by
 * hand on a manual clock, which makes pull demand, source age and frame rate exact; the later
 * tests spawn the real thread and poll it under a deadline. In both, frames enter through a slot
 * that the engine hands out, the worker turns them into packets, and pull() returns the newest
 * packet if it is newer than the caller's number. A pull also records demand, without which the
 * worker idles.
 */
#include "presenter/presenter.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/manual_clock.h"
#include "presenter/decode.h"
#include "presenter/scripted_segment.h"

namespace brindlecast_core::presenter {
namespace {

using namespace std::chrono_literals;
using brindlecast_base::testing::ManualClock;
using presenter_test::decode;
using presenter_test::ScriptedSegment;
using presenter_test::ScriptLog;
using presenter_test::Step;

class FakeEngine : public EngineView {
 public:
  keying::KeyingSettings keying() const override {
    // In the thread tests the presenter thread calls the getters while the test owns the object,
    // hence the lock in each method.
    std::lock_guard lock(mu_);
    return settings_;
  }
  std::shared_ptr<frame::FrameSlot> presenter_slot() const override {
    std::lock_guard lock(mu_);
    return slot_;
  }
  void set_slot(std::shared_ptr<frame::FrameSlot> slot) {
    std::lock_guard lock(mu_);
    slot_ = std::move(slot);
  }
  void set_settings(const keying::KeyingSettings& s) {
    std::lock_guard lock(mu_);
    settings_ = s;
  }

 private:
  mutable std::mutex mu_;
  keying::KeyingSettings settings_;
  std::shared_ptr<frame::FrameSlot> slot_;
};

void feed(frame::FrameSlot& slot, std::uint8_t value, std::uint32_t w = 4, std::uint32_t h = 2) {
  const std::vector<std::uint8_t> px(std::size_t{w} * h * 4, value);
  // Publishing again gives the slot a new sequence even when the pixels are the same, which the
  // worker takes as a new frame.
  slot.publish(w, h, std::size_t{w} * 4, px, 0);
}

struct Rig {
  // One clock serves the slot and the presenter, so frame age and pull age are measured on the
  // same time. It is declared first because both are built from it.
  std::shared_ptr<ManualClock> clock =
      std::make_shared<ManualClock>(std::chrono::steady_clock::now());
  std::shared_ptr<ScriptLog> log = std::make_shared<ScriptLog>();
  std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
  std::shared_ptr<frame::FrameSlot> slot = std::make_shared<frame::FrameSlot>(clock);
  Presenter presenter{clock};
  Worker worker{engine,
                std::make_unique<ScriptedSegment>(std::vector<Step>{Step::mask(4, 2, 50)}, log)};

  Rig() { engine->set_slot(slot); }
  // Does one round of work and returns how long to wait: 0 ms after processing a frame, 4 ms when
  // nothing new has come, 100 ms when there is no demand or no live source.
  std::chrono::milliseconds turn() { return worker.turn(presenter); }
  std::uint64_t seq() const { return presenter.latest_sequence(); }
};

TEST(PresenterWorker, IdleUntilTheFirstPull) {
  Rig rig;
  feed(*rig.slot, 1);
  // A frame is waiting, but nobody has pulled, so it is left alone.
  EXPECT_EQ(rig.turn(), 100ms);
  EXPECT_EQ(rig.seq(), 0u);
  EXPECT_EQ(rig.presenter.pull(0), nullptr);
  EXPECT_EQ(rig.presenter.stats().status, std::nullopt);
}

TEST(PresenterWorker, ProcessesEachNewFrameOnceWhilePulled) {
  Rig rig;
  feed(*rig.slot, 1);
  EXPECT_EQ(rig.presenter.pull(0), nullptr);  // records the demand
  EXPECT_EQ(rig.turn(), 0ms);
  ASSERT_EQ(rig.seq(), 1u);
  auto bytes = rig.presenter.pull(0);
  ASSERT_NE(bytes, nullptr);
  auto d = decode(*bytes);
  EXPECT_EQ(d.status, 0u);
  // 4 x 2 pixels of 4 bytes are 32 bytes.
  EXPECT_EQ(d.colour, std::vector<std::uint8_t>(32, 1));
  // The same cell sequence: wait 4 ms, no new packet.
  EXPECT_EQ(rig.turn(), 4ms);
  EXPECT_EQ(rig.seq(), 1u);
  // A pull with since equal to the latest returns nothing but keeps the thread working.
  EXPECT_EQ(rig.presenter.pull(1), nullptr);
  feed(*rig.slot, 2);
  EXPECT_EQ(rig.turn(), 0ms);
  EXPECT_EQ(rig.seq(), 2u);
  // Compares pointers, not contents: both pulls ask for something older than packet 2 and get the
  // same buffer.
  EXPECT_EQ(rig.presenter.pull(1), rig.presenter.pull(0));  // one packet shared by every pull
  EXPECT_EQ(decode(*rig.presenter.pull(1)).colour[0], 2);
  EXPECT_EQ(rig.log->calls(), 2u);
  EXPECT_EQ(rig.presenter.stats().status, Status::Keyed);
}

TEST(PresenterWorker, StopsWithoutAPullForMoreThanTwoSecondsAndResumesOnTheNext) {
  Rig rig;
  feed(*rig.slot, 1);
  rig.presenter.pull(0);
  rig.turn();
  ASSERT_EQ(rig.seq(), 1u);
  rig.clock->advance(2000ms);
  // Published after the clock moved, so the frame is fresh. Feeding it before the advance would
  // make it 2000 ms old and test the stale-source rule instead.
  feed(*rig.slot, 2);
  EXPECT_EQ(rig.turn(), 0ms);  // exactly 2000 ms: still active
  ASSERT_EQ(rig.seq(), 2u);
  rig.clock->advance(100ms);  // 2100 ms since the pull
  feed(*rig.slot, 3);
  // The source is fresh here, so the long wait comes from the missing demand alone.
  EXPECT_EQ(rig.turn(), 100ms);
  EXPECT_EQ(rig.turn(), 100ms);
  EXPECT_EQ(rig.seq(), 2u);
  EXPECT_EQ(rig.log->calls(), 2u);
  // Nothing newer than packet 2 exists, yet the call counts as demand.
  rig.presenter.pull(2);
  EXPECT_EQ(rig.turn(), 0ms);  // the next turn after the pull works again
  // The frame fed while the worker was idle is picked up now.
  EXPECT_EQ(rig.seq(), 3u);
}

TEST(PresenterWorker, StaleSourceGivesOneLostPacketUntilItChanges) {
  Rig rig;
  feed(*rig.slot, 1);
  rig.presenter.pull(0);
  rig.turn();
  // One millisecond short of the limit at which a source counts as lost.
  rig.clock->advance(1499ms);
  rig.presenter.pull(1);
  EXPECT_EQ(rig.turn(), 4ms);  // still young
  rig.clock->advance(1ms);     // 1500 ms old
  EXPECT_EQ(rig.turn(), 100ms);
  ASSERT_EQ(rig.seq(), 2u);
  auto d = decode(*rig.presenter.pull(1));
  EXPECT_EQ(d.status, 5u);  // Lost, header only
  EXPECT_EQ(d.colour_w, 0u);
  EXPECT_EQ(d.mask_w, 0u);
  EXPECT_TRUE(d.size_ok);
  // A Lost packet still carries the placement from the settings.
  EXPECT_EQ(d.scale, 1.0f);
  EXPECT_EQ(rig.presenter.stats().status, Status::Lost);
  EXPECT_EQ(rig.turn(), 100ms);
  EXPECT_EQ(rig.turn(), 100ms);
  EXPECT_EQ(rig.seq(), 2u);  // once per change
  // The source comes back: a frame with the cell sequence seen before the loss is processed
  // again, then a second loss gives a second Lost packet.
  feed(*rig.slot, 9);
  EXPECT_EQ(rig.turn(), 0ms);
  EXPECT_EQ(decode(*rig.presenter.pull(2)).status, 0u);
  // Past the 1500 ms source limit but within the 2000 ms demand limit, so the loss is still
  // reported.
  rig.clock->advance(1600ms);
  rig.presenter.pull(3);
  rig.turn();
  EXPECT_EQ(decode(*rig.presenter.pull(3)).status, 5u);
  EXPECT_EQ(rig.seq(), 4u);
}

TEST(PresenterWorker, CellThatNeverReceivedAFrameIsLost) {
  Rig rig;
  rig.presenter.pull(0);
  // An empty slot counts as lost at once; the 1500 ms limit is not waited out.
  EXPECT_EQ(rig.turn(), 100ms);
  EXPECT_EQ(decode(*rig.presenter.pull(0)).status, 5u);
}

TEST(PresenterWorker, NoPresenterSourceGivesOneNoSourcePacket) {
  Rig rig;
  rig.engine->set_slot(nullptr);
  auto s = keying::KeyingSettings{};
  s.x = 0.125f;
  rig.engine->set_settings(s);
  rig.presenter.pull(0);
  EXPECT_EQ(rig.turn(), 100ms);
  EXPECT_EQ(rig.turn(), 100ms);
  // Two turns gave one packet: the missing source is announced once and not repeated.
  EXPECT_EQ(rig.seq(), 1u);
  const auto d = decode(*rig.presenter.pull(0));
  EXPECT_EQ(d.status, 4u);
  EXPECT_EQ(d.x, 0.125f);
  EXPECT_EQ(rig.presenter.stats().status, Status::NoSource);
  // Assigning a source that is stale turns it into Lost, once.
  rig.engine->set_slot(rig.slot);
  rig.turn();
  rig.turn();
  // The second of these two turns must not add another packet.
  EXPECT_EQ(rig.seq(), 2u);
  EXPECT_EQ(decode(*rig.presenter.pull(0)).status, 5u);
}

TEST(PresenterWorker, StatisticsFollowThePipeline) {
  Rig rig;
  rig.presenter.pull(0);
  for (int i = 0; i < 12; ++i) {
    feed(*rig.slot, static_cast<std::uint8_t>(i));
    // Moved after the feed, so the frame is 100 ms old when processed, well below the stale limit.
    rig.clock->advance(100ms);
    rig.presenter.pull(0);
    ASSERT_EQ(rig.turn(), 0ms);
  }
  const PresenterStats st = rig.presenter.stats();
  EXPECT_EQ(st.status, Status::Keyed);
  // The window opened at the first turn; the eleventh frame came 1.0 s later and closed it.
  EXPECT_DOUBLE_EQ(st.fps, 11.0);
  EXPECT_EQ(st.errors_total, 0u);
  EXPECT_EQ(st.last_error, std::nullopt);
  // Exact equality holds because the published figure is the pipeline's own, and no turn has run
  // since.
  EXPECT_EQ(st.seg_ms, rig.worker.pipeline().seg_ms());
  EXPECT_EQ(st.post_ms, rig.worker.pipeline().post_ms());
}

TEST(PresenterWorker, SegmentationErrorsReachTheStatistics) {
  std::shared_ptr<ManualClock> clock =
      std::make_shared<ManualClock>(std::chrono::steady_clock::now());
  auto log = std::make_shared<ScriptLog>();
  auto engine = std::make_shared<FakeEngine>();
  auto slot = std::make_shared<frame::FrameSlot>(clock);
  engine->set_slot(slot);
  Presenter presenter(clock);
  // Built by hand because Rig's script returns a good mask.
  Worker worker(
      engine, std::make_unique<ScriptedSegment>(std::vector<Step>{Step::error("no person")}, log));
  presenter.pull(0);
  for (int i = 0; i < 5; ++i) {
    // The clock stands still, so the single pull above covers the five turns. A new frame is
    // needed for each, or the turn would find nothing to segment.
    feed(*slot, 1);
    worker.turn(presenter);
  }
  const PresenterStats st = presenter.stats();
  EXPECT_EQ(st.status, Status::FallbackOriginal);
  EXPECT_EQ(st.errors_total, 5u);
  EXPECT_EQ(st.last_error, "no person");
}

// --- the thread itself -------------------------------------------------------------------

struct ThreadInfo {
  // Guards the fields below, which the factory writes on the presenter thread and the test reads
  // on its own.
  std::mutex mu;
  std::string name;
  std::thread::id id;
  int factory_calls = 0;
};

TEST(PresenterThread, NamedThreadKeysFramesWhilePulledAndEndsWithThePresenter) {
  auto engine = std::make_shared<FakeEngine>();
  auto slot = std::make_shared<frame::FrameSlot>();
  engine->set_slot(slot);
  feed(*slot, 3);
  auto log = std::make_shared<ScriptLog>();
  auto info = std::make_shared<ThreadInfo>();
  // The pointers are captured by value because the factory runs on the other thread and must share
  // ownership of what it uses.
  auto spawned = Presenter::spawn(engine, [log, info] {
    // Linux limits a thread name to 15 characters and a terminator; the expected name has 14.
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    std::lock_guard lock(info->mu);
    info->name = name;
    info->id = std::this_thread::get_id();
    info->factory_calls += 1;
    return std::make_unique<ScriptedSegment>(std::vector<Step>{Step::mask(4, 2, 77)}, log);
  });
  ASSERT_TRUE(spawned) << spawned.error();
  std::shared_ptr<Presenter> presenter = std::move(*spawned);
  // Taken before the presenter is released, since there is no object left to ask afterwards.
  auto finished = presenter->finished();

  // Pull the way the page does until a packet comes (failure guard: 10 s).
  PacketBytes bytes;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!bytes && std::chrono::steady_clock::now() < deadline) {
    // The first call records the demand that gets the thread working, so a null result is normal
    // until it has produced a packet.
    bytes = presenter->pull(0);
    if (!bytes) std::this_thread::sleep_for(2ms);
  }
  ASSERT_NE(bytes, nullptr);
  const auto d = decode(*bytes);
  EXPECT_EQ(d.status, 0u);
  EXPECT_EQ(d.mask, std::vector<std::uint8_t>(8, 77));
  {
    std::lock_guard lock(info->mu);
    EXPECT_EQ(info->name, "ruru-presenter");
    EXPECT_NE(info->id, std::this_thread::get_id());
    EXPECT_EQ(info->factory_calls, 1);
  }
  // The segmenter must live as long as the thread does.
  EXPECT_FALSE(log->destroyed);

  // Drops the last reference, which has to end the thread.
  presenter.reset();
  // A bounded wait turns a thread that does not end into a failure instead of a hang. The checks
  // below are valid after it, because until then the thread may still hold the segmenter and the
  // engine.
  ASSERT_EQ(finished.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(log->destroyed);       // the segmenter went with the thread
  EXPECT_EQ(engine.use_count(), 1);  // and so did its reference to the engine
}

// The shell hands in the engine itself: any type with keying() and presenter_slot() serves.
struct DuckEngine {
  // The test leaves this null, which is why it expects a NoSource packet.
  std::shared_ptr<frame::FrameSlot> slot;
  keying::KeyingSettings keying() const { return {}; }
  std::shared_ptr<frame::FrameSlot> presenter_slot() const { return slot; }
};

TEST(PresenterThread, SpawnsOverAnEngineTypeWithoutAFactoryResult) {
  auto engine = std::make_shared<DuckEngine>();
  // A factory that returns null does not stop the spawn; the presenter runs without a segmenter.
  auto spawned = Presenter::spawn(engine, [] { return std::unique_ptr<Segment>(); });
  ASSERT_TRUE(spawned);
  auto presenter = std::move(*spawned);
  PacketBytes bytes;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!bytes && std::chrono::steady_clock::now() < deadline) {
    bytes = presenter->pull(0);
    if (!bytes) std::this_thread::sleep_for(2ms);
  }
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(decode(*bytes).status, 4u);  // NoSource
  auto finished = presenter->finished();
  presenter.reset();
  EXPECT_EQ(finished.wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace brindlecast_core::presenter

namespace brindlecast_core::presenter {
namespace {

// A feeder publishes frames while three pullers ask for packets: every packet a puller gets is
// whole and newer than the one before, and the pulls keep the thread working.
TEST(PresenterThread, ConcurrentPullsSeeWholePacketsInOrder) {
  auto engine = std::make_shared<FakeEngine>();
  auto slot = std::make_shared<frame::FrameSlot>();
  engine->set_slot(slot);
  auto log = std::make_shared<ScriptLog>();
  auto spawned = Presenter::spawn(engine, [log] {
    // The mask has the same 8x4 size as the frames the feeder publishes.
    return std::make_unique<ScriptedSegment>(std::vector<Step>{Step::mask(8, 4, 5)}, log);
  });
  ASSERT_TRUE(spawned);
  std::shared_ptr<Presenter> presenter = std::move(*spawned);

  std::atomic<bool> stop{false};
  std::atomic<int> frames_fed{0};
  std::thread feeder([&] {
    for (int i = 0; i < 300 && !stop; ++i) {
      // The cast wraps, so frame 256 has value 0 again; the values fill the picture and are not
      // used to check order.
      feed(*slot, static_cast<std::uint8_t>(i), 8, 4);
      frames_fed = i + 1;
      std::this_thread::sleep_for(1ms);  // pacing of a camera, not synchronisation
    }
  });
  std::vector<std::thread> pullers;
  std::atomic<int> packets_seen{0};
  for (int t = 0; t < 3; ++t) {
    pullers.emplace_back([&] {
      // Kept per puller, since each thread follows the packets at its own pace.
      std::uint64_t since = 0;
      const auto deadline = std::chrono::steady_clock::now() + 20s;
      // Ends when the feeder is done, or after 20 s if it stalls.
      while (frames_fed < 300 && std::chrono::steady_clock::now() < deadline) {
        if (PacketBytes b = presenter->pull(since)) {
          const auto d = decode(*b);
          EXPECT_TRUE(d.size_ok);
          // Newer is enough: a slow puller may skip packets, so the numbers need not be
          // consecutive.
          EXPECT_GT(d.sequence, since);
          since = d.sequence;
          packets_seen.fetch_add(1);
        }
        std::this_thread::yield();
      }
    });
  }
  // Joined before stop is set. The pullers wait for 300 fed frames, so stopping the feeder earlier
  // could leave them running until their deadline.
  for (auto& p : pullers) p.join();
  stop = true;
  feeder.join();
  EXPECT_GT(packets_seen.load(), 0);
  EXPECT_GT(log->calls(), 0u);
  auto finished = presenter->finished();
  // The pullers have been joined, so no thread still uses the presenter when it is released.
  presenter.reset();
  EXPECT_EQ(finished.wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace brindlecast_core::presenter
