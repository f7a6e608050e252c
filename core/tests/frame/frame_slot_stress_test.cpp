// One writer and several readers on one cell, on real threads. Run under ThreadSanitizer this
// also proves that recycling the spare buffer never races with a reader that still reads it.

#include <atomic>
#include <cstdint>
#include <deque>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "frame/frame_slot.h"

namespace brindlecast_core::frame {
namespace {

// Frame i (1-based) has ts_ns i and every byte equal to i mod 251; its size varies so that
// recycled buffers grow and shrink.
constexpr std::uint64_t kFrames = 20000;
constexpr int kReaders = 4;

std::uint32_t width_of(std::uint64_t i) { return 16 + static_cast<std::uint32_t>(i % 3) * 8; }

bool frame_is_whole(const Frame& f) {
  if (f.ts_ns == 0 || f.width != width_of(f.ts_ns) || f.height != 8) return false;
  if (f.data.size() != std::size_t{f.width} * f.height * 4) return false;
  const auto want = static_cast<std::uint8_t>(f.ts_ns % 251);
  for (std::uint8_t b : f.data) {
    if (b != want) return false;
  }
  return true;
}

TEST(FrameSlotStress, OneWriterSeveralReadersWithClears) {
  // Every 5th step the writer clears instead: readers see no frame or a whole one, never older
  // than one they saw before, and the counter keeps rising.
  FrameSlot slot;
  std::atomic<int> failures{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&] {
      std::uint64_t last_ts = 0;
      std::uint64_t last_seq = 0;
      while (!done.load(std::memory_order_acquire)) {
        const std::uint64_t s = slot.seq();
        if (s < last_seq) ++failures;
        last_seq = s;
        const SharedFrame f = slot.latest();
        if (!f) continue;
        if (f->ts_ns < last_ts || !frame_is_whole(*f)) ++failures;
        last_ts = f->ts_ns;
      }
    });
  }
  std::vector<std::uint8_t> px(32 * 8 * 4);
  std::uint64_t clears = 0;
  for (std::uint64_t i = 1; i <= kFrames / 2; ++i) {
    if (i % 5 == 0) {
      slot.clear();
      ++clears;
      continue;
    }
    const std::uint32_t w = width_of(i);
    std::fill(px.begin(), px.end(), static_cast<std::uint8_t>(i % 251));
    slot.publish(w, 8, std::size_t{w} * 4, px, i);
  }
  done.store(true, std::memory_order_release);
  for (auto& t : readers) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(slot.seq(), kFrames / 2);
  EXPECT_EQ(slot.frames(), kFrames / 2 - clears);
  EXPECT_FALSE(slot.latest());  // the last step was a clear
}

TEST(FrameSlotStress, OneWriterSeveralReaders) {
  FrameSlot slot;
  std::atomic<int> failures{0};
  std::atomic<std::uint64_t> frames_seen{0};

  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      std::deque<SharedFrame> held;  // readers keep a few frames a while, then check them again
      std::uint64_t last_ts = 0;
      std::uint64_t seen = 0;
      for (;;) {
        const std::uint64_t s = slot.seq();
        const SharedFrame f = slot.latest();
        if (s > 0) {
          // seq s means publish s completed: the frame must be frame s or newer.
          if (!f || f->ts_ns < s || f->ts_ns < last_ts || !frame_is_whole(*f)) ++failures;
          if (f) {
            last_ts = f->ts_ns;
            ++seen;
            if ((f->ts_ns + static_cast<std::uint64_t>(r)) % 4 == 0) held.push_back(f);
          }
        }
        while (held.size() > static_cast<std::size_t>(r)) {
          if (!frame_is_whole(*held.front())) ++failures;
          held.pop_front();
        }
        if (s >= kFrames) break;
      }
      for (const auto& f : held) {
        if (!frame_is_whole(*f)) ++failures;
      }
      frames_seen += seen;
    });
  }

  std::vector<std::uint8_t> px(32 * 8 * 4 + 64);
  for (std::uint64_t i = 1; i <= kFrames; ++i) {
    const std::uint32_t w = width_of(i);
    std::fill(px.begin(), px.end(), static_cast<std::uint8_t>(i % 251));
    // Alternate tight and padded strides.
    const std::size_t stride = (i % 2 == 0) ? std::size_t{w} * 4 : std::size_t{w} * 4 + 8;
    slot.publish(w, 8, stride, px, i);
  }
  for (auto& t : readers) t.join();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(slot.seq(), kFrames);
  EXPECT_EQ(slot.frames(), kFrames);
  EXPECT_GT(frames_seen.load(), 0u);
  ASSERT_TRUE(slot.latest());
  EXPECT_EQ(slot.latest()->ts_ns, kFrames);
}

}  // namespace
}  // namespace brindlecast_core::frame
