/*
 * Paints a composition into a canvas of four bytes per pixel. render fills the background, then
 * takes the layers in list order and turns each one's crop, rectangle and fit into a whole-pixel
 * target area and a source position for each row. sample_row walks one such row in 16.16 fixed
 * point, mixes four neighbouring source pixels and lays the result over what the canvas already
 * holds, so later layers cover earlier ones. The canvas must hold width * height * 4 bytes.
 */
#pragma once
// A plain, pixel-by-pixel transcription of the compositor's arithmetic, used as the oracle for
// the optimised compositor. Only for well-sized geometry (no saturation handling).

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>

#include "compositor/compositor.h"

namespace brindlecast_core::compositor::reference {

inline float clamp01(float v) { return std::clamp(v, 0.0f, 1.0f); }

inline void sample_row(std::uint8_t* row, std::int64_t X0, std::int64_t X1, const frame::Frame& f,
                       float fx, float fy, float sx, std::uint32_t a256) {
  const std::uint32_t fw = f.width, fh = f.height;
  // Rows beyond the frame repeat its edge row. fh must be at least 1 or fh - 1 wraps; render
  // ensures this by skipping crops under one pixel.
  fy = std::clamp(fy, 0.0f, static_cast<float>(fh - 1));
  const auto r0 = static_cast<std::uint32_t>(fy);
  const std::uint32_t r1 = std::min(r0 + 1, fh - 1);
  // The fraction in 256ths: fy 2.75 gives r0 2 and wy 192.
  const auto wy = static_cast<std::uint32_t>((fy - static_cast<float>(r0)) * 256.0f);
  // A negative start is pinned to 0 before the cast, since converting a negative float to an
  // unsigned type is undefined.
  std::uint64_t X = fx < 0 ? 0 : static_cast<std::uint64_t>(fx * 65536.0f);
  const auto S = static_cast<std::uint64_t>(sx * 65536.0f);
  const std::uint64_t Xmax = std::uint64_t{fw - 1} * 65536;
  auto p = [&](std::uint32_t r, std::uint64_t c, int ch) -> std::uint32_t {
    return f.data[(std::size_t{r} * fw + c) * 4 + ch];
  };
  for (std::int64_t x = X0; x < X1; ++x) {
    // Only the copy is clamped; X keeps stepping, so pixels past the right edge repeat the last
    // column.
    const std::uint64_t Xc = std::min(X, Xmax);
    const std::uint64_t c0 = Xc >> 16;
    const std::uint64_t c1 = std::min<std::uint64_t>(c0 + 1, fw - 1);
    // The top eight bits of the fraction: column 1.5 is X 98304, which gives c0 1 and wx 128.
    const std::uint32_t wx = (Xc >> 8) & 255;
    // The four weights sum to 65536, so the shift by 16 returns a flat area unchanged, and 65536 *
    // 255 still fits in 32 bits.
    const std::uint32_t w00 = (256 - wx) * (256 - wy), w01 = wx * (256 - wy);
    const std::uint32_t w10 = (256 - wx) * wy, w11 = wx * wy;
    std::uint32_t s[4];
    for (int ch = 0; ch < 4; ++ch) {
      s[ch] =
          (w00 * p(r0, c0, ch) + w01 * p(r0, c1, ch) + w10 * p(r1, c0, ch) + w11 * p(r1, c1, ch)) >>
          16;
    }
    // With a256 at 256 a source alpha of 255 stays 255; at 128 it becomes 127.
    const std::uint32_t a = (s[3] * a256) >> 8;
    std::uint8_t* d = row + x * 4;
    if (a >= 255) {
      d[0] = static_cast<std::uint8_t>(s[0]);
      d[1] = static_cast<std::uint8_t>(s[1]);
      d[2] = static_cast<std::uint8_t>(s[2]);
      d[3] = 255;
    } else if (a > 0) {
      // The division truncates: a 127, source 200 and canvas 100 give 38200 / 255, stored as 149.
      // d[3] is left alone and keeps the 255 from the background fill.
      for (int ch = 0; ch < 3; ++ch)
        d[ch] = static_cast<std::uint8_t>((a * s[ch] + (255 - a) * d[ch]) / 255);
    }
    X += S;
  }
}

inline void render(const config::Composition& comp, std::span<std::uint8_t> canvas,
                   std::uint32_t width, std::uint32_t height, const FrameLookup& lookup) {
  for (std::size_t i = 0; i < canvas.size(); i += 4) {
    // Components are stored in reverse order: a background of {0, 128, 255} becomes the bytes 255,
    // 128, 0, 255.
    canvas[i] = comp.background[2];
    canvas[i + 1] = comp.background[1];
    canvas[i + 2] = comp.background[0];
    canvas[i + 3] = 255;
  }
  const float W = static_cast<float>(width), H = static_cast<float>(height);
  for (const auto& layer : comp.layers) {
    // Written as a negated comparison so that a NaN opacity is skipped too.
    if (!layer.visible || !(layer.opacity > 0)) continue;
    const frame::Frame* f = lookup(layer.source_id);
    if (!f) continue;
    const float fw = static_cast<float>(f->width), fh = static_cast<float>(f->height);
    const float cx = clamp01(layer.crop.x) * fw, cy = clamp01(layer.crop.y) * fh;
    // The crop is cut at the frame's edge: x 0.75 and w 0.5 of a 400 pixel frame give cx 300 and
    // cw 100, not 200.
    const float cw = std::min(clamp01(layer.crop.w) * fw, fw - cx);
    const float ch = std::min(clamp01(layer.crop.h) * fh, fh - cy);
    if (cw < 1 || ch < 1) continue;
    const float dx = layer.rect.x * W, dy = layer.rect.y * H, dw = layer.rect.w * W,
                dh = layer.rect.h * H;
    if (dw < 1 || dh < 1) continue;
    float px, py, pw, ph, ox, oy, sw, sh;
    switch (layer.fit) {
      case config::Fit::Contain: {
        // The smaller ratio fits the whole crop: 1600x900 into 800x800 gives k 0.5, an 800x450
        // picture placed 175 pixels down.
        const float k = std::min(dw / cw, dh / ch);
        px = dx + (dw - cw * k) / 2;
        py = dy + (dh - ch * k) / 2;
        pw = cw * k;
        ph = ch * k;
        ox = cx, oy = cy, sw = cw, sh = ch;
        break;
      }
      case config::Fit::Cover: {
        // The larger ratio fills the rectangle and trims the crop instead: 1600x900 into 800x800
        // keeps the middle 900x900, starting 350 columns in.
        const float K = std::max(dw / cw, dh / ch);
        px = dx, py = dy, pw = dw, ph = dh;
        sw = dw / K, sh = dh / K;
        ox = cx + (cw - sw) / 2;
        oy = cy + (ch - sh) / 2;
        break;
      }
      default:
        px = dx, py = dy, pw = dw, ph = dh;
        ox = cx, oy = cy, sw = cw, sh = ch;
        break;
    }
    // Edges are rounded rather than sizes, so two layers whose shared edge computes to the same
    // value meet without a gap or overlap.
    const auto x0 = static_cast<std::int64_t>(std::round(px)),
               y0 = static_cast<std::int64_t>(std::round(py));
    const auto x1 = static_cast<std::int64_t>(std::round(px + pw));
    const auto y1 = static_cast<std::int64_t>(std::round(py + ph));
    // Contain can shrink one side below a pixel, and both edges may then round to the same number;
    // going on would divide by zero below.
    if (!(x1 > x0 && y1 > y0)) continue;
    const auto a256 = static_cast<std::uint32_t>(clamp01(layer.opacity) * 256);
    const std::int64_t X0 = std::max<std::int64_t>(x0, 0), Y0 = std::max<std::int64_t>(y0, 0);
    const std::int64_t X1 = std::min<std::int64_t>(x1, width),
                       Y1 = std::min<std::int64_t>(y1, height);
    if (!(X1 > X0 && Y1 > Y0)) continue;
    // The step uses the unclipped size, so a layer hanging off the canvas keeps its scale.
    const float sx = sw / static_cast<float>(x1 - x0), sy = sh / static_cast<float>(y1 - y0);
    for (std::int64_t y = Y0; y < Y1; ++y) {
      // Samples are taken at pixel centres: at step 1 a row maps exactly onto itself, at step 0.5
      // the first row lands at -0.25. The X0 - x0 term below skips the source columns that lie
      // left of the canvas.
      const float fy = oy + sy * (static_cast<float>(y - y0) + 0.5f) - 0.5f;
      const float fx = ox + sx * (static_cast<float>(X0 - x0) + 0.5f) - 0.5f;
      sample_row(canvas.data() + y * std::int64_t{width} * 4, X0, X1, *f, fx, fy, sx, a256);
    }
  }
}

}  // namespace brindlecast_core::compositor::reference
