#pragma once
// MaskPost: smooths the person-segmentation mask of the presenter before it is sent: a box
// blur whose radius follows edge_softness, then a blend with the previous mask that follows
// mask_stabilization. It keeps the last processed mask, which is also the mask sent with keyed
// presenter packets.

#include <cstdint>
#include <optional>
#include <vector>

#include "keying/keying_settings.h"

namespace brindlecast_core::keying {

// One byte per pixel, rows top to bottom: width * height bytes.
struct Mask {
  std::vector<std::uint8_t> data;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  friend bool operator==(const Mask&, const Mask&) = default;
};

// Blur radius 0 to 4: clamp(edge_softness, 0, 1) * 4 rounded half away from zero (NaN: 0).
std::uint32_t blur_radius(float edge_softness) noexcept;
// Blend weight of the previous mask, 0 to 217: trunc(clamp(mask_stabilization, 0, 1) * 0.85 *
// 256) (NaN: 0).
std::uint32_t blend_weight(float mask_stabilization) noexcept;

// One box-filter pass over `lines` lines of `length` samples each: sample i of line l sits at
// src[l * line_step + i * sample_step]. Each output sample is the truncated mean of the 2r + 1
// samples centred on it; positions before the start or past the end of the line take the first
// or last sample. `dst` uses the same layout and must not overlap `src`.
void blur_pass(const std::uint8_t* src, std::uint8_t* dst, std::uint32_t lines,
               std::uint32_t length, std::size_t line_step, std::size_t sample_step,
               std::uint32_t r);

class MaskPost {
 public:
  // Blurs `mask` (horizontally into the scratch buffer, then vertically back), blends it with
  // the last mask when that has the same size and the weight is not 0, and keeps the result as
  // the last mask. A mask whose byte count is not width * height is stored as it is.
  void apply(Mask mask, const KeyingSettings& settings);
  // The last processed mask, or none.
  const std::optional<Mask>& last() const noexcept { return last_; }
  // Forgets the last mask (the next one is not blended with it).
  void drop() noexcept { last_.reset(); }

 private:
  std::vector<std::uint8_t> scratch_;
  std::vector<std::uint16_t> column_sums_;  // running sums of the vertical pass
  std::optional<Mask> last_;
};

}  // namespace brindlecast_core::keying
