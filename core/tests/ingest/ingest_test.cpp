/*
 * Packets built byte by byte go into Ingest, and the tests read back what comes out: the frame in
 * the FrameSlot, the text in the SourceStatus and the counters and averages in stats(). Two times
 * are at play. The now_us handed to push is compared with the packet's send time to give the
 * delay, while the packet rate and the age that decides a stall follow the clock shared by the
 * slot and the ingest. Most tests move that clock by hand, so their figures are exact; the last
 * one creates its objects without it and runs real threads.
 */
#include "ingest/ingest.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "base/testing/manual_clock.h"
#include "ingest/packet.h"

namespace brindlecast_core::ingest {
namespace {

using namespace std::chrono_literals;
using brindlecast_base::testing::ManualClock;
using ingest_test::packet;
using ingest_test::PacketSpec;

// Members are initialised in the order they are declared, and the later ones use the earlier: slot
// takes clock, and ingest takes slot, status and clock. Reordering them would pass null pointers
// on.
struct Fixture {
  // Starts at the real time, then moves only when a test calls advance(), so no time passes
  // between two calls.
  std::shared_ptr<ManualClock> clock =
      std::make_shared<ManualClock>(std::chrono::steady_clock::now());
  std::shared_ptr<frame::FrameSlot> slot = std::make_shared<frame::FrameSlot>(clock);
  // The text is set before the ingest exists, so a test can tell whether the ingest has written
  // the status since.
  std::shared_ptr<sources::SourceStatus> status = [] {
    auto s = std::make_shared<sources::SourceStatus>();
    s->set("waiting for renderer");
    return s;
  }();
  std::shared_ptr<Ingest> ingest = Ingest::create(slot, status, clock);

