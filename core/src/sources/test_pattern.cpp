/*
 * Generates a moving colour-bar picture with a binary frame counter along the top and publishes it
 * to a frame slot at a fixed rate. Starting validates the arguments, allocates the one pixel
 * buffer and hands it to a dedicated thread, which redraws that buffer for each frame. The
 * returned handle and the thread share only a stop flag; destroying the handle raises the flag and
 * joins the thread, so nothing is published afterwards.
 */
#include "sources/test_pattern.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace brindlecast_core::sources {

namespace {

using error::CameraError;
using error::CameraResult;

// The bars in order, as B, G, R, A.
constexpr std::array<std::array<std::uint8_t, 4>, 7> kBars{{
    {255, 255, 255, 255},  // white
    {0, 255, 255, 255},    // yellow
    {255, 255, 0, 255},    // cyan
    {0, 255, 0, 255},      // green
    {255, 0, 255, 255},    // magenta
    {0, 0, 255, 255},      // red
    {255, 0, 0, 255},      // blue
}};

constexpr std::uint64_t kNanosPerSecond = 1'000'000'000;

// n / rate seconds in nanoseconds, exact and without overflow for any n.
std::uint64_t target_ns(std::uint64_t n, std::uint32_t rate) {
  // Whole seconds and the remainder are scaled apart, so the remainder's product stays below 2^32
  // * 10^9 and fits 64 bits. Frame 100 at 30 per second gives 3 s + 10 * 10^9 / 30 = 3,333,333,333
  // ns. The rate must not be zero.
  return (n / rate) * kNanosPerSecond + (n % rate) * kNanosPerSecond / rate;
}

std::uint64_t nanos_between(brindlecast_base::Clock::time_point from,
                            brindlecast_base::Clock::time_point to) {
  const auto d = std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count();
  // A negative difference becomes 0, since the unsigned cast would turn it into a huge elapsed
  // time.
  return d <= 0 ? 0 : static_cast<std::uint64_t>(d);
}

// Everything the thread needs, owned by the thread itself; only the stop flag is shared with the
// handle.
struct Generator {
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<frame::FrameSlot> slot;
  std::shared_ptr<const brindlecast_base::Clock> clock;
  std::vector<std::uint8_t> pixels;  // zeroed, width * height * 4 bytes
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t rate = 0;

  void run() {
    const brindlecast_base::Clock::time_point t0 = clock->now();
    std::uint64_t n = 0;
    std::uint32_t scroll = 0;
    while (!stop->load(std::memory_order_acquire)) {
      if (width != 0 && height != 0) TestPattern::draw(pixels, width, height, n, scroll);
      slot->publish(width, height, std::size_t{width} * 4, pixels, nanos_between(t0, clock->now()));
      ++n;
      // Deadlines count from t0 rather than from the previous frame, so sleep errors don't add up.
      // A late frame skips the sleep, and the following ones run back to back until the schedule
      // is met again.
      const std::uint64_t target = target_ns(n, rate);
      const brindlecast_base::Clock::time_point now = clock->now();
      const std::uint64_t elapsed = nanos_between(t0, now);
      if (elapsed < target) {
        clock->sleep_until(now + std::chrono::nanoseconds(target - elapsed), [] { return false; });
      }
      // Each pixel weighs 7 in the bar formula, so 28 moves the bars 4 pixels left per frame.
      scroll += 28;
    }
  }
};

}  // namespace

