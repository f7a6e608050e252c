#pragma once
// The compositor: draws a camera's composition (background colour and layers) from the sources'
// frames into a BGRA canvas, and scales a canvas to an RGBA preview. Pure functions of their
// arguments; the output is exact to the byte (fixed-point bilinear sampling and blending).

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "compositor/band_pool.h"
#include "config/camera.h"
#include "frame/frame.h"

namespace brindlecast_core::compositor {

// Source id -> the frame to draw for it, or nullptr when the source has none. A returned frame
// must stay alive and unchanged until render returns.
using FrameLookup = std::function<const frame::Frame*(std::string_view source_id)>;

// Fills `canvas` (exactly width * height * 4 bytes, BGRA, rows top to bottom) with the
// composition's background (alpha 255) and draws its layers in order over it. Layers that are
// invisible, fully transparent, without a frame, too small or wholly off the canvas are left out.
// Layers covering more than 300 000 canvas pixels are drawn in up to 4 row bands through
// `bands`; the result does not depend on the runner.
// Throws std::invalid_argument when the canvas size does not match width and height.
void render(const config::Composition& composition, std::span<std::uint8_t> canvas,
            std::uint32_t width, std::uint32_t height, const FrameLookup& lookup,
            BandRunner& bands = BandPool::shared());

// The canvas (width * height * 4 bytes, BGRA) scaled by nearest neighbour to out_width x
// out_height RGBA pixels with alpha 255. Throws std::invalid_argument when the canvas size does
// not match width and height, or when it is empty but the output is not.
std::vector<std::uint8_t> preview_rgba(std::span<const std::uint8_t> canvas, std::uint32_t width,
                                       std::uint32_t height, std::uint32_t out_width,
                                       std::uint32_t out_height);

}  // namespace brindlecast_core::compositor
