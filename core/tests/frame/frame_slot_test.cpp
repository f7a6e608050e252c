/*
 * Exercises FrameSlot, a cell that hands its newest frame to readers, from a single thread. Frames
 * go in through publish or publish_filled and come back from latest() as SharedFrame handles,
 * whose bytes, buffer addresses and counters are then compared. The recycling tests depend on
 * which handles are alive at the moment of each publish, so moving or dropping a local handle
 * changes what they prove. Age and rate tests move a manual clock, and the memory tests place
 * allocation guards around the calls they measure.
 */
#include "frame/frame_slot.h"

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

#include "alloc_counter.h"
#include "base/testing/manual_clock.h"

namespace brindlecast_core::frame {
namespace {

using namespace std::chrono_literals;

using brindlecast_base::testing::ManualClock;

// A manual monotonic clock shared by a test and its cell.
std::shared_ptr<ManualClock> manual_clock() {
  return std::make_shared<ManualClock>(std::chrono::steady_clock::time_point{} + 1h);
}

// Bytes count up from start and wrap after 255, so in a small image a byte's value gives away the
// offset it was copied from.
std::vector<std::uint8_t> ramp(std::size_t n, std::uint8_t start = 0) {
  std::vector<std::uint8_t> v(n);
  std::iota(v.begin(), v.end(), start);
  return v;
}

TEST(FrameSlot, EmptyCell) {
  FrameSlot slot;
  EXPECT_FALSE(slot.latest());
  EXPECT_EQ(slot.seq(), 0u);
  EXPECT_EQ(slot.frames(), 0u);
  EXPECT_FALSE(slot.age_ms().has_value());
  EXPECT_EQ(slot.fps(), 0.0);
}

TEST(FrameSlot, TightFrameIsCopiedWhole) {
  FrameSlot slot;
  const auto px = ramp(3 * 2 * 4);
  slot.publish(3, 2, 12, px, 77);
  const SharedFrame f = slot.latest();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->width, 3u);
  EXPECT_EQ(f->height, 2u);
  EXPECT_EQ(f->ts_ns, 77u);
  EXPECT_EQ(f->data, px);
  EXPECT_EQ(slot.seq(), 1u);
  EXPECT_EQ(slot.frames(), 1u);
}

TEST(FrameSlot, PaddedRowsLoseTheirPadding) {
  FrameSlot slot;
  const auto px = ramp(20);  // 2 x 2 with 12 bytes per row: row 1 starts at byte 12
  slot.publish(2, 2, 12, px, 1);
  const SharedFrame f = slot.latest();
  ASSERT_TRUE(f);
  const std::vector<std::uint8_t> want = {0, 1, 2, 3, 4, 5, 6, 7, 12, 13, 14, 15, 16, 17, 18, 19};
  EXPECT_EQ(f->data, want);
}

// One publish call that must be refused. bytes is the length of the span handed over, at most the
// 64 bytes the test really owns, while the size and stride may claim far more.
struct BadPublish {
  const char* what;
  std::uint32_t width;
  std::uint32_t height;
  std::size_t stride;
  std::size_t bytes;
};

TEST(FrameSlot, MalformedPublishChangesNothing) {
  constexpr std::uint32_t kMax32 = std::numeric_limits<std::uint32_t>::max();
  constexpr std::size_t kMaxSize = std::numeric_limits<std::size_t>::max();
  // A publish needs stride * (height - 1) + width * 4 bytes: the short padded case needs 12 + 8 =
  // 20 and gets 19. The overflow cases would look small if the sum wrapped. With a 64-bit size_t,
  // a stride of 2^63 times 2 wraps to 0, leaving 4 bytes needed, which 64 would satisfy.
  const BadPublish cases[] = {
      {"width 0", 0, 2, 8, 64},
      {"height 0", 2, 0, 8, 64},
      {"stride below width * 4", 2, 2, 7, 64},
      {"one byte short (tight)", 2, 2, 8, 15},
      {"one byte short (padded)", 2, 2, 12, 19},
      {"width * 4 beyond 32 bits", kMax32, 1, 16, 64},
      {"stride * (height - 1) overflows", 1, 3, kMaxSize / 2 + 1, 64},
      {"stride * (height - 1) + row overflows", 1, 2, kMaxSize - 2, 64},
      {"huge image, small data", kMax32, kMax32, std::size_t{kMax32} * 4, 64},
  };
  auto clock = manual_clock();
  FrameSlot slot(clock);
  const auto good = ramp(16);
  slot.publish(2, 2, 8, good, 5);
  const SharedFrame before = slot.latest();
  // Moves the age off zero, so a refused publish that still restarted it would show as 0 instead
  // of 10.
  clock->advance(10ms);
  const auto age = slot.age_ms();
  const std::vector<std::uint8_t> data(64, 0xEE);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    slot.publish(c.width, c.height, c.stride, std::span(data.data(), c.bytes), 9);
    EXPECT_EQ(slot.seq(), 1u);
    EXPECT_EQ(slot.frames(), 1u);
    EXPECT_EQ(slot.age_ms(), age);
    EXPECT_TRUE(slot.latest() == before);
    EXPECT_EQ(slot.latest()->data, good);
  }
}

