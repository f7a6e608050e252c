// The per-pixel loops below are written for the compiler's vectoriser, which GCC runs in full
// only from -O3.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("O3")
#endif

#include "display/display.h"

#include "util/little_endian.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace brindlecast_core::display {
namespace {

using le::store32;
using le::store64;

std::uint32_t effective_max_w(std::uint32_t max_w) {
  return (max_w == 960 || max_w == 1280 || max_w == 1920) ? max_w : kDefaultMaxW;
}

// Any k: the k rows of a band are summed column by column first (a plain vector loop), then
// each output channel adds its k column sums and divides by k * k.
void downscale_generic(const std::uint8_t* src, std::size_t src_row, std::uint32_t out_w,
                       std::uint32_t out_h, std::uint32_t k, std::uint8_t* out,
                       std::vector<std::uint32_t>& cols) {
  const std::uint64_t area = std::uint64_t{k} * k;
  // Division by the area as a multiply and shift: with m = floor(2^32 / area) + 1 the quotient
  // floor(s * m / 2^32) is exact while s * area < 2^32, which holds for every block sum
  // (s <= area * 255) when k <= 64. Larger blocks divide plainly.
  const std::uint64_t m = (std::uint64_t{1} << 32) / area + 1;
  const bool by_multiply = k <= 64;
  const std::size_t used = std::size_t{out_w} * k * 4;
  cols.resize(used);
  std::uint32_t* c = cols.data();
  for (std::uint32_t y = 0; y < out_h; ++y) {
    std::fill(cols.begin(), cols.end(), 0u);
    for (std::uint32_t dy = 0; dy < k; ++dy) {
      const std::uint8_t* row = src + (std::size_t{y} * k + dy) * src_row;
      for (std::size_t j = 0; j < used; ++j) c[j] += row[j];
    }
    std::uint8_t* o = out + std::size_t{y} * out_w * 4;
    for (std::uint32_t x = 0; x < out_w; ++x) {
      const std::uint32_t* b = c + std::size_t{x} * k * 4;
      std::uint64_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
      for (std::uint32_t dx = 0; dx < k; ++dx) {
        s0 += b[dx * 4 + 0];
        s1 += b[dx * 4 + 1];
        s2 += b[dx * 4 + 2];
        s3 += b[dx * 4 + 3];
      }
      if (by_multiply) {
        o[x * 4 + 0] = static_cast<std::uint8_t>((s0 * m) >> 32);
        o[x * 4 + 1] = static_cast<std::uint8_t>((s1 * m) >> 32);
        o[x * 4 + 2] = static_cast<std::uint8_t>((s2 * m) >> 32);
        o[x * 4 + 3] = static_cast<std::uint8_t>((s3 * m) >> 32);
      } else {
        o[x * 4 + 0] = static_cast<std::uint8_t>(s0 / area);
        o[x * 4 + 1] = static_cast<std::uint8_t>(s1 / area);
        o[x * 4 + 2] = static_cast<std::uint8_t>(s2 / area);
        o[x * 4 + 3] = static_cast<std::uint8_t>(s3 / area);
      }
    }
  }
}

// k = 2, the common case (a 2560-wide source at 1280): two rows at a time.
void downscale_by_2(const std::uint8_t* src, std::size_t src_row, std::uint32_t out_w,
                    std::uint32_t out_h, std::uint8_t* out) {
  for (std::uint32_t y = 0; y < out_h; ++y) {
    const std::uint8_t* r0 = src + std::size_t{y} * 2 * src_row;
    const std::uint8_t* r1 = r0 + src_row;
    std::uint8_t* o = out + std::size_t{y} * out_w * 4;
    std::uint32_t x = 0;
#if defined(__SSE2__)
    // Four output pixels from eight source pixels of each row: widen to 16 bits, add the rows,
    // add the neighbouring pixels of each pair, divide by 4, narrow.
    const __m128i zero = _mm_setzero_si128();
    for (; x + 4 <= out_w; x += 4) {
      const std::uint8_t* a = r0 + std::size_t{x} * 8;
      const std::uint8_t* b = r1 + std::size_t{x} * 8;
      const __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a));
      const __m128i a1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + 16));
      const __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b));
      const __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 16));
      // pixels (0,1), (2,3), (4,5), (6,7), each pair as 8 x u16, rows added
      const __m128i p01 = _mm_add_epi16(_mm_unpacklo_epi8(a0, zero), _mm_unpacklo_epi8(b0, zero));
      const __m128i p23 = _mm_add_epi16(_mm_unpackhi_epi8(a0, zero), _mm_unpackhi_epi8(b0, zero));
      const __m128i p45 = _mm_add_epi16(_mm_unpacklo_epi8(a1, zero), _mm_unpacklo_epi8(b1, zero));
      const __m128i p67 = _mm_add_epi16(_mm_unpackhi_epi8(a1, zero), _mm_unpackhi_epi8(b1, zero));
      // first pixel of a pair + second pixel (upper 64 bits moved down)
      const __m128i s01 = _mm_add_epi16(p01, _mm_srli_si128(p01, 8));
      const __m128i s23 = _mm_add_epi16(p23, _mm_srli_si128(p23, 8));
      const __m128i s45 = _mm_add_epi16(p45, _mm_srli_si128(p45, 8));
      const __m128i s67 = _mm_add_epi16(p67, _mm_srli_si128(p67, 8));
      const __m128i lo = _mm_srli_epi16(_mm_unpacklo_epi64(s01, s23), 2);
      const __m128i hi = _mm_srli_epi16(_mm_unpacklo_epi64(s45, s67), 2);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o + std::size_t{x} * 4), _mm_packus_epi16(lo, hi));
    }