  // With the default now_us of 0 and the default send time of 0 the delay is 0, which suits tests
  // that don't look at ipc_ms.
  Status push(const PacketSpec& s, std::uint64_t now_us = 0) {
    return ingest->push(packet(s), now_us);
  }
};

// The pixels are left to packet(), which fills width * height * 4 bytes to match the size given
// here.
PacketSpec sized(std::uint32_t w, std::uint32_t h, std::uint64_t counter = 1) {
  PacketSpec s;
  s.width = w;
  s.height = h;
  s.counter = counter;
  return s;
}

// The packet carries microseconds and the frame nanoseconds, so the send time comes out multiplied
// by 1000. Pixel (10,20,30,40) leaves as (30,20,10,40): red and blue trade places, green and alpha
// stay.
TEST(Ingest, PublishesTheConvertedFrameWithTheSendTimeInNanoseconds) {
  Fixture f;
  PacketSpec s = sized(2, 1);
  s.send_us = 1'700'000'000'123'456ull;
  const std::vector<std::uint8_t> rgba = {10, 20, 30, 40, 50, 60, 70, 80};
  ASSERT_TRUE(f.ingest->push(packet(s, &rgba), 0));
  const auto fr = f.slot->latest();
  ASSERT_TRUE(fr);
  EXPECT_EQ(fr->width, 2u);
  EXPECT_EQ(fr->height, 1u);
  EXPECT_EQ(fr->ts_ns, 1'700'000'000'123'456'000ull);
  EXPECT_EQ(fr->data, (std::vector<std::uint8_t>{30, 20, 10, 40, 70, 60, 50, 80}));
  EXPECT_EQ(f.ingest->stats().accepted, 1u);
  // Before any stall the ingest leaves the status to its creator.
  EXPECT_EQ(f.status->get(), "waiting for renderer");
}

// Dividing the largest 64-bit value by 999 gives a number that passes the limit by about a tenth
// of a percent once multiplied by 1000. A plain multiplication would wrap to a small, early time;
// the largest value is expected instead.
TEST(Ingest, SendTimeBeyondTheNanosecondRangeSaturates) {
  Fixture f;
  PacketSpec s = sized(1, 1);
  s.send_us = 0xFFFFFFFFFFFFFFFFull / 999;
  ASSERT_TRUE(f.push(s));
  EXPECT_EQ(f.slot->latest()->ts_ns, 0xFFFFFFFFFFFFFFFFull);
}

// Rows are one pixel wide, so each group of four bytes is a row: 9,10,11,12 comes last in the
// packet and first in the frame, as 11,10,9,12.
TEST(Ingest, BottomUpPacketIsFlipped) {
  Fixture f;
  PacketSpec s = sized(1, 3);
  s.flags = kFlagBottomUp;
  const std::vector<std::uint8_t> rgba = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  ASSERT_TRUE(f.ingest->push(packet(s, &rgba), 0));
  // First published row = last packet row.
  EXPECT_EQ(f.slot->latest()->data,
            (std::vector<std::uint8_t>{11, 10, 9, 12, 7, 6, 5, 8, 3, 2, 1, 4}));
}

TEST(Ingest, RejectedPacketChangesOnlyTheRejectedCountAndLastError) {
  Fixture f;
  ASSERT_TRUE(f.push(sized(2, 2, 1)));
  const auto before_seq = f.slot->seq();
  const auto before_frame = f.slot->latest();
  const IngestStats before = f.ingest->stats();

  // Counter 9 after 1 would add 9 - 1 - 1 = 7 drops if this packet were counted, which the
  // comparison of the stats below would show.
  std::vector<std::uint8_t> bad = packet(sized(2, 2, 9));
  bad.pop_back();  // payload 15 != 16
  auto r = f.ingest->push(bad, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "payload 15 != 16");
  EXPECT_EQ(f.slot->seq(), before_seq);
  EXPECT_EQ(f.slot->latest(), before_frame);
  IngestStats after = f.ingest->stats();
  EXPECT_EQ(after.rejected, 1u);
  EXPECT_EQ(after.last_error, "payload 15 != 16");
  // The two fields that may change are put back, so one comparison of the whole struct covers the
  // rest.
  after.rejected = before.rejected;
  after.last_error = before.last_error;
  EXPECT_EQ(after, before);

  // The rejected counter 9 did not move the last counter: 2 follows 1 without a drop.
  ASSERT_TRUE(f.push(sized(2, 2, 2)));
  EXPECT_EQ(f.ingest->stats().dropped, 0u);

  // One byte less than the 48-byte header. The newer refusal replaces the error text, while the
  // count goes on to 2.
  auto short_r = f.ingest->push(std::vector<std::uint8_t>(47, 0), 0);
  ASSERT_FALSE(short_r);
  EXPECT_EQ(short_r.error(), "short frame: 47 bytes");
  EXPECT_EQ(f.ingest->stats().last_error, "short frame: 47 bytes");
  EXPECT_EQ(f.ingest->stats().rejected, 2u);
}

TEST(Ingest, CounterGapsCountAsDrops) {
  // A counter larger than the last one adds the numbers skipped between them: 5 after 2 adds 5 - 2
  // - 1 = 2. An equal or smaller one adds nothing, which also covers the wrap from the largest
  // value to 0. The last case checks that the sum keeps all 64 bits.
  const struct {
    std::vector<std::uint64_t> counters;
    std::uint64_t dropped;
  } cases[] = {
      {{1, 2, 5}, 2},
      {{1, 2, 2, 3}, 0},
      {{5, 3, 4}, 0},   // smaller counter adds nothing and becomes the last one
      {{10, 1, 3}, 1},  // after going back to 1, 3 skips one
      {{7}, 0},         // the first counter is never a gap
      {{0xFFFFFFFFFFFFFFFEull, 0xFFFFFFFFFFFFFFFFull, 0}, 0},
      {{1, 0xFFFFFFFFFFFFFFFFull}, 0xFFFFFFFFFFFFFFFDull},
  };
  for (const auto& c : cases) {
    // A new ingest for each case, since the last counter and the sum carry over from push to push.
    Fixture f;
    for (auto n : c.counters) ASSERT_TRUE(f.push(sized(1, 1, n)));
    EXPECT_EQ(f.ingest->stats().dropped, c.dropped) << c.counters.size();
  }
}

TEST(Ingest, MovingAveragesTakeTheFirstSampleAsIsThenBlend) {
  Fixture f;
  PacketSpec s = sized(1, 1);
  s.render_us = 10'000;
  s.readback_us = 2'000;
  s.send_us = 1'000'000;
  ASSERT_TRUE(f.push(s, 1'004'000));  // 4 ms of delay
  IngestStats st = f.ingest->stats();
  EXPECT_DOUBLE_EQ(st.render_ms, 10.0);
  EXPECT_DOUBLE_EQ(st.readback_ms, 2.0);
  EXPECT_DOUBLE_EQ(st.ipc_ms, 4.0);

  // The new sample weighs 0.1 and the old average 0.9, so rendering goes from 10 to 11 ms,
  // read-back from 2 to 1.9 and the delay, with a sample of 14 ms, from 4 to 5.
  s.render_us = 20'000;
  s.readback_us = 1'000;
  s.send_us = 2'000'000;
  ASSERT_TRUE(f.push(s, 2'014'000));
  st = f.ingest->stats();
  EXPECT_DOUBLE_EQ(st.render_ms, 0.1 * 20.0 + 0.9 * 10.0);
  EXPECT_DOUBLE_EQ(st.readback_ms, 0.1 * 1.0 + 0.9 * 2.0);
  EXPECT_DOUBLE_EQ(st.ipc_ms, 0.1 * 14.0 + 0.9 * 4.0);
}

TEST(Ingest, SendTimeLaterThanTheClockCountsAsNoDelay) {
  Fixture f;
  PacketSpec s = sized(1, 1);
  s.send_us = 5'000'000;
  // The packet is stamped one second ahead of now_us. An unsigned subtraction would wrap to an
  // enormous delay here.
  ASSERT_TRUE(f.push(s, 4'000'000));
  EXPECT_DOUBLE_EQ(f.ingest->stats().ipc_ms, 0.0);
  // An average at exactly 0 takes the next sample as is.
  ASSERT_TRUE(f.push(s, 5'003'000));
  EXPECT_DOUBLE_EQ(f.ingest->stats().ipc_ms, 3.0);
}

TEST(Ingest, RateIsMeasuredOverWindowsOfAtLeastOneSecond) {
  Fixture f;
  for (int i = 1; i <= 10; ++i) {
    f.clock->advance(90ms);
    ASSERT_TRUE(f.push(sized(1, 1, i)));
  }
  EXPECT_DOUBLE_EQ(f.ingest->stats().fps, 0.0);  // 900 ms: no window completed yet
  // The window runs from the creation of the ingest, 900 + 350 = 1250 ms, and gives 11 / 1.25 =
  // 8.8. Counted from the first packet it would be 1160 ms.
  f.clock->advance(350ms);
  ASSERT_TRUE(f.push(sized(1, 1, 11)));  // 11 packets in 1.25 s
  EXPECT_DOUBLE_EQ(f.ingest->stats().fps, 11 / 1.25);
  f.clock->advance(500ms);
  ASSERT_TRUE(f.push(sized(1, 1, 12)));
  EXPECT_DOUBLE_EQ(f.ingest->stats().fps, 11 / 1.25);  // kept until the next window ends
}

TEST(Ingest, StallPublishesOneBlackFrameOfTheLastSizeThenRecovers) {
  Fixture f;
  EXPECT_FALSE(f.ingest->check_stall(750));  // nothing ever received
  ASSERT_TRUE(f.push(sized(3, 2, 1)));
  // The age must exceed the threshold: exactly 750 ms is no stall, 751 ms is one.
  f.clock->advance(750ms);
  EXPECT_FALSE(f.ingest->check_stall(750));
  EXPECT_EQ(f.status->get(), "waiting for renderer");
  f.clock->advance(1ms);
  const auto seq = f.slot->seq();
  EXPECT_TRUE(f.ingest->check_stall(750));
  EXPECT_EQ(f.slot->seq(), seq + 1);
  const auto fr = f.slot->latest();
  ASSERT_TRUE(fr);
  EXPECT_EQ(fr->width, 3u);
  EXPECT_EQ(fr->height, 2u);
  // The fallback frame has no packet behind it, so it carries 0 in place of a send time.
  EXPECT_EQ(fr->ts_ns, 0u);
  std::vector<std::uint8_t> black;
  // Six pixels for 3 x 2, black with full alpha; zeros throughout would be transparent.
  for (int i = 0; i < 6; ++i) black.insert(black.end(), {0, 0, 0, 255});
  EXPECT_EQ(fr->data, black);
  EXPECT_EQ(f.status->get(), "renderer stalled (fallback frame)");
  IngestStats st = f.ingest->stats();
  EXPECT_TRUE(st.stalled);
  EXPECT_EQ(st.stall_events, 1u);
  EXPECT_DOUBLE_EQ(st.fps, 0.0);

  // One fallback frame per stall, however long it lasts.
  f.clock->advance(5s);
  EXPECT_FALSE(f.ingest->check_stall(750));
  EXPECT_FALSE(f.ingest->check_stall(0));
  EXPECT_EQ(f.slot->seq(), seq + 1);

  // Bad packets do not end the stall.
  ASSERT_FALSE(f.ingest->push(std::vector<std::uint8_t>(3), 0));
  EXPECT_TRUE(f.ingest->stats().stalled);

  // An accepted packet ends the stall and sets the status to "running", but the count of stalls
  // stays.
  ASSERT_TRUE(f.push(sized(4, 4, 2)));
  EXPECT_EQ(f.status->get(), "running");
  st = f.ingest->stats();
  EXPECT_FALSE(st.stalled);
  EXPECT_EQ(st.stall_events, 1u);

  // A second stall uses the new size.
  f.clock->advance(751ms);
  EXPECT_TRUE(f.ingest->check_stall(750));
  EXPECT_EQ(f.slot->latest()->width, 4u);
  EXPECT_EQ(f.ingest->stats().stall_events, 2u);
}

TEST(Ingest, StallBeforeAnyPacketUsesTheInitialSize) {
  Fixture f;
  // Something else put a frame into the cell (for example an earlier ingest).
  std::vector<std::uint8_t> px(4, 1);
  // The slot shares the manual clock, so this frame ages like any other. The stall is judged by
  // the slot's frame, yet the fallback takes its size from the ingest, which has accepted no
  // packet, and not from this 1 x 1 frame.
  f.slot->publish(1, 1, 4, px, 5);
  f.clock->advance(751ms);
  ASSERT_TRUE(f.ingest->check_stall(750));
  EXPECT_EQ(f.slot->latest()->width, 1280u);
  EXPECT_EQ(f.slot->latest()->height, 720u);
}

TEST(Ingest, StatsJsonIsCompactWithKeysInOrder) {
  Fixture f;
  EXPECT_EQ(
      json::to_compact(f.ingest->stats()),
      R"({"accepted":0,"rejected":0,"dropped":0,"fps":0.0,"render_ms":0.0,)"
      R"("readback_ms":0.0,"ipc_ms":0.0,"stalled":false,"stall_events":0,"last_error":null})");
  PacketSpec s = sized(1, 1, 1);
  s.render_us = 12'500;
  s.readback_us = 3'000;
  ASSERT_TRUE(f.push(s));
  // Counter 4 after 1 makes two drops. This packet's times are 0, so the averages fall to 0.9 of
  // the first sample: 12.5 to 11.25 and 3 to 2.7.
  ASSERT_TRUE(f.push(sized(1, 1, 4)));
  ASSERT_FALSE(f.ingest->push(packet([] {
                                PacketSpec b;
                                b.magic = 1;
                                return b;
                              }()),
                              0));
  f.clock->advance(800ms);
  ASSERT_TRUE(f.ingest->check_stall(750));
  EXPECT_EQ(
      json::to_compact(f.ingest->stats()),
      R"({"accepted":2,"rejected":1,"dropped":2,"fps":0.0,"render_ms":11.25,)"
      R"("readback_ms":2.7,"ipc_ms":0.0,"stalled":true,"stall_events":1,"last_error":"bad magic"})");
}

// Pushes and stall checks from two threads: the fallback frame is only ever put up when the
// cell's frame is old, so with a threshold far above the push interval no stall happens, and
// every packet is counted once.
TEST(Ingest, ConcurrentPushesStallChecksAndStatsReads) {
  auto slot = std::make_shared<frame::FrameSlot>();
  auto status = std::make_shared<sources::SourceStatus>();
  auto ingest = Ingest::create(slot, status);
  std::atomic<bool> done{false};
  std::thread watchdog([&] {
    while (!done.load()) {
      EXPECT_FALSE(ingest->check_stall(60'000));
      (void)ingest->stats();
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> senders;
  for (int t = 0; t < 3; ++t) {
    // The thread number is captured by value, because the loop goes on changing t while the
    // threads run.
    senders.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Every tenth packet is too short: 20 of 200 in each thread, so 60 refused and 540
        // accepted over the three.
        if (i % 10 == 0) {
          EXPECT_FALSE(ingest->push(std::vector<std::uint8_t>(10), 0));
        } else {
          // The threads' counters interleave in no fixed order, so the number of drops varies and
          // is not checked below.
          EXPECT_TRUE(ingest->push(packet(sized(8, 8, t * 1000 + i)), 0));
        }
      }
    });
  }
  // The senders finish before the watchdog is told to stop, so stall checks can overlap the pushes
  // up to the last one.
  for (auto& s : senders) s.join();
  done = true;
  watchdog.join();
  const IngestStats st = ingest->stats();
  EXPECT_EQ(st.accepted, 540u);
  EXPECT_EQ(st.rejected, 60u);
  EXPECT_EQ(st.stall_events, 0u);
  EXPECT_EQ(slot->frames(), 540u);
  EXPECT_EQ(status->get(), "");
}

}  // namespace
}  // namespace brindlecast_core::ingest
