/*
 * Draws a composition's layers into a BGRA canvas and samples a canvas down or up to an RGBA
 * preview. For each layer, render() finds the placement, plans the source columns once, then draws
 * the rows directly or in bands that share that plan and write separate rows. Layers are strictly
 * sequential because blending reads what earlier ones left. The background fill waits for the
 * first drawable layer, which may do it itself.
 */
#include "compositor/compositor.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

#include "compositor/geometry.h"
#include "compositor/sample.h"

namespace brindlecast_core::compositor {

namespace {

// width * height * 4 in 64 bits, or none on overflow.
bool canvas_bytes(std::uint32_t width, std::uint32_t height, std::uint64_t& bytes) {
  // The product of two 32-bit sizes always fits, but the factor 4 can overflow: 2^31 x 2^31 is
  // 2^62, and four times that is 2^64.
  return !__builtin_mul_overflow(std::uint64_t{width}, std::uint64_t{height}, &bytes) &&
         !__builtin_mul_overflow(bytes, std::uint64_t{4}, &bytes);
}

void check_canvas(std::size_t size, std::uint32_t width, std::uint32_t height, const char* what) {
  std::uint64_t bytes = 0;
  if (!canvas_bytes(width, height, bytes) || bytes != size) {
    throw std::invalid_argument(std::string(what) + ": canvas of " + std::to_string(size) +
                                " bytes is not " + std::to_string(width) + "x" +
                                std::to_string(height) + " BGRA");
  }
}

void fill_background(std::span<std::uint8_t> canvas, std::uint32_t width, std::uint32_t height,
                     const std::array<std::uint8_t, 3>& rgb) {
  // A 5 x 0 canvas passes the size check with no bytes, yet the loop below would still write a
  // first row of 20.
  if (canvas.empty()) return;
  const std::uint8_t px[4] = {rgb[2], rgb[1], rgb[0], 255};
  const std::size_t row = std::size_t{width} * 4;
  std::uint8_t* first = canvas.data();
  for (std::size_t x = 0; x < row; x += 4) std::memcpy(first + x, px, 4);
  for (std::uint32_t y = 1; y < height; ++y) std::memcpy(first + y * row, first, row);
}

// A frame the sampler can read safely: a size of at least 1 x 1 and all of its pixels present.
bool usable(const frame::Frame& f) {
  std::uint64_t bytes = 0;
  return f.width != 0 && f.height != 0 && canvas_bytes(f.width, f.height, bytes) &&
         f.data.size() >= bytes;
}

}  // namespace

void render(const config::Composition& composition, std::span<std::uint8_t> canvas,
            std::uint32_t width, std::uint32_t height, const FrameLookup& lookup,
            BandRunner& bands) {
  check_canvas(canvas.size(), width, height, "compositor::render");
  const std::uint8_t background[4] = {composition.background[2], composition.background[1],
                                      composition.background[0], 255};
  bool filled = false;

  thread_local detail::Columns columns;
  for (const config::Layer& layer : composition.layers) {
    // The negated comparison also drops a NaN opacity.
    if (!layer.visible || !(layer.opacity > 0.0f)) continue;
    const frame::Frame* f = lookup ? lookup(layer.source_id) : nullptr;
    if (f == nullptr || !usable(*f)) continue;
    const auto place = place_layer(layer, width, height, f->width, f->height);
    if (!place) continue;
    // The first layer drawn fills the background itself, row by row, when it covers the canvas.
    const bool covers = place->cx0 == 0 && place->cy0 == 0 && place->cx1 == std::int64_t{width} &&
                        place->cy1 == std::int64_t{height};
    const bool fills = !filled && covers;
    if (!filled && !covers) fill_background(canvas, width, height, composition.background);
    filled = true;

    // Source column of the first drawn pixel; the same for every row.
    const float lead = static_cast<float>(static_cast<std::uint64_t>(place->cx0) -
                                          static_cast<std::uint64_t>(place->x0));
    // Maps pixel centres, hence the two halves. With ox = 0, lead = 0 and sx = 2 this gives 0.5,
    // midway between source columns 0 and 1.
    const float fx = place->ox + place->sx * (lead + 0.5f) - 0.5f;
    const auto cols = static_cast<std::size_t>(place->cx1 - place->cx0);
    detail::plan_columns(columns, fx, place->sx, f->width, cols);

    // Takes the address of this thread's columns. Naming the thread_local inside the lambda below
    // would give each worker its own, unplanned one.
    const detail::LayerJob job{f,      canvas.data(), width,
                               *place, &columns,      fills ? background : nullptr};
    const auto rows = static_cast<std::uint64_t>(place->cy1 - place->cy0);
    // Rounding up can yield fewer chunks than bands: 40000 x 9 pixels ask for 4 bands of 3 rows,
    // but 3 chunks already hold all 9.
    const BandPlan plan = plan_bands(cols, rows);
    if (plan.chunks <= 1) {
      detail::draw_rows(job, place->cy0, place->cy1);
      continue;
    }
    bands.run(plan.chunks, [&](std::size_t band) {
      const std::int64_t begin = place->cy0 + static_cast<std::int64_t>(band * plan.rows_per_band);
      // The last band may be short: 1078 rows make three bands of 270 and one of 268.
      const std::int64_t end =
          std::min<std::int64_t>(begin + static_cast<std::int64_t>(plan.rows_per_band), place->cy1);
      detail::draw_rows(job, begin, end);
    });
  }
  if (!filled) fill_background(canvas, width, height, composition.background);
}

std::vector<std::uint8_t> preview_rgba(std::span<const std::uint8_t> canvas, std::uint32_t width,
                                       std::uint32_t height, std::uint32_t out_width,
                                       std::uint32_t out_height) {
  check_canvas(canvas.size(), width, height, "compositor::preview_rgba");
  std::uint64_t bytes = 0;
  if (!canvas_bytes(out_width, out_height, bytes)) {
    throw std::invalid_argument("compositor::preview_rgba: output size too large");
  }
  // Prefilled with 255 because the loop writes only the three colour bytes.
  std::vector<std::uint8_t> out(static_cast<std::size_t>(bytes), 255);
  if (bytes == 0) return out;
  if (canvas.empty()) throw std::invalid_argument("compositor::preview_rgba: empty canvas");
  const std::size_t in_row = std::size_t{width} * 4;
  std::uint8_t* o = out.data();
  for (std::uint64_t j = 0; j < out_height; ++j) {
    // The 64-bit j keeps the product from overflowing, and j < out_height keeps the row below
    // height: 1080 rows shown in 270 read rows 0, 4, up to 1076.
    const std::uint8_t* row = canvas.data() + (j * height / out_height) * in_row;
    for (std::uint64_t i = 0; i < out_width; ++i, o += 4) {
      const std::uint8_t* px = row + (i * width / out_width) * 4;
      o[0] = px[2];
      o[1] = px[1];
      o[2] = px[0];
    }
  }
  return out;
}

}  // namespace brindlecast_core::compositor
