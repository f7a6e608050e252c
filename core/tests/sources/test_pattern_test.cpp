#include "sources/test_pattern.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "sources/capture.h"
#include "sources/fake_clock.h"

namespace brindlecast_core::sources {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;

using Bgra = std::array<std::uint8_t, 4>;
constexpr Bgra kWhite{255, 255, 255, 255};
constexpr Bgra kBlack{0, 0, 0, 255};
constexpr Bgra kYellow{0, 255, 255, 255};
constexpr Bgra kCyan{255, 255, 0, 255};
constexpr Bgra kGreen{0, 255, 0, 255};
constexpr Bgra kMagenta{255, 0, 255, 255};
constexpr Bgra kRed{0, 0, 255, 255};
constexpr Bgra kBlue{255, 0, 0, 255};

Bgra pixel(const std::vector<std::uint8_t>& px, std::uint32_t width, std::uint32_t x,
           std::uint32_t y) {
  const std::size_t i = (std::size_t{y} * width + x) * 4;
  return {px[i], px[i + 1], px[i + 2], px[i + 3]};
}

std::vector<std::uint8_t> drawn(std::uint32_t w, std::uint32_t h, std::uint64_t n,
                                std::uint32_t scroll) {
  std::vector<std::uint8_t> px(std::size_t{w} * h * 4, 0);
  TestPattern::draw(px, w, h, n, scroll);
  return px;
}

// A running pattern on a fake clock whose sleeps from `hold_at` on block.
struct Running {
  std::shared_ptr<frame::FrameSlot> slot = std::make_shared<frame::FrameSlot>();
  std::shared_ptr<SourceStatus> status = std::make_shared<SourceStatus>();
  std::shared_ptr<FakeClock> clock;
  std::unique_ptr<TestPattern> handle;