void TestPattern::draw(std::span<std::uint8_t> pixels, std::uint32_t width, std::uint32_t height,
                       std::uint64_t n, std::uint32_t scroll) {
  if (width == 0 || height == 0) return;
  const std::size_t row_bytes = std::size_t{width} * 4;
  // Dividing the buffer size avoids an overflowing row_bytes * height.
  if (pixels.size() / row_bytes < height) return;  // too small a buffer: draw nothing
  // At least 1, because the strip divides by it. A width of 1920 gives 60-pixel blocks, exactly 32
  // across.
  const std::uint32_t block = std::max<std::uint32_t>(width / 32, 1);
  const std::uint32_t strip_rows = std::min(height, block);
  std::uint8_t* const base = pixels.data();

  // The bar rows are all alike: draw the first one below the strip and copy it down.
  if (strip_rows < height) {
    std::uint8_t* row = base + std::size_t{strip_rows} * row_bytes;
    for (std::uint32_t x = 0; x < width; ++x) {
      // Unsigned 32-bit arithmetic, wrapping like the scroll offset itself.
      const std::uint32_t bar = (scroll + 7u * x) / width % 7;
      std::memcpy(row + std::size_t{x} * 4, kBars[bar].data(), 4);
    }
    for (std::uint32_t y = strip_rows + 1; y < height; ++y) {
      std::memcpy(base + std::size_t{y} * row_bytes, row, row_bytes);
    }
  }

  // The counter strip: block k shows bit 31 - k of n (bit 0 for every block from 31 on).
  std::uint8_t* strip = base;
  for (std::uint32_t x = 0; x < width; ++x) {
    const std::uint32_t k = x / block;
    const unsigned bit = k <= 30 ? 31 - k : 0;
    // The highest bit is leftmost: for n = 5, blocks 29 and 31 are white and the others black.
    const std::uint8_t v = ((n >> bit) & 1) != 0 ? 255 : 0;
    std::uint8_t* p = strip + std::size_t{x} * 4;
    p[0] = v;
    p[1] = v;
    p[2] = v;
    p[3] = 255;
  }
  for (std::uint32_t y = 1; y < strip_rows; ++y) {
    std::memcpy(base + std::size_t{y} * row_bytes, strip, row_bytes);
  }
}

CameraResult<std::unique_ptr<TestPattern>> TestPattern::start(
    std::shared_ptr<frame::FrameSlot> slot, std::shared_ptr<SourceStatus> status,
    std::uint32_t width, std::uint32_t height, std::uint32_t rate,
    std::shared_ptr<const brindlecast_base::Clock> clock) {
  if (!slot) return CameraError::invalid("test pattern without a frame slot");
  if (rate == 0)
    return CameraError::invalid("test pattern rate must be at least 1 frame per second");
  std::uint64_t bytes = 0;
  if (__builtin_mul_overflow(std::uint64_t{width}, std::uint64_t{height}, &bytes) ||
      __builtin_mul_overflow(bytes, std::uint64_t{4}, &bytes)) {
    return CameraError::invalid("test pattern size " + std::to_string(width) + "x" +
                                std::to_string(height) + " is too large");
  }

  auto gen = std::make_unique<Generator>();
  try {
    // Allocating before the thread exists lets a size that memory can't hold come back as an error
    // from start.
    gen->pixels.assign(static_cast<std::size_t>(bytes), 0);
  } catch (const std::bad_alloc&) {
    return CameraError::invalid("test pattern size " + std::to_string(width) + "x" +
                                std::to_string(height) + " is too large");
  } catch (const std::length_error&) {
    return CameraError::invalid("test pattern size " + std::to_string(width) + "x" +
                                std::to_string(height) + " is too large");
  }
  std::unique_ptr<TestPattern> handle(new TestPattern());
  handle->stop_ = std::make_shared<std::atomic<bool>>(false);
  gen->stop = handle->stop_;
  gen->slot = std::move(slot);
  gen->clock = clock ? std::move(clock) : brindlecast_base::shared_system_clock();
  gen->width = width;
  gen->height = height;
  gen->rate = rate;

  try {
    // The thread takes over the generator. An exception leaving the thread function would
    // terminate the process, hence the catch-all inside.
    handle->thread_ = std::thread([g = std::move(gen)]() mutable {
      try {
        g->run();
      } catch (...) {
        // A failure inside the generator ends it quietly; releasing the handle still joins.
      }
    });
  } catch (const std::system_error& e) {
    return CameraError::io("failed to spawn thread: " + e.code().message());
  }
  // Set only once the thread has started, so a failed start leaves the text untouched.
  if (status) status->set("running");
  return handle;
}

TestPattern::~TestPattern() {
  // The flag must be raised before the join, or the loop would never end. After a failed thread
  // start there is nothing to join.
  if (stop_) stop_->store(true, std::memory_order_release);
  if (thread_.joinable()) thread_.join();
}

}  // namespace brindlecast_core::sources
