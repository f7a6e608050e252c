/*
 * Edits 32-bit BGRA pictures in place or brings them to a fixed size, addressing rows through
 * bytes_per_row so that padded rows work. The free functions keep no state, and the three that
 * take a position clip it first, so callers may pass rectangles that hang over an edge. The
 * resizer chooses between passing the input through, copying it with a small cut or border, and
 * scaling it, and it keeps its buffer and scaling context between calls. Words are handled as
 * 0xAARRGGBB, which matches BGRA bytes on a little-endian machine.
 */
#include "x11/pixels.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

extern "C" {
#include <libswscale/swscale.h>
}

namespace brindlecast_platform::capture::x11 {

void make_opaque(const PixelView& p) {
  const std::size_t width = p.width;
  for (std::uint32_t row = 0; row < p.height; ++row) {
    std::uint8_t* bytes = p.data + static_cast<std::int64_t>(row) * p.bytes_per_row;
    std::size_t col = 0;
#if defined(__SSE2__)
    // Sixteen pixels a step; this pass runs over every grabbed picture.
    const __m128i alpha = _mm_set1_epi32(static_cast<int>(0xFF000000u));
    // Takes whole groups of sixteen and leaves the rest to the scalar loop: a width of 1366 gives
    // 85 steps for 1360 pixels, then 6 single ones. Loads and stores are the unaligned kind
    // because a row may start at any address. Padding after the last pixel is not touched.
    for (; col + 16 <= width; col += 16) {
      auto* v = reinterpret_cast<__m128i*>(bytes + col * 4);
      const __m128i a = _mm_loadu_si128(v), b = _mm_loadu_si128(v + 1), c = _mm_loadu_si128(v + 2),
                    d = _mm_loadu_si128(v + 3);
      _mm_storeu_si128(v, _mm_or_si128(a, alpha));
      _mm_storeu_si128(v + 1, _mm_or_si128(b, alpha));
      _mm_storeu_si128(v + 2, _mm_or_si128(c, alpha));
      _mm_storeu_si128(v + 3, _mm_or_si128(d, alpha));
    }
#endif
    auto* px = reinterpret_cast<std::uint32_t*>(bytes);
    for (; col < width; ++col) px[col] |= 0xFF000000u;
  }
}

void draw_cursor(const PixelView& p, const std::uint32_t* cursor, std::uint32_t width,
                 std::uint32_t height, std::int64_t x, std::int64_t y) {
  // The visible part is worked out in signed 64-bit, so a cursor left of or above the picture
  // gives a negative x or y without wrapping. A cursor wholly outside makes the ranges empty and
  // the loops do nothing.
  const std::int64_t x0 = std::max<std::int64_t>(x, 0), y0 = std::max<std::int64_t>(y, 0);
  const std::int64_t x1 = std::min<std::int64_t>(x + width, p.width),
                     y1 = std::min<std::int64_t>(y + height, p.height);
  for (std::int64_t row = y0; row < y1; ++row) {
    auto* dst = reinterpret_cast<std::uint32_t*>(p.data + row * p.bytes_per_row);
    // Cursor rows are packed without padding, so the stride is its width; row - y skips the lines
    // cut off at the top.
    const std::uint32_t* src = cursor + (row - y) * width;
    for (std::int64_t col = x0; col < x1; ++col) {
      const std::uint32_t s = src[col - x];
      const std::uint32_t a = s >> 24;
      if (a == 0) continue;
      if (a == 255) {
        dst[col] = s;
        continue;
      }
      const std::uint32_t d = dst[col];
      std::uint32_t out = 0xFF000000u;
      for (int shift = 0; shift < 24; shift += 8) {
        const std::uint32_t sc = (s >> shift) & 0xFF, dc = (d >> shift) & 0xFF;
        // The cursor colour already contains its alpha, so only the picture's share is weighted.
        // With alpha 128, cursor channel 64 and picture channel 200 this is 64 + (200 * 127 + 127)
        // / 255 = 164. The 127 rounds to nearest, and the cap keeps a channel above its alpha from
        // spilling into the next one.
        const std::uint32_t c = std::min<std::uint32_t>(255, sc + (dc * (255 - a) + 127) / 255);
        out |= c << shift;
      }
      dst[col] = out;
    }
  }
}

void copy_rect(const PixelView& from, std::int64_t x, std::int64_t y, std::int64_t width,
               std::int64_t height, const PixelView& to, std::int64_t to_x, std::int64_t to_y) {
  // Clip against the source, then against the target.
  if (x < 0) {
    // Cutting one side moves the other by the same amount, so pixels keep their relation: x = -3,
    // width = 10, to_x = 0 becomes x = 0, width = 7, to_x = 3.
    to_x -= x;
    width += x;
    x = 0;
  }
  if (y < 0) {
    to_y -= y;
    height += y;
    y = 0;
  }
  if (to_x < 0) {
    x -= to_x;
    width += to_x;
    to_x = 0;
  }
  if (to_y < 0) {
    y -= to_y;
    height += to_y;
    to_y = 0;
  }
  width = std::min({width, static_cast<std::int64_t>(from.width) - x,
                    static_cast<std::int64_t>(to.width) - to_x});
  height = std::min({height, static_cast<std::int64_t>(from.height) - y,
                     static_cast<std::int64_t>(to.height) - to_y});
  // Clipping can leave a negative size, which would turn into a huge byte count in the cast below.
  if (width <= 0 || height <= 0) return;
  for (std::int64_t row = 0; row < height; ++row) {
    std::memcpy(to.data + (to_y + row) * to.bytes_per_row + to_x * 4,
                from.data + (y + row) * from.bytes_per_row + x * 4,
                static_cast<std::size_t>(width) * 4);
  }
}

void fill_black(const PixelView& p, std::int64_t x, std::int64_t y, std::int64_t width,
                std::int64_t height) {
  const std::int64_t x0 = std::max<std::int64_t>(x, 0), y0 = std::max<std::int64_t>(y, 0);
  const std::int64_t x1 = std::min<std::int64_t>(x + width, p.width),
                     y1 = std::min<std::int64_t>(y + height, p.height);
  for (std::int64_t row = y0; row < y1; ++row) {
    auto* px = reinterpret_cast<std::uint32_t*>(p.data + row * p.bytes_per_row);
    std::fill(px + x0, px + x1, 0xFF000000u);
  }
}

Resizer::~Resizer() { sws_freeContext(sws_); }

void Resizer::set_output(std::uint32_t width, std::uint32_t height) {
  width_ = width;
  height_ = height;
}

// The result is either the caller's memory or buffer_, so it must be used before the input goes
// away and before the next call, which may overwrite or move the buffer.
PixelView Resizer::apply(const PixelView& in) {
  if (in.width == width_ && in.height == height_) return in;
  buffer_.resize(static_cast<std::size_t>(width_) * height_ * 4);
  const PixelView out{buffer_.data(), width_, height_, static_cast<std::int64_t>(width_) * 4};
  const auto near = [](std::uint32_t a, std::uint32_t b) { return (a > b ? a - b : b - a) <= 2; };
  if (near(in.width, width_) && near(in.height, height_)) {
    // Only a smaller input leaves pixels uncovered: 1279 into 1280 leaves one black column on the
    // right, while 1281 into 1280 just loses its last column. The buffer still holds the previous
    // picture, so the border has to be cleared each time.
    if (in.width < width_ || in.height < height_) fill_black(out, 0, 0, width_, height_);
    copy_rect(in, 0, 0, in.width, in.height, out, 0, 0);
    return out;
  }
  // The context is tied to both sizes and is rebuilt when either changes. A failed creation leaves
  // it null, so the next call tries again.
  if (sws_ == nullptr || sws_in_w_ != in.width || sws_in_h_ != in.height || sws_out_w_ != width_ ||
      sws_out_h_ != height_) {
    sws_freeContext(sws_);
    sws_ = sws_getContext(static_cast<int>(in.width), static_cast<int>(in.height), AV_PIX_FMT_BGRA,
                          static_cast<int>(width_), static_cast<int>(height_), AV_PIX_FMT_BGRA,
                          SWS_BILINEAR, nullptr, nullptr, nullptr);
    sws_in_w_ = in.width, sws_in_h_ = in.height, sws_out_w_ = width_, sws_out_h_ = height_;
  }
  if (sws_ == nullptr) {
    // Without a context the picture is black at the right size rather than stale buffer contents.
    fill_black(out, 0, 0, width_, height_);
    return out;
  }
  const std::uint8_t* src[4] = {in.data, nullptr, nullptr, nullptr};
  const int src_stride[4] = {static_cast<int>(in.bytes_per_row), 0, 0, 0};
  std::uint8_t* dst[4] = {out.data, nullptr, nullptr, nullptr};
  const int dst_stride[4] = {static_cast<int>(out.bytes_per_row), 0, 0, 0};
  sws_scale(sws_, src, src_stride, 0, static_cast<int>(in.height), dst, dst_stride);
  return out;
}

}  // namespace brindlecast_platform::capture::x11
