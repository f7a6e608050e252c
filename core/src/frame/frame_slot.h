#pragma once
// FrameSlot: the latest-frame cell of one source. One producer publishes frames; any number of
// readers take the newest one, compare the change counter, and read age and input rate.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "base/clock.h"
#include "frame/frame.h"

namespace brindlecast_core::frame {

class FrameSlot {
 public:
  using TimePoint = brindlecast_base::Clock::time_point;

  // An empty cell timed by the system clock.
  FrameSlot();
  // An empty cell timed by `clock` (tests drive time through it); every time of the cell is
  // taken from it.
  explicit FrameSlot(std::shared_ptr<const brindlecast_base::Clock> clock);
  ~FrameSlot();
  FrameSlot(const FrameSlot&) = delete;
  FrameSlot& operator=(const FrameSlot&) = delete;

  // Copies a BGRA image whose rows lie `bytes_per_row` apart into the cell as the new latest
  // frame (padding dropped). Ignores, without any change, a zero size, a stride below width * 4,
  // or pixel data shorter than the last row's end; drops the frame, likewise without change,
  // when no memory can be had for it. Allocates nothing once a buffer of the size exists and
  // readers release frames promptly.
  void publish(std::uint32_t width, std::uint32_t height, std::size_t bytes_per_row,
               std::span<const std::uint8_t> pixels, std::uint64_t ts_ns);
  // Publishes a width x height frame whose packed BGRA bytes `fill` writes straight into the
  // cell's buffer (exactly width * 4 * height bytes), for producers that convert as they copy.
  // Ignores a zero size; drops the frame when no memory can be had, as `publish` does.
  // A borrowed callable (no copy, no allocation on the frame path).
  class Fill {
   public:
    template <class F>
    Fill(F& fn)
        : obj_(&fn), call_([](void* o, std::span<std::uint8_t> d) { (*static_cast<F*>(o))(d); }) {}
    void operator()(std::span<std::uint8_t> dst) const { call_(obj_, dst); }

   private:
    void* obj_;
    void (*call_)(void*, std::span<std::uint8_t>);
  };
  void publish_filled(std::uint32_t width, std::uint32_t height, std::uint64_t ts_ns, Fill fill);
  // Drops the latest frame; counts as a change.
  void clear();

  // The newest frame, or an empty handle.
  SharedFrame latest() const;
  // Change counter: +1 per publish and per clear (acquire load: a reader that sees N then takes
  // latest() gets a frame at least as new as publish N).
  std::uint64_t seq() const noexcept { return seq_.load(std::memory_order_acquire); }
  // Frames published since creation.
  std::uint64_t frames() const noexcept { return frames_.load(std::memory_order_relaxed); }
  // Milliseconds since the last publish; none when nothing was ever published.
  std::optional<std::uint64_t> age_ms() const;
  // Input rate in hundredths of a frame per second (recomputed at most once per second).
  std::uint64_t fps_x100() const noexcept { return fps_x100_.load(std::memory_order_relaxed); }
  double fps() const noexcept { return static_cast<double>(fps_x100()) / 100.0; }

 private:
  TimePoint now() const { return clock_->now(); }
  std::uint64_t ms_since_created_plus_1(TimePoint t) const;

  const std::shared_ptr<const brindlecast_base::Clock> clock_;
  const TimePoint created_;

  mutable std::mutex mu_;  // innermost lock: guards the members down to window_frames_
  SharedFrame latest_;
  SharedFrame retired_;  // the frame published before latest_, kept for its node and buffer
  TimePoint window_start_;
  std::uint64_t window_frames_ = 0;

  std::atomic<std::uint64_t> seq_{0};
  std::atomic<std::uint64_t> frames_{0};
  std::atomic<std::uint64_t> last_ms_{0};   // 0 = never; else ms since creation + 1
  std::atomic<std::uint64_t> fps_x100_{0};  // written under mu_
};

}  // namespace brindlecast_core::frame
