#pragma once
// The sampling kernels of compositor::render: bilinear sampling of a source frame with 16.16
// column positions and 8-bit weights, blended over canvas rows. Internal to the compositor.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "compositor/geometry.h"
#include "frame/frame.h"

namespace brindlecast_core::compositor::detail {

// The column plan of one layer, shared by all of its rows: for each destination pixel, the left
// one of the two source pixels it reads and their weights (256 - wx, wx), each repeated for the
// four channels. When only the last source column is read, the pair is (last - 1, last) with
// weights (0, 256), so that two neighbouring pixels can always be loaded together.
struct Columns {
  std::vector<std::uint32_t> left;    // source column, per destination pixel
  std::vector<std::uint16_t> weight;  // 8 per destination pixel: 4 x (256 - wx), 4 x wx
  std::size_t count = 0;
  // When every pixel i reads source column direct + i alone (a 1:1 copy across): that first
  // column; otherwise -1.
  std::int64_t direct = -1;
};

// Builds the plan for `count` pixels starting at source position fx with step sx over a source
// `frame_width` pixels wide (positions clamp at the last column).
void plan_columns(Columns& out, float fx, float sx, std::uint32_t frame_width, std::size_t count);

// Everything one band needs to draw rows of one layer.
struct LayerJob {
  const frame::Frame* frame = nullptr;
  std::uint8_t* canvas = nullptr;
  std::size_t canvas_width = 0;
  Placement place;
  const Columns* columns = nullptr;
  // When set, each row is first filled with this background (B, G, R, 255): the layer covers the
  // whole canvas and is the first one drawn, so the canvas is filled row by row while the row is
  // in cache instead of in a pass of its own.
  const std::uint8_t* background = nullptr;
};

// Draws canvas rows [row_begin, row_end) of the layer (within its clipped rows).
void draw_rows(const LayerJob& job, std::int64_t row_begin, std::int64_t row_end);

}  // namespace brindlecast_core::compositor::detail