TEST(FrameSlot, ExactlyEnoughBytesIsAccepted) {
  FrameSlot slot;
  const auto px = ramp(19);  // row 8 + stride 11 * 1 = 19: the last row's padding may be missing
  // The stride need not be a multiple of 4: row 1 starts at byte 11, and bytes 8 to 10 are dropped
  // as padding.
  slot.publish(2, 2, 11, px, 1);
  ASSERT_TRUE(slot.latest());
  const std::vector<std::uint8_t> want = {0, 1, 2, 3, 4, 5, 6, 7, 11, 12, 13, 14, 15, 16, 17, 18};
  EXPECT_EQ(slot.latest()->data, want);
}

TEST(FrameSlot, HeldFrameStaysUnchangedAndNextPublishUsesAFreshBuffer) {
  FrameSlot slot;
  const std::vector<std::uint8_t> a(16, 0xAA), b(16, 0xBB), c(16, 0xCC);
  slot.publish(2, 2, 8, a, 1);
  const SharedFrame held = slot.latest();
  slot.publish(2, 2, 8, b, 2);
  // The second publish after the hold is the telling one, since by now the cell has replaced the
  // held frame and could wrongly take its buffer as a spare.
  slot.publish(2, 2, 8, c, 3);
  EXPECT_EQ(held->data, a);
  EXPECT_EQ(held->ts_ns, 1u);
  EXPECT_NE(slot.latest()->data.data(), held->data.data());
  EXPECT_EQ(slot.latest()->data, c);
  slot.publish(2, 2, 8, a, 4);  // the held frame is never the buffer a publish writes into
  EXPECT_EQ(held->data, a);
  EXPECT_EQ(held->ts_ns, 1u);
}

TEST(FrameSlot, ReaderHoldingEachFrameUntilTheNextMakesTwoBuffersAlternate) {
  FrameSlot slot;
  std::vector<const std::uint8_t*> buffers;
  SharedFrame held;
  for (std::uint8_t i = 0; i < 6; ++i) {
    const std::vector<std::uint8_t> px(16, i);
    // Keeps frame i - 1 alive across the publish, so its buffer cannot be reused. Frame i - 2 was
    // let go in the turn before, which leaves its buffer free for frame i.
    SharedFrame previous = std::move(held);
    slot.publish(2, 2, 8, px, i);
    EXPECT_TRUE(!previous || previous->data == std::vector<std::uint8_t>(16, std::uint8_t(i - 1)));
    previous.reset();  // the reader lets go of the older frame only once the new one is in
    held = slot.latest();
    EXPECT_EQ(held->data, px);
    buffers.push_back(held->data.data());
  }
  // With buffers A and B the expected order is A, B, A, B, A, B. The check starts at 2 because it
  // looks two entries back.
  for (std::size_t i = 2; i < buffers.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(buffers[i], buffers[i - 2]);
    EXPECT_NE(buffers[i], buffers[i - 1]);
  }
}

TEST(FrameSlot, UnheldBufferIsRecycled) {
  FrameSlot slot;
  const std::vector<std::uint8_t> a(16, 1), b(16, 2), c(16, 3);
  slot.publish(2, 2, 8, a, 1);
  // The handle returned by latest() dies at the end of this statement, so only an address is kept
  // and the frame counts as unheld.
  const std::uint8_t* first = slot.latest()->data.data();
  slot.publish(2, 2, 8, b, 2);  // frame 1 had no reader left: its buffer takes frame 2
  EXPECT_EQ(slot.latest()->data.data(), first);
  EXPECT_EQ(slot.latest()->data, b);
  EXPECT_EQ(slot.latest()->ts_ns, 2u);
  {
    const SharedFrame held = slot.latest();
    slot.publish(2, 2, 8, c, 3);  // frame 2 is held: frame 3 goes into another buffer
    EXPECT_EQ(held->data, b);
    EXPECT_NE(slot.latest()->data.data(), first);
  }
  const std::uint8_t* third = slot.latest()->data.data();
  // The block's handle is gone, so frame 3 has no reader and frame 4 may overwrite its buffer in
  // place.
  slot.publish(2, 2, 8, a, 4);
  EXPECT_EQ(slot.latest()->data.data(), third);
  EXPECT_EQ(slot.latest()->data, a);
}

