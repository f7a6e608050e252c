#pragma once
// Pipeline: keys one presenter frame at a time (segmentation through Segment, MaskPost, back-off
// after repeated failures) and packs the result into a PresenterPacket. Owned and used by the
// presenter thread only.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "frame/frame.h"
#include "keying/keying_settings.h"
#include "keying/mask_post.h"
#include "presenter/packet.h"
#include "presenter/segment.h"

namespace brindlecast_core::presenter {

// More consecutive segmentation errors than this start a back-off.
inline constexpr std::uint32_t kErrorsBeforeBackOff = 4;
inline constexpr std::chrono::milliseconds kBackOff{1000};

class Pipeline {
 public:
  using TimePoint = brindlecast_base::Clock::time_point;
  using ClockPtr = std::shared_ptr<const brindlecast_base::Clock>;

  // `segmenter` may be null: frames then pass with status Original. `clock` times segmentation
  // and post-processing for seg_ms and post_ms (none: the system clock).
  explicit Pipeline(std::unique_ptr<Segment> segmenter, ClockPtr clock = nullptr);

  // Keys `frame` with `settings` at monotonic time `now` and packs the packet (the next
  // sequence number).
  Packet process(const frame::Frame& frame, const keying::KeyingSettings& settings, TimePoint now);
  // Packs a packet with the next sequence number: the frame's colour when `colour` is given, the
  // mask when `mask` is given, the settings' x, y and scale.
  Packet pack(const frame::Frame* colour, const keying::Mask* mask, Status status,
              const keying::KeyingSettings& settings);

  const keying::MaskPost& mask_post() const noexcept { return mask_post_; }
  const std::optional<std::string>& last_error() const noexcept { return last_error_; }
  const std::optional<TimePoint>& back_off_until() const noexcept { return back_off_until_; }
  std::uint64_t errors_total() const noexcept { return errors_total_; }
  double seg_ms() const noexcept { return seg_ms_; }
  double post_ms() const noexcept { return post_ms_; }
  std::uint32_t consecutive_errors() const noexcept { return consecutive_errors_; }
  std::uint32_t frame_counter() const noexcept { return frame_counter_; }
  std::optional<keying::SegQuality> applied_quality() const noexcept { return applied_quality_; }
  std::uint64_t sequence() const noexcept { return sequence_; }

 private:
  void fail(std::string text, TimePoint now);

  const ClockPtr clock_;
  keying::MaskPost mask_post_;
  std::optional<std::string> last_error_;
  std::optional<TimePoint> back_off_until_;
  std::unique_ptr<Segment> segmenter_;
  std::uint64_t errors_total_ = 0;
  double seg_ms_ = 0.0;
  double post_ms_ = 0.0;
  std::uint32_t consecutive_errors_ = 0;
  std::uint32_t frame_counter_ = 0;
  std::optional<keying::SegQuality> applied_quality_;
  std::uint64_t sequence_ = 0;
};

}  // namespace brindlecast_core::presenter
