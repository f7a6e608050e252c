/*
 * Checks the pictures and timing a camera's stream is built from: the solid placeholder, the
 * format, the tick period, and the hub that chooses between the newest frame and the placeholder.
 * The hub reads its time from a ManualClock that the tests move by hand, so the one-second limit
 * is tested to the nanosecond without sleeping. Buffers are compared by pointer, which shows that
 * the hub passes on the producer's own buffer.
 */
#include "extension/frame_hub.h"

#include <gtest/gtest.h>

#include "base/testing/manual_clock.h"
#include "extension/streams.h"

namespace brindlecast_extension {
namespace {

using namespace std::chrono_literals;
using brindlecast_base::testing::ManualClock;

CameraConfig config(std::int64_t w, std::int64_t h,
                    std::optional<std::string> placeholder = std::nullopt) {
  return CameraConfig{
      "cam", "Cam", "8068CC6B-4E07-4652-B209-09CA6B99AAE5", w, h, 30, std::move(placeholder)};
}

// Every pixel of every row is (b, g, r, 255); the row padding stays zero.
void expect_solid(const mediaio::PixelBuffer& b, std::uint8_t red, std::uint8_t green,
                  std::uint8_t blue) {
  for (std::int32_t y = 0; y < b.height(); ++y) {
    // Rows start bytes_per_row apart, which can be more than width * 4.
    const std::uint8_t* row = b.data() + static_cast<std::size_t>(y) * b.bytes_per_row();
    for (std::int32_t x = 0; x < b.width(); ++x) {
      const std::uint8_t* p = row + x * 4;
      ASSERT_EQ((std::array<std::uint8_t, 4>{p[0], p[1], p[2], p[3]}),
                (std::array<std::uint8_t, 4>{blue, green, red, 255}))
          << "pixel " << x << "," << y;
    }
    for (std::size_t k = static_cast<std::size_t>(b.width()) * 4; k < b.bytes_per_row(); ++k)
      ASSERT_EQ(row[k], 0);
  }
}

TEST(FrameHub, PlaceholderIsTheConfiguredColourOnEveryRow) {
  struct Case {
    std::optional<std::string> colour;
    std::uint8_t r, g, b;
  };
  const Case cases[] = {{std::nullopt, 0, 0, 0},
                        {"#00ff00", 0, 255, 0},
                        {"#102030", 0x10, 0x20, 0x30},
                        {"0f0", 0, 0, 0}};
  for (const auto& c : cases) {
    // 33 pixels make rows of 132 bytes in buffers of 192 bytes per row.
    auto b = makePlaceholder(config(33, 7, c.colour));
    ASSERT_TRUE(b);
    EXPECT_EQ(b->width(), 33);
    EXPECT_EQ(b->height(), 7);
    EXPECT_GT(b->bytes_per_row(), 33u * 4);
    EXPECT_EQ(b->pixel_format(), mediaio::kPixelFormatBGRA);
    expect_solid(*b, c.r, c.g, c.b);
  }
  // A size outside the device bounds, here a width of 0 and of 3841, gives no buffer at all.
  EXPECT_FALSE(makePlaceholder(config(0, 7)));
  EXPECT_FALSE(makePlaceholder(config(3841, 7)));
}

TEST(FrameHub, FormatIsBgraAtTheSizeWithOneOverFpsSeconds) {
  CameraConfig c = config(1920, 1080);
  c.fps = 24;
  const auto f = makeFormat(c);
  EXPECT_EQ(f.video, (mediaio::VideoFormat{mediaio::kPixelFormatBGRA, 1920, 1080}));
  EXPECT_EQ(f.frame_duration, (mediaio::Duration{1, 24}));
}

// The fraction is cut, not rounded: at 24 per second the exact period is 41,666,666.67 ns, and the
// result ends in 666.
TEST(FrameHub, TickPeriodIsOneSecondOverFpsRoundedDown) {
  EXPECT_EQ(tick_interval_ns(30), 33'333'333u);
  EXPECT_EQ(tick_interval_ns(60), 16'666'666u);
  EXPECT_EQ(tick_interval_ns(24), 41'666'666u);
  EXPECT_EQ(tick_interval_ns(1), 1'000'000'000u);
}

TEST(FrameHub, KeepsTheNewestFrameByReferenceForLessThanOneSecond) {
  ManualClock clock(ManualClock::time_point(100s));
  auto hub = FrameHub::make(config(64, 32), clock);
  ASSERT_TRUE(hub);

  // Before the first store the hub already answers with its placeholder, so a caller has a picture
  // from the start.
  auto first = hub->current();
  EXPECT_FALSE(first.live);
  EXPECT_EQ(first.buffer, hub->placeholder());

  auto a = mediaio::PixelBuffer::create(64, 32);
  ASSERT_TRUE(hub->store(a));
  EXPECT_EQ(hub->current().buffer, a);  // the same buffer, not a copy
  EXPECT_TRUE(hub->current().live);
  clock.advance(999'999'999ns);
  EXPECT_EQ(hub->current().buffer, a);
  clock.advance(1ns);  // exactly one second old: stale
  EXPECT_FALSE(hub->current().live);
  EXPECT_EQ(hub->current().buffer, hub->placeholder());

  // The stale frame stays referenced until a newer one replaces it.
  std::weak_ptr<mediaio::PixelBuffer> held = a;
  // With the test's own reference gone, only the hub can be keeping the buffer alive.
  a.reset();
  EXPECT_FALSE(held.expired());
  auto b = mediaio::PixelBuffer::create(64, 32);
  ASSERT_TRUE(hub->store(b));
  EXPECT_TRUE(held.expired());
  EXPECT_EQ(hub->current().buffer, b);
}

TEST(FrameHub, DropsFramesOfAnotherSize) {
  ManualClock clock(ManualClock::time_point(5s));
  auto hub = FrameHub::make(config(64, 32), clock);
  ASSERT_TRUE(hub);
  auto good = mediaio::PixelBuffer::create(64, 32);
  ASSERT_TRUE(hub->store(good));
  // 32x64 has as many pixels as 64x32, so comparing the area would not be enough. The clock stands
  // still here, which keeps `good` fresh: if it disappears, a refused frame has displaced it.
  for (auto [w, h] : {std::pair{65, 32}, {64, 31}, {32, 64}, {1920, 1080}}) {
    EXPECT_FALSE(hub->store(mediaio::PixelBuffer::create(w, h))) << w << "x" << h;
    EXPECT_EQ(hub->current().buffer, good);
  }
  // Null is refused like a wrong size and leaves the held frame in place.
  EXPECT_FALSE(hub->store(nullptr));
  EXPECT_EQ(hub->current().buffer, good);
}

}  // namespace
}  // namespace brindlecast_extension