TEST(FrameSlot, WarmPublishAllocatesNothing) {
  FrameSlot slot;
  const auto tight = ramp(64 * 32 * 4);
  // Exactly enough for 32 rows at stride 300: 31 full strides plus a last row of 256 bytes.
  std::vector<std::uint8_t> padded(31 * 300 + 64 * 4, 7);
  slot.publish(64, 32, 256, tight, 0);
  slot.publish(64, 32, 256, tight, 1);
  // Counting starts after two publishes have warmed the cell up. It covers whatever this thread
  // allocates until count() is read, so code added to the loop must not allocate either.
  brindlecast_test::CountAllocations counter;
  for (std::uint64_t i = 0; i < 50; ++i) {
    slot.publish(64, 32, 256, tight, i);
    slot.publish(64, 32, 300, padded, i);
    // A reader that releases its frame promptly.
    EXPECT_EQ(slot.latest()->height, 32u);
  }
  EXPECT_EQ(counter.count(), 0u);
}

TEST(FrameSlot, FilledPublishWritesTheCellsBufferDirectly) {
  FrameSlot slot;
  std::size_t asked = 0;
  auto fill = [&](std::span<std::uint8_t> dst) {
    asked = dst.size();
    for (std::size_t i = 0; i < dst.size(); ++i) dst[i] = static_cast<std::uint8_t>(i * 3);
  };
  // A zero width must be refused before the callback runs, which is why asked is still 0
  // afterwards.
  slot.publish_filled(0, 4, 1, fill);
  EXPECT_EQ(slot.seq(), 0u) << "a zero size is ignored";
  EXPECT_EQ(asked, 0u);
  slot.publish_filled(5, 3, 42, fill);
  // The callback gets the whole image as one tight span: 5 * 3 pixels of 4 bytes, 60 in all.
  ASSERT_EQ(asked, 5u * 3 * 4);
  {
    const SharedFrame f = slot.latest();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->width, 5u);
    EXPECT_EQ(f->height, 3u);
    EXPECT_EQ(f->ts_ns, 42u);
    ASSERT_EQ(f->data.size(), asked);
    for (std::size_t i = 0; i < asked; ++i)
      ASSERT_EQ(f->data[i], static_cast<std::uint8_t>(i * 3)) << i;
  }
  brindlecast_test::CountAllocations counter;
  for (int i = 0; i < 20; ++i) slot.publish_filled(5, 3, 43, fill);
  EXPECT_EQ(counter.count(), 0u)
      << "warm filled publishes allocate nothing once the held frame is gone";
}

TEST(FrameSlot, FrameWithoutMemoryIsDroppedWithoutChange) {
  FrameSlot slot;
  // The inputs are built before any guard exists, because building a vector while allocations fail
  // would throw in the test itself.
  const auto small = ramp(16);
  const auto large = ramp(64);
  const auto other = ramp(16, 100);
  slot.publish(2, 2, 8, small, 1);
  const std::uint8_t* buffer = slot.latest()->data.data();
  {
    brindlecast_test::FailAllocations no_memory;
    // This image takes 64 bytes where the first took 16. The std::bad_alloc must stay inside
    // publish, as nothing here catches it.
    slot.publish(4, 4, 16, large, 2);  // would need a larger buffer
  }
  EXPECT_EQ(slot.seq(), 1u);
  EXPECT_EQ(slot.frames(), 1u);
  ASSERT_TRUE(slot.latest());
  EXPECT_EQ(slot.latest()->data, small);
  EXPECT_EQ(slot.latest()->width, 2u);
  EXPECT_EQ(slot.latest()->data.data(), buffer);
  {
    const SharedFrame held = slot.latest();  // a new frame would need a new node
    {
      brindlecast_test::FailAllocations no_memory;
      // The size matches the current frame, but held prevents writing into that buffer, so the
      // publish has to allocate and fails.
      slot.publish(2, 2, 8, other, 3);
    }
    EXPECT_TRUE(slot.latest() == held);
    EXPECT_EQ(slot.seq(), 1u);
  }
  // Memory is back: the frame after goes through.
  slot.publish(4, 4, 16, large, 4);
  // The two dropped frames used up no sequence numbers, so this is 2 and not 4.
  EXPECT_EQ(slot.seq(), 2u);
  EXPECT_EQ(slot.latest()->data, large);
}

