#pragma once
// TestPattern: the built-in test-pattern capture. A generator thread draws seven scrolling colour
// bars with a binary frame counter across the top and publishes them into the source's cell at a
// fixed rate.

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <thread>

#include "error/camera_error.h"
#include "frame/frame_slot.h"
#include "base/clock.h"
#include "sources/capture.h"
#include "sources/source_status.h"

namespace brindlecast_core::sources {

class TestPattern final : public CaptureHandle {
 public:
  // Sets `status` to "running" and starts the generator thread, which publishes width x height
  // frames into `slot` at `rate` frames per second, paced by `clock` (none: the system clock) from
  // its start (a late frame is followed at once by the next one; no frame number is skipped). A
  // width or height of 0 publishes nothing. Errors: Invalid for a rate of 0 or a frame too large to
  // allocate; Io "failed to spawn thread" when the thread cannot be created.
  static error::CameraResult<std::unique_ptr<TestPattern>> start(
      std::shared_ptr<frame::FrameSlot> slot, std::shared_ptr<SourceStatus> status,
      std::uint32_t width, std::uint32_t height, std::uint32_t rate,
      std::shared_ptr<const brindlecast_base::Clock> clock = nullptr);

  // Stops the generator and waits for it; it ends after the frame or sleep it is in.
  ~TestPattern() override;
  TestPattern(const TestPattern&) = delete;
  TestPattern& operator=(const TestPattern&) = delete;

  // A test pattern handles no action.
  bool control(std::string_view, std::int64_t) override { return false; }

  // Draws frame `n` with scroll offset `scroll` into `pixels` (exactly width * height * 4 bytes,
  // BGRA). The generator draws frame n with scroll offset 28 * n (wrapping).
  static void draw(std::span<std::uint8_t> pixels, std::uint32_t width, std::uint32_t height,
                   std::uint64_t n, std::uint32_t scroll);

 private:
  TestPattern() = default;

  std::shared_ptr<std::atomic<bool>> stop_;
  std::thread thread_;
};

}  // namespace brindlecast_core::sources
