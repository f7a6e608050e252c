// The per-pixel loops below are written for the compiler's vectoriser, which GCC runs in full
// only from -O3.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("O3")
#endif

#include "display/display.h"

#include "base/bytes.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace brindlecast_core::display {
namespace {

using brindlecast_base::ByteWriter;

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

// The output pixels [x, out_w) of one row pair of the k = 2 downscale, one at a time.
void by_2_tail(const std::uint8_t* r0, const std::uint8_t* r1, std::uint32_t x, std::uint32_t out_w,
               std::uint8_t* o) {
  for (; x < out_w; ++x) {
    for (int c = 0; c < 4; ++c) {
      const unsigned sum =
          unsigned{r0[x * 8 + c]} + r0[x * 8 + 4 + c] + r1[x * 8 + c] + r1[x * 8 + 4 + c];
      o[x * 4 + c] = static_cast<std::uint8_t>(sum >> 2);
    }
  }
}

void by_2_scalar(const std::uint8_t* src, std::size_t src_row, std::uint32_t out_w,
                 std::uint32_t out_h, std::uint8_t* out) {
  for (std::uint32_t y = 0; y < out_h; ++y) {
    const std::uint8_t* r0 = src + std::size_t{y} * 2 * src_row;
    by_2_tail(r0, r0 + src_row, 0, out_w, out + std::size_t{y} * out_w * 4);
  }
}

// k = 2, the common case (a 2560-wide source at 1280): two rows at a time.
void by_2_sse2(const std::uint8_t* src, std::size_t src_row, std::uint32_t out_w,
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
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o + std::size_t{x} * 4),
                       _mm_packus_epi16(lo, hi));
    }
#endif
    by_2_tail(r0, r1, x, out_w, o);
  }
}

#if defined(__x86_64__)
// AVX2: eight output pixels from sixteen source pixels of each row. A byte shuffle puts each
// channel of a pixel pair side by side, one multiply-add with ones sums the pair into 16 bits,
// the rows are added, divided by 4 and narrowed; the narrowing works per 128-bit lane, so a
// final 64-bit permute puts the output pixels back in order.
__attribute__((target("avx2"))) void by_2_avx2(const std::uint8_t* src, std::size_t src_row,
                                               std::uint32_t out_w, std::uint32_t out_h,
                                               std::uint8_t* out) {
  const __m256i pairs = _mm256_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15, 0, 4,
                                         1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15);
  const __m256i ones = _mm256_set1_epi8(1);
  auto sum4 = [&](const std::uint8_t* a, const std::uint8_t* b) {
    const __m256i va =
        _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a)), pairs);
    const __m256i vb =
        _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(b)), pairs);
    return _mm256_srli_epi16(
        _mm256_add_epi16(_mm256_maddubs_epi16(va, ones), _mm256_maddubs_epi16(vb, ones)), 2);
  };
  for (std::uint32_t y = 0; y < out_h; ++y) {
    const std::uint8_t* r0 = src + std::size_t{y} * 2 * src_row;
    const std::uint8_t* r1 = r0 + src_row;
    std::uint8_t* o = out + std::size_t{y} * out_w * 4;
    std::uint32_t x = 0;
    for (; x + 8 <= out_w; x += 8) {
      const std::size_t at = std::size_t{x} * 8;
      const __m256i lo = sum4(r0 + at, r1 + at);
      const __m256i hi = sum4(r0 + at + 32, r1 + at + 32);
      const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi16(lo, hi), 0xD8);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + std::size_t{x} * 4), packed);
    }
    by_2_tail(r0, r1, x, out_w, o);
  }
}
#endif

ByTwoPath::Fn pick_by_2() {
#if defined(__x86_64__)
  if (__builtin_cpu_supports("avx2")) return by_2_avx2;
#endif
  return by_2_sse2;
}

void downscale_by_2(const std::uint8_t* src, std::size_t src_row, std::uint32_t out_w,
                    std::uint32_t out_h, std::uint8_t* out) {
  static const ByTwoPath::Fn by_2 = pick_by_2();
  by_2(src, src_row, out_w, out_h, out);
}

}  // namespace

std::vector<ByTwoPath> by_two_paths() {
  std::vector<ByTwoPath> paths = {{"scalar", by_2_scalar}, {"sse2", by_2_sse2}};
#if defined(__x86_64__)
  if (__builtin_cpu_supports("avx2")) paths.push_back({"avx2", by_2_avx2});
#endif
  return paths;
}