#endif
    for (; x < out_w; ++x) {
      for (int c = 0; c < 4; ++c) {
        const unsigned sum = unsigned{r0[x * 8 + c]} + r0[x * 8 + 4 + c] + r1[x * 8 + c] +
                             r1[x * 8 + 4 + c];
        o[x * 4 + c] = static_cast<std::uint8_t>(sum >> 2);
      }
    }
  }
}

}  // namespace

void DisplayPacket::write(std::vector<std::uint8_t>& out) const {
  const std::size_t at = out.size();
  out.resize(at + kDisplayHeaderSize);
  write_at(std::span<std::uint8_t>(out).subspan(at));
}

void DisplayPacket::write_at(std::span<std::uint8_t> out) const {
  if (out.size() < kDisplayHeaderSize) return;
  std::uint8_t* p = out.data();
  store32(p + 0, kDisplayMagic);
  store32(p + 4, kDisplayVersion);
  store32(p + 8, width);
  store32(p + 12, height);
  store64(p + 16, sequence);
  store32(p + 24, age);
  store32(p + 28, flags);
}

void box_downscale(std::span<const std::uint8_t> src, std::uint32_t width, std::uint32_t height,
                   std::uint32_t k, std::vector<std::uint8_t>& out) {
  if (k == 0) return;
  const std::uint32_t out_w = width / k;
  const std::uint32_t out_h = height / k;
  const std::size_t src_row = std::size_t{width} * 4;
  if (out_w == 0 || out_h == 0 || src.size() < src_row * height) return;
  const std::size_t at = out.size();
  out.resize(at + std::size_t{out_w} * out_h * 4);
  std::uint8_t* dst = out.data() + at;
  if (k == 1) {
    std::memcpy(dst, src.data(), src_row * height);
    return;
  }
  if (k == 2) {
    downscale_by_2(src.data(), src_row, out_w, out_h, dst);
    return;
  }
  // Column sums of up to k * 255 need 32 bits for any k below 2^24.
  std::vector<std::uint32_t> cols;
  downscale_generic(src.data(), src_row, out_w, out_h, k, dst, cols);
}

std::vector<std::uint8_t> pull(const frame::FrameSlot* slot, std::uint64_t since,
                               bool unavailable, std::uint32_t max_w) {
  max_w = effective_max_w(max_w);
  DisplayPacket header;
  std::vector<std::uint8_t> out;
  if (slot == nullptr) {
    header.age = kAgeNever;
    header.flags = unavailable ? kFlagUnavailable : 0;
    header.sequence = 0;
    header.write(out);
    return out;
  }
  const std::optional<std::uint64_t> age = slot->age_ms();
  header.age = !age ? kAgeNever : static_cast<std::uint32_t>(std::min<std::uint64_t>(*age, kAgeCap));
  header.flags = kFlagAssigned | (unavailable ? kFlagUnavailable : 0);
  header.sequence = slot->seq();
  if (header.sequence == since) {
    header.write(out);
    return out;
  }
  const frame::SharedFrame f = slot->latest();
  const std::uint64_t bytes = f ? std::uint64_t{f->width} * f->height * 4 : 0;
  if (!f || f->width == 0 || f->height == 0 || f->data.size() < bytes) {
    header.write(out);
    return out;
  }
  // k = ceil(width / max_w), at least 1.
  const std::uint32_t k = std::max<std::uint32_t>((f->width + max_w - 1) / max_w, 1);
  header.width = f->width / k;
  header.height = f->height / k;
  if (header.width == 0 || header.height == 0) header.width = header.height = 0;
  out.reserve(kDisplayHeaderSize + std::size_t{header.width} * header.height * 4);
  header.write(out);
  if (header.width != 0) box_downscale(f->data, f->width, f->height, k, out);
  return out;
}

std::vector<std::uint8_t> thumb_of(const frame::Frame& f, std::uint32_t max_w) {
  std::vector<std::uint8_t> out;
  if (f.width == 0 || f.height == 0) return out;
  if (f.data.size() < std::uint64_t{f.width} * f.height * 4) return out;
  const std::uint32_t tw = std::max<std::uint32_t>(std::min(max_w, f.width), 1);
  const std::uint32_t th = static_cast<std::uint32_t>(
      std::max<std::uint64_t>(std::uint64_t{f.height} * tw / f.width, 1));
  out.resize(8 + std::size_t{tw} * th * 4);
  store32(out.data(), tw);
  store32(out.data() + 4, th);
  std::uint8_t* o = out.data() + 8;
  const std::size_t src_row = std::size_t{f.width} * 4;
  for (std::uint32_t i = 0; i < th; ++i) {
    const std::uint8_t* row = f.data.data() + (std::uint64_t{i} * f.height / th) * src_row;
    for (std::uint32_t j = 0; j < tw; ++j) {
      const std::uint8_t* px = row + (std::uint64_t{j} * f.width / tw) * 4;
      o[0] = px[2];  // R
      o[1] = px[1];  // G
      o[2] = px[0];  // B
      o[3] = 255;
      o += 4;
    }
  }
  return out;
}

std::vector<std::uint8_t> thumb(const frame::FrameSlot& slot, std::uint32_t max_w) {
  const frame::SharedFrame f = slot.latest();
  if (!f) return {};
  return thumb_of(*f, max_w);
}

}  // namespace brindlecast_core::display