  Running(std::uint32_t w, std::uint32_t h, std::uint32_t rate, std::size_t hold_at,
          std::map<std::size_t, std::chrono::nanoseconds> lags = {})
      : clock(std::make_shared<FakeClock>(hold_at)) {
    for (auto [call, lag] : lags) clock->add_lag(call, lag);
    auto started = TestPattern::start(slot, status, w, h, rate, clock);
    if (started) handle = std::move(*started);
  }
  ~Running() {
    clock->release();
    handle.reset();
  }
};

TEST(TestPatternDraw, BarsAt1280AreAbout183PixelsWideInOrder) {
  const auto px = drawn(1280, 720, 0, 0);
  // Column x shows bar 7x / 1280: the edges fall at 183, 366, 549, 732, 915, 1098.
  struct Case {
    std::uint32_t x;
    Bgra colour;
  };
  const Case cases[] = {{0, kWhite},     {182, kWhite},   {183, kYellow}, {365, kYellow},
                        {366, kCyan},    {548, kCyan},    {549, kGreen},  {731, kGreen},
                        {732, kMagenta}, {914, kMagenta}, {915, kRed},    {1097, kRed},
                        {1098, kBlue},   {1279, kBlue}};
  for (const auto& c : cases) {
    for (std::uint32_t y : {40u, 300u, 719u}) {
      EXPECT_EQ(pixel(px, 1280, c.x, y), c.colour) << "x=" << c.x << " y=" << y;
    }
  }
}

TEST(TestPatternDraw, CounterStripIs40RowsOf32BlocksAt1280) {
  const auto px = drawn(1280, 720, 5, 0);
  // Frame 5 = bits 2 and 0: blocks 29 and 31 white, every other block black, rows 0 to 39.
  for (std::uint32_t k = 0; k < 32; ++k) {
    const Bgra want = (k == 29 || k == 31) ? kWhite : kBlack;
    for (std::uint32_t x : {40 * k, 40 * k + 39}) {
      for (std::uint32_t y : {0u, 39u}) {
        EXPECT_EQ(pixel(px, 1280, x, y), want) << "block " << k << " x=" << x << " y=" << y;
      }
    }
  }
  // Row 40 is the first bar row again.
  EXPECT_EQ(pixel(px, 1280, 0, 40), kWhite);
  EXPECT_EQ(pixel(px, 1280, 40 * 29, 40), kBlue);  // 7 * 1160 / 1280 = 6
}

TEST(TestPatternDraw, FrameZeroHasAnAllBlackStrip) {
  const auto px = drawn(1280, 720, 0, 0);
  for (std::uint32_t x = 0; x < 1280; ++x) {
    ASSERT_EQ(pixel(px, 1280, x, 0), kBlack) << x;
    ASSERT_EQ(pixel(px, 1280, x, 39), kBlack) << x;
  }
}

TEST(TestPatternDraw, MostSignificantBitIsLeftmost) {
  const auto px = drawn(1280, 720, std::uint64_t{1} << 31, 0);
  EXPECT_EQ(pixel(px, 1280, 0, 0), kWhite);
  for (std::uint32_t k = 1; k < 32; ++k) EXPECT_EQ(pixel(px, 1280, 40 * k, 0), kBlack) << k;
}

TEST(TestPatternDraw, ColumnsPast31BlocksRepeatBitZero) {
  // Width 1000: blocks of 31 pixels; block 31 spans 961..991, columns 992..999 are block 32.
  struct Case {
    std::uint64_t n;
    Bgra block30, block31, tail;
  };
  const Case cases[] = {
      {1, kBlack, kWhite, kWhite},
      {2, kWhite, kBlack, kBlack},
      {4, kBlack, kBlack, kBlack},
      {5, kBlack, kWhite, kWhite},
  };
  for (const auto& c : cases) {
    const auto px = drawn(1000, 100, c.n, 0);
    EXPECT_EQ(pixel(px, 1000, 930, 0), c.block30) << c.n;
    EXPECT_EQ(pixel(px, 1000, 960, 0), c.block30) << c.n;
    EXPECT_EQ(pixel(px, 1000, 961, 0), c.block31) << c.n;
    EXPECT_EQ(pixel(px, 1000, 991, 0), c.block31) << c.n;
    for (std::uint32_t x = 992; x < 1000; ++x) EXPECT_EQ(pixel(px, 1000, x, 30), c.tail) << c.n;
    EXPECT_EQ(pixel(px, 1000, 999, 31), kBlue) << "row 31 is a bar row";
  }
}

TEST(TestPatternDraw, NarrowFramesGetOnePixelBlocksInOneRow) {
  // Width 40 (< 64): blocks of 1 pixel, strip 1 row. n = 0b1011 sets blocks 28, 30, 31.
  const auto px = drawn(40, 10, 0b1011, 0);
  for (std::uint32_t x = 0; x < 40; ++x) {
    const bool set = x == 28 || x == 30 || x >= 31;
    EXPECT_EQ(pixel(px, 40, x, 0), set ? kWhite : kBlack) << x;
  }
  // Row 1 is bars: 7 bars over 40 columns, bar = 7x / 40.
  EXPECT_EQ(pixel(px, 40, 0, 1), kWhite);
  EXPECT_EQ(pixel(px, 40, 6, 1), kYellow);  // 42 / 40 = 1
  EXPECT_EQ(pixel(px, 40, 39, 9), kBlue);   // 273 / 40 = 6
}

TEST(TestPatternDraw, ScrollWrapsInThirtyTwoBits) {
  // scroll + 7x wraps modulo 2^32: with scroll = 2^32 - 7, column 1 is back at 0 (white) while
  // column 0 sits at the far end of the bar cycle.
  const auto px = drawn(64, 8, 0, 0xFFFFFFF9u);
  // (2^32 - 7) / 64 = 67108863, mod 7 = 67108863 - 7 * 9586980 = 3 (green).
  EXPECT_EQ(pixel(px, 64, 0, 4), kGreen);
  EXPECT_EQ(pixel(px, 64, 1, 4), kWhite);
}

TEST(TestPattern, ConsecutiveFramesShiftFourPixelsLeft) {
  Running run(1280, 720, 30, /*hold_at=*/2);
  ASSERT_TRUE(run.handle);
  // Blocked in the second sleep: frames 0 and 1 are out. Take frame 0 from a held copy.
  ASSERT_TRUE(run.clock->wait_for_sleeps(2));
  const auto second = run.slot->latest();
  ASSERT_TRUE(second);
  const auto first = drawn(1280, 720, 0, 0);
  const auto& px = second->data;
  for (std::uint32_t y : {40u, 719u}) {
    for (std::uint32_t x = 0; x + 4 < 1280; ++x) {
      ASSERT_EQ(pixel(px, 1280, x, y), pixel(first, 1280, x + 4, y)) << x;
    }
  }
  EXPECT_EQ(pixel(px, 1280, 40 * 31, 0), kWhite);  // the strip counts frame 1
  EXPECT_EQ(pixel(px, 1280, 40 * 30, 0), kBlack);
}

TEST(TestPattern, PublishesExactFramesAndSetsRunning) {
  Running run(64, 16, 30, /*hold_at=*/1);
  ASSERT_TRUE(run.handle);
  EXPECT_EQ(run.status->get(), "running");
  ASSERT_TRUE(run.clock->wait_for_sleeps(1));
  EXPECT_EQ(run.slot->frames(), 1u);
  const auto f = run.slot->latest();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->width, 64u);
  EXPECT_EQ(f->height, 16u);
  EXPECT_EQ(f->ts_ns, 0u);
  EXPECT_EQ(f->data, drawn(64, 16, 0, 0));
}

