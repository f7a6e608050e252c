#pragma once
// Where a layer lands on the canvas and how the canvas is cut into row bands. Part of
// compositor::render, exposed for its tests.

#include <cstdint>
#include <limits>
#include <optional>

#include "config/camera.h"

namespace brindlecast_core::compositor {

// Float -> integer conversions that saturate at the type's limits and take NaN to 0.
inline std::int64_t saturate_i64(float v) {
  if (!(v == v)) return 0;
  if (v >= 9223372036854775808.0f) return std::numeric_limits<std::int64_t>::max();
  if (v < -9223372036854775808.0f) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}
inline std::uint64_t saturate_u64(float v) {
  if (!(v > 0.0f)) return 0;  // NaN, 0 and negatives
  if (v >= 18446744073709551616.0f) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

// One layer placed on a W x H canvas from an fw x fh source frame.
struct Placement {
  // The placed rectangle in whole canvas pixels, before clipping: columns x0..x1-1, rows y0..y1-1.
  std::int64_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  // The part inside the canvas (clipped).
  std::int64_t cx0 = 0, cy0 = 0, cx1 = 0, cy1 = 0;
  // Source origin and source pixels per canvas pixel.
  float ox = 0, oy = 0, sx = 0, sy = 0;
  // Coverage weight: opacity in 256ths (256 = opaque).
  std::uint32_t a256 = 0;

  bool operator==(const Placement&) const = default;
};

// The placement of `layer`, or none when the layer draws nothing (invisible, not opaque at all,
// a crop under one source pixel, a rectangle under one canvas pixel, or wholly off the canvas).
// All geometry is single-precision float; rounding is to nearest with halves away from zero.
std::optional<Placement> place_layer(const config::Layer& layer, std::uint32_t width,
                                     std::uint32_t height, std::uint32_t frame_width,
                                     std::uint32_t frame_height);

// How the clipped rows of a layer are cut: `chunks` consecutive runs of `rows_per_band` rows
// (the last may be shorter).
struct BandPlan {
  std::uint64_t bands = 1;
  std::uint64_t rows_per_band = 0;
  std::uint64_t chunks = 0;

  bool operator==(const BandPlan&) const = default;
};

// min(rows, 4) bands when cols * rows exceeds 300 000 pixels, otherwise one.
BandPlan plan_bands(std::uint64_t cols, std::uint64_t rows);

}  // namespace brindlecast_core::compositor