void DisplayPacket::write(std::vector<std::uint8_t>& out) const {
  const std::size_t at = out.size();
  out.resize(at + kDisplayHeaderSize);
  write_at(std::span<std::uint8_t>(out).subspan(at));
}

void DisplayPacket::write_at(std::span<std::uint8_t> out) const {
  if (out.size() < kDisplayHeaderSize) return;
  ByteWriter w(out.first(kDisplayHeaderSize));
  w.u32(kDisplayMagic);
  w.u32(kDisplayVersion);
  w.u32(width);
  w.u32(height);
  w.u64(sequence);
  w.u32(age);
  w.u32(flags);
}

namespace {

// The box downscale into `dst`, which holds floor(width / k) x floor(height / k) pixels; `src`
// holds width x height (both checked by the callers).
void downscale_into(const std::uint8_t* src, std::uint32_t width, std::uint32_t height,
                    std::uint32_t k, std::uint8_t* dst) {
  const std::uint32_t out_w = width / k;
  const std::uint32_t out_h = height / k;
  const std::size_t src_row = std::size_t{width} * 4;
  if (k == 1) {
    std::memcpy(dst, src, src_row * height);
    return;
  }
  if (k == 2) {
    downscale_by_2(src, src_row, out_w, out_h, dst);
    return;
  }
  // Column sums of up to k * 255 need 32 bits for any k below 2^24; the sums of one band are
  // kept per thread, so a pull allocates them only when a wider band first comes.
  thread_local std::vector<std::uint32_t> cols;
  downscale_generic(src, src_row, out_w, out_h, k, dst, cols);
}

}  // namespace

void box_downscale(std::span<const std::uint8_t> src, std::uint32_t width, std::uint32_t height,
                   std::uint32_t k, std::vector<std::uint8_t>& out) {
  if (k == 0) return;
  const std::uint32_t out_w = width / k;
  const std::uint32_t out_h = height / k;
  const std::size_t src_row = std::size_t{width} * 4;
  if (out_w == 0 || out_h == 0 || src.size() < src_row * height) return;
  const std::size_t at = out.size();
  out.resize(at + std::size_t{out_w} * out_h * 4);
  downscale_into(src.data(), width, height, k, out.data() + at);
}

void pull_into(const frame::FrameSlot* slot, std::uint64_t since, bool unavailable,
               std::uint32_t max_w, std::vector<std::uint8_t>& packet) {
  max_w = effective_max_w(max_w);
  DisplayPacket header;
  frame::SharedFrame f;
  std::uint32_t k = 1;
  if (slot == nullptr) {
    header.age = kAgeNever;
    header.flags = unavailable ? kFlagUnavailable : 0;
    header.sequence = 0;
  } else {
    const std::optional<std::uint64_t> age = slot->age_ms();
    header.age =
        !age ? kAgeNever : static_cast<std::uint32_t>(std::min<std::uint64_t>(*age, kAgeCap));
    header.flags = kFlagAssigned | (unavailable ? kFlagUnavailable : 0);
    header.sequence = slot->seq();
    if (header.sequence != since) f = slot->latest();
  }
  const std::uint64_t bytes = f ? std::uint64_t{f->width} * f->height * 4 : 0;
  if (f && f->width != 0 && f->height != 0 && f->data.size() >= bytes) {
    // k = ceil(width / max_w), at least 1.
    k = std::max<std::uint32_t>((f->width + max_w - 1) / max_w, 1);
    header.width = f->width / k;
    header.height = f->height / k;
    if (header.width == 0 || header.height == 0) header.width = header.height = 0;
  }
  // One resize to the packet's length: a buffer that has it already (the next pull of the same
  // source) is overwritten as it is, neither reallocated nor cleared.
  packet.resize(kDisplayHeaderSize + std::size_t{header.width} * header.height * 4);
  header.write_at(packet);
  if (header.width != 0)
    downscale_into(f->data.data(), f->width, f->height, k, packet.data() + kDisplayHeaderSize);
}

std::vector<std::uint8_t> pull(const frame::FrameSlot* slot, std::uint64_t since, bool unavailable,
                               std::uint32_t max_w) {
  std::vector<std::uint8_t> out;
  pull_into(slot, since, unavailable, max_w, out);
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
  ByteWriter w(std::span<std::uint8_t>(out).first(8));
  w.u32(tw);
  w.u32(th);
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