TEST(TestPattern, PacesFromItsStartTime) {
  Running run(32, 8, 30, /*hold_at=*/5);
  ASSERT_TRUE(run.handle);
  ASSERT_TRUE(run.clock->wait_for_sleeps(5));
  // n / 30 s after t0, in whole nanoseconds: 33333333, 66666666, 100000000, 133333333, 166666666.
  const std::vector<std::chrono::nanoseconds> want{33333333ns, 33333333ns, 33333334ns, 33333333ns,
                                                   33333333ns};
  EXPECT_EQ(run.clock->sleeps(), want);
  const auto f = run.slot->latest();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->ts_ns, 133333333u);  // frame 4
  EXPECT_EQ(run.slot->frames(), 5u);
}

TEST(TestPattern, LateFrameIsFollowedAtOnceWithoutSkippingANumber) {
  // Reading 4 of the clock is frame 1's elapsed time (readings: t0, then per frame its timestamp
  // and its elapsed time). Frame 1 finishes 100 ms late.
  Running run(64, 8, 30, /*hold_at=*/2, {{4, 100ms}});
  ASSERT_TRUE(run.handle);
  ASSERT_TRUE(run.clock->wait_for_sleeps(2));
  // Frames 2 and 3 follow at once (their targets, 66.7 ms and 100 ms, have passed; frame 3's
  // target of 133.3 ms is reached exactly), frame 4 waits for 166.7 ms.
  const std::vector<std::chrono::nanoseconds> want{33333333ns, 33333333ns};
  EXPECT_EQ(run.clock->sleeps(), want);
  EXPECT_EQ(run.slot->frames(), 5u);
  const auto f = run.slot->latest();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->ts_ns, 133333333u);
  // The strip shows frame 4 (0b100: block 29 of 2-pixel blocks at width 64): no number skipped.
  EXPECT_EQ(f->data, drawn(64, 8, 4, 4 * 28));
}

TEST(TestPattern, RateZeroIsRefused) {
  auto slot = std::make_shared<frame::FrameSlot>();
  auto status = std::make_shared<SourceStatus>();
  auto r = TestPattern::start(slot, status, 1280, 720, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), error::ErrorKind::Invalid);
  EXPECT_EQ(status->get(), "");
  EXPECT_EQ(slot->seq(), 0u);
}

TEST(TestPattern, OversizedFrameIsRefused) {
  auto slot = std::make_shared<frame::FrameSlot>();
  auto status = std::make_shared<SourceStatus>();
  auto r = TestPattern::start(slot, status, 0xFFFFFFFFu, 0xFFFFFFFFu, 30);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), error::ErrorKind::Invalid);
  EXPECT_EQ(status->get(), "");
}

TEST(TestPattern, ZeroSizePublishesNothing) {
  Running run(0, 720, 30, /*hold_at=*/3);
  ASSERT_TRUE(run.handle);
  ASSERT_TRUE(run.clock->wait_for_sleeps(3));
  EXPECT_EQ(run.slot->seq(), 0u);
  EXPECT_FALSE(run.slot->latest());
}

TEST(TestPattern, RealClockRunsAndStopsOnRelease) {
  auto slot = std::make_shared<frame::FrameSlot>();
  auto status = std::make_shared<SourceStatus>();
  auto r = TestPattern::start(slot, status, 64, 36, 200);
  ASSERT_TRUE(r);
  const auto deadline = std::chrono::steady_clock::now() + 10s;  // failure guard only
  while (slot->frames() < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_GE(slot->frames(), 3u);
  r->reset();  // joins the generator
  const auto after = slot->frames();
  const auto seq = slot->seq();
  EXPECT_EQ(slot->frames(), after);
  EXPECT_EQ(slot->seq(), seq);
}

TEST(TestPattern, ReleaseDuringTheSleepEndsAfterIt) {
  // At 1 frame per second the generator sleeps about 1 s after frame 0; releasing in that time
  // ends it when the sleep is over, before a second frame.
  auto slot = std::make_shared<frame::FrameSlot>();
  auto status = std::make_shared<SourceStatus>();
  auto r = TestPattern::start(slot, status, 16, 16, 1);
  ASSERT_TRUE(r);
  const auto deadline = std::chrono::steady_clock::now() + 10s;  // failure guard only
  while (slot->frames() < 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  r->reset();
  EXPECT_EQ(slot->frames(), 1u);
}

TEST(CaptureHandles, ControlIsRefusedByBuiltInHandles) {
  Running run(16, 16, 30, /*hold_at=*/1);
  ASSERT_TRUE(run.handle);
  Passive passive;
  const std::pair<const char*, std::int64_t> actions[] = {
      {"pause", 1}, {"loop", 0}, {"restart", -5}, {"", 0}};
  for (auto [action, value] : actions) {
    EXPECT_FALSE(run.handle->control(action, value)) << action;
    EXPECT_FALSE(passive.control(action, value)) << action;
  }
}

TEST(SourceStatus, StartsEmptyAndKeepsTheLastText) {
  SourceStatus s;
  EXPECT_EQ(s.get(), "");
  s.set("waiting for renderer");
  s.set("running");
  EXPECT_EQ(s.get(), "running");
}

}  // namespace
}  // namespace brindlecast_core::sources