TEST(FrameSlot, ClearDropsTheFrameAndKeepsCountersAndAge) {
  auto clock = manual_clock();
  FrameSlot slot(clock);
  const auto px = ramp(16);
  clock->advance(5ms);
  slot.publish(2, 2, 8, px, 1);
  clock->advance(20ms);
  slot.clear();
  EXPECT_FALSE(slot.latest());
  EXPECT_EQ(slot.fps(), 0.0);
  EXPECT_EQ(slot.frames(), 1u);
  // A clear raises seq like a publish does, but leaves frames alone.
  EXPECT_EQ(slot.seq(), 2u);
  // The age runs from the publish: counting from creation would give 25, and from the clear 0.
  EXPECT_EQ(slot.age_ms(), 20u);
  slot.publish(2, 2, 8, px, 2);
  EXPECT_EQ(slot.seq(), 3u);  // clear then publish: +2
  EXPECT_EQ(slot.frames(), 2u);
  EXPECT_EQ(slot.age_ms(), 0u);
}

// Both instants are cut to whole milliseconds since creation before they are subtracted. A publish
// at 3.9 ms counts as 3 and a reading at 4.0 ms as 4, so the age is 1 after only 0.1 ms.
TEST(FrameSlot, AgeCountsWholeMillisecondsSinceTheLastPublish) {
  auto clock = manual_clock();
  FrameSlot slot(clock);
  const auto px = ramp(16);
  clock->advance(3ms + 900us);
  slot.publish(2, 2, 8, px, 1);  // 3 whole ms after creation
  EXPECT_EQ(slot.age_ms(), 0u);
  clock->advance(100us);
  EXPECT_EQ(slot.age_ms(), 1u);  // 4 ms since creation
  clock->advance(2500ms);
  EXPECT_EQ(slot.age_ms(), 2501u);
}

TEST(FrameSlot, RateIsMeasuredOncePerSecondWindow) {
  auto clock = manual_clock();
  FrameSlot slot(clock);
  const auto px = ramp(16);
  for (int i = 0; i < 9; ++i) {
    clock->advance(100ms);
    slot.publish(2, 2, 8, px, 0);
    EXPECT_EQ(slot.fps_x100(), 0u);  // within the first second
  }
  clock->advance(100ms);
  // This publish lands at exactly 1000 ms, which is enough to close the window.
  slot.publish(2, 2, 8, px, 0);  // 10 frames in 1.0 s
  EXPECT_EQ(slot.fps_x100(), 1000u);
  EXPECT_DOUBLE_EQ(slot.fps(), 10.0);
  // Frames stop: the rate stays, the age grows.
  clock->advance(5s);
  // Reading does not recompute the rate; only a publish can close a window.
  EXPECT_EQ(slot.fps_x100(), 1000u);
  EXPECT_EQ(slot.age_ms(), 5000u);
  // The next frame closes a 5 s window holding one frame: 0.2 fps.
  slot.publish(2, 2, 8, px, 0);
  EXPECT_EQ(slot.fps_x100(), 20u);
  // Three frames in 1.4 s: 214.28... hundredths, truncated.
  clock->advance(400ms);
  slot.publish(2, 2, 8, px, 0);
  clock->advance(400ms);
  slot.publish(2, 2, 8, px, 0);
  // Just 800 ms of the new window have passed, so the 5 s window's rate still stands.
  EXPECT_EQ(slot.fps_x100(), 20u);
  clock->advance(600ms);
  slot.publish(2, 2, 8, px, 0);
  EXPECT_EQ(slot.fps_x100(), 214u);
}

TEST(FrameSlot, SizeChangesAreFollowed) {
  FrameSlot slot;
  slot.publish(4, 4, 16, ramp(64), 1);
  slot.publish(1, 1, 4, ramp(4, 9), 2);
  ASSERT_TRUE(slot.latest());
  EXPECT_EQ(slot.latest()->data, ramp(4, 9));
  // Needs 40 + 32 = 72 bytes of input and stores 2 * 32 = 64 without the padding.
  slot.publish(8, 2, 40, ramp(72), 3);
  EXPECT_EQ(slot.latest()->data.size(), 64u);
  EXPECT_EQ(slot.latest()->width, 8u);
}

TEST(SharedFrame, CopiesShareAndTheLastOneFrees) {
  SharedFrame a = SharedFrame::make(Frame{{1, 2, 3, 4}, 9, 1, 1});
  EXPECT_EQ(a.use_count(), 1);
  {
    SharedFrame b = a;
    EXPECT_EQ(a.use_count(), 2);
    EXPECT_TRUE(a == b);
    // The move takes over b's share instead of adding one, so the count stays at 2 and b is left
    // empty.
    SharedFrame c = std::move(b);
    EXPECT_FALSE(b);
    EXPECT_EQ(c.use_count(), 2);
  }
  EXPECT_EQ(a.use_count(), 1);
  EXPECT_EQ(a->ts_ns, 9u);
  a.reset();
  EXPECT_FALSE(a);
  EXPECT_EQ(a.use_count(), 0);
}

}  // namespace
}  // namespace brindlecast_core::frame
