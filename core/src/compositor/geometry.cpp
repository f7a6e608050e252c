#include "compositor/geometry.h"

#include <algorithm>
#include <cmath>

namespace brindlecast_core::compositor {

namespace {

// clamp(v, 0, 1), with NaN taken as 0.
float clamp01(float v) {
  if (!(v > 0.0f)) return 0.0f;
  return v < 1.0f ? v : 1.0f;
}

// The difference b - a of two integers with b >= a, as a float; exact in 64 bits whatever
// their size.
float span(std::int64_t a, std::int64_t b) {
  return static_cast<float>(static_cast<std::uint64_t>(b) - static_cast<std::uint64_t>(a));
}

}  // namespace

std::optional<Placement> place_layer(const config::Layer& layer, std::uint32_t width,
                                     std::uint32_t height, std::uint32_t frame_width,
                                     std::uint32_t frame_height) {
  if (!layer.visible || !(layer.opacity > 0.0f)) return std::nullopt;
  const float W = static_cast<float>(width);
  const float H = static_cast<float>(height);
  const float fw = static_cast<float>(frame_width);
  const float fh = static_cast<float>(frame_height);

  // Source region from the crop, in source pixels.
  const float cx = clamp01(layer.crop.x) * fw;
  const float cy = clamp01(layer.crop.y) * fh;
  const float cw = std::min(clamp01(layer.crop.w) * fw, fw - cx);
  const float ch = std::min(clamp01(layer.crop.h) * fh, fh - cy);
  if (!(cw >= 1.0f) || !(ch >= 1.0f)) return std::nullopt;

  // Destination rectangle, in canvas pixels. Written so that NaN skips as well.
  const float dx = layer.rect.x * W;
  const float dy = layer.rect.y * H;
  const float dw = layer.rect.w * W;
  const float dh = layer.rect.h * H;
  if (!(dw >= 1.0f) || !(dh >= 1.0f)) return std::nullopt;

  float px = dx, py = dy, pw = dw, ph = dh;  // placed rectangle
  float ox = cx, oy = cy, sw = cw, sh = ch;  // source region
  switch (layer.fit) {
    case config::Fit::Contain: {
      const float k = std::min(dw / cw, dh / ch);
      pw = cw * k;
      ph = ch * k;
      px = dx + (dw - pw) / 2.0f;
      py = dy + (dh - ph) / 2.0f;
      break;
    }
    case config::Fit::Cover: {
      const float k = std::max(dw / cw, dh / ch);
      sw = dw / k;
      sh = dh / k;
      ox = cx + (cw - sw) / 2.0f;
      oy = cy + (ch - sh) / 2.0f;
      break;
    }
    case config::Fit::Stretch:
      break;
  }

  Placement p;
  p.x0 = saturate_i64(std::round(px));
  p.y0 = saturate_i64(std::round(py));
  p.x1 = saturate_i64(std::round(px + pw));
  p.y1 = saturate_i64(std::round(py + ph));
  if (!(p.x1 > p.x0) || !(p.y1 > p.y0)) return std::nullopt;

  p.a256 = static_cast<std::uint32_t>(clamp01(layer.opacity) * 256.0f);
  if (p.a256 == 0) return std::nullopt;  // nothing would change

  p.cx0 = std::max<std::int64_t>(p.x0, 0);
  p.cy0 = std::max<std::int64_t>(p.y0, 0);
  p.cx1 = std::min<std::int64_t>(p.x1, width);
  p.cy1 = std::min<std::int64_t>(p.y1, height);
  if (!(p.cx1 > p.cx0) || !(p.cy1 > p.cy0)) return std::nullopt;

  p.sx = sw / span(p.x0, p.x1);
  p.sy = sh / span(p.y0, p.y1);
  p.ox = ox;
  p.oy = oy;
  return p;
}

BandPlan plan_bands(std::uint64_t cols, std::uint64_t rows) {
  BandPlan plan;
  if (rows == 0) return {1, 0, 0};
  // cols and rows are canvas sizes (below 2^32), so the product cannot overflow.
  plan.bands = cols * rows > 300'000 ? std::min<std::uint64_t>(rows, 4) : 1;
  plan.rows_per_band = (rows + plan.bands - 1) / plan.bands;
  plan.chunks = (rows + plan.rows_per_band - 1) / plan.rows_per_band;
  return plan;
}

}  // namespace brindlecast_core::compositor
