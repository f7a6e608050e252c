#include "compositor/sample.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "compositor/kernels.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace brindlecast_core::compositor::detail {

namespace {

// Per-thread scratch of the band being drawn: the two horizontally filtered source rows.
struct RowCache {
  std::vector<std::uint16_t> rows[2];
  std::int64_t source_row[2] = {-1, -1};
};

RowCache& row_cache(std::size_t lanes) {
  thread_local RowCache cache;
  for (auto& r : cache.rows) {
    if (r.size() < lanes) r.resize(lanes);
  }
  cache.source_row[0] = cache.source_row[1] = -1;
  return cache;
}

// Horizontal pass over one source row: out[4i + c] = (256 - wx) * p(left) + wx * p(left + 1).
// Each value is at most 256 * 255 and fits 16 bits.
void filter_row_sse2(std::uint16_t* out, const std::uint8_t* src, std::uint32_t frame_width,
                     const Columns& cols) {
  const std::size_t n = cols.count;
  if (frame_width == 1) {
    // One source column: every pixel reads it with weight 256.
    for (std::size_t i = 0; i < n; ++i) {
      for (int c = 0; c < 4; ++c) out[4 * i + c] = static_cast<std::uint16_t>(src[c] << 8);
    }
    return;
  }
  const std::uint32_t* left = cols.left.data();
  const std::uint16_t* w = cols.weight.data();
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  for (; i + 2 <= n; i += 2) {
    const __m128i a =
        _mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + std::size_t{left[i]} * 4));
    const __m128i b =
        _mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + std::size_t{left[i + 1]} * 4));
    const __m128i pa = _mm_mullo_epi16(
        _mm_unpacklo_epi8(a, zero), _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + 8 * i)));
    const __m128i pb =
        _mm_mullo_epi16(_mm_unpacklo_epi8(b, zero),
                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + 8 * i + 8)));
    const __m128i sum = _mm_add_epi16(_mm_unpacklo_epi64(pa, pb), _mm_unpackhi_epi64(pa, pb));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * i), sum);
  }
#endif
  for (; i < n; ++i) {
    const std::uint8_t* p = src + std::size_t{left[i]} * 4;
    const std::uint16_t* wi = w + 8 * i;
    for (int c = 0; c < 4; ++c) {
      out[4 * i + c] = static_cast<std::uint16_t>(wi[0] * p[c] + wi[4] * p[4 + c]);
    }
  }
}

#if defined(__SSE2__)
// (w0 * h0 + wy * h1) >> 16 per 16-bit lane, exact: the 32-bit sums are formed from the low and
// high halves of the products with the carry of the low halves.
inline __m128i mix_rows(__m128i h0, __m128i h1, __m128i w0, __m128i wy) {
  const __m128i lo0 = _mm_mullo_epi16(h0, w0);
  const __m128i lo1 = _mm_mullo_epi16(h1, wy);
  const __m128i hi = _mm_add_epi16(_mm_mulhi_epu16(h0, w0), _mm_mulhi_epu16(h1, wy));
  const __m128i sum = _mm_add_epi16(lo0, lo1);
  // No carry exactly when the saturating sum equals the wrapping one: then eq is -1.
  const __m128i no_carry = _mm_cmpeq_epi16(sum, _mm_adds_epu16(lo0, lo1));
  return _mm_add_epi16(_mm_add_epi16(hi, _mm_set1_epi16(1)), no_carry);
}

// Blends two sampled pixels `s` (8 lanes) over two canvas pixels `d` with coverage
// a = (s_alpha * a256) >> 8: colour (a * s + (255 - a) * d) / 255, alpha 255 where a is 255 and
// the canvas alpha elsewhere. a = 0 leaves d and a = 255 gives s, as the scalar code does.
inline __m128i blend2(__m128i s, __m128i d, __m128i a256) {
  const __m128i sa = _mm_shufflehi_epi16(_mm_shufflelo_epi16(s, 0xFF), 0xFF);
  const __m128i a = _mm_srli_epi16(_mm_mullo_epi16(sa, a256), 8);
  const __m128i k255 = _mm_set1_epi16(255);
  const __m128i x =
      _mm_add_epi16(_mm_mullo_epi16(a, s), _mm_mullo_epi16(_mm_sub_epi16(k255, a), d));
  const __m128i q =
      _mm_srli_epi16(_mm_mulhi_epu16(x, _mm_set1_epi16(static_cast<short>(0x8081))), 7);
  const __m128i alpha_lanes = _mm_set_epi16(-1, 0, 0, 0, -1, 0, 0, 0);
  const __m128i full = _mm_cmpeq_epi16(a, k255);
  const __m128i alpha = _mm_or_si128(_mm_and_si128(full, k255), _mm_andnot_si128(full, d));
  return _mm_or_si128(_mm_andnot_si128(alpha_lanes, q), _mm_and_si128(alpha_lanes, alpha));
}
#endif

// One destination pixel with the sample `s` (B, G, R, A): cover or blend `d`.
inline void put_pixel(std::uint8_t* d, const std::uint32_t* s, std::uint32_t a256) {
  const std::uint32_t a = (s[3] * a256) >> 8;
  if (a >= 255) {
    d[0] = static_cast<std::uint8_t>(s[0]);
    d[1] = static_cast<std::uint8_t>(s[1]);
    d[2] = static_cast<std::uint8_t>(s[2]);
    d[3] = 255;
  } else if (a != 0) {
    for (int c = 0; c < 3; ++c) {
      d[c] = static_cast<std::uint8_t>((a * s[c] + (255 - a) * d[c]) / 255);
    }
  }
}

#if defined(__SSE2__)
// Four sampled pixels `s` (BGRA bytes) over four canvas pixels at `out`.
inline void put4(std::uint8_t* out, __m128i s, std::uint32_t a256, __m128i va) {
  const int alpha_max =
      _mm_movemask_epi8(_mm_cmpeq_epi8(s, _mm_set1_epi8(static_cast<char>(0xFF)))) & 0x8888;
  if (a256 == 256 && alpha_max == 0x8888) {  // four opaque pixels cover the canvas
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), s);
    return;
  }
  const __m128i zero = _mm_setzero_si128();
  if ((_mm_movemask_epi8(_mm_cmpeq_epi8(s, zero)) & 0x8888) == 0x8888) return;  // all clear
  const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(out));
  const __m128i r0 = blend2(_mm_unpacklo_epi8(s, zero), _mm_unpacklo_epi8(d, zero), va);
  const __m128i r1 = blend2(_mm_unpackhi_epi8(s, zero), _mm_unpackhi_epi8(d, zero), va);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(r0, r1));
}
#endif

// Vertical pass and blend of one canvas row segment: s = ((256 - wy) * h0 + wy * h1) >> 16.
void blend_row_sse2(std::uint8_t* dst, const std::uint16_t* h0, const std::uint16_t* h1,
                    std::size_t n, std::uint32_t wy, std::uint32_t a256) {
  const std::uint32_t w0 = 256 - wy;
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i va = _mm_set1_epi16(static_cast<short>(a256));
  if (wy == 0) {
    // (256 * h0) >> 16 = h0 >> 8: the second row does not count.
    for (; i + 4 <= n; i += 4) {
      const auto* p0 = reinterpret_cast<const __m128i*>(h0 + 4 * i);
      const __m128i lo = _mm_srli_epi16(_mm_loadu_si128(p0), 8);
      const __m128i hi = _mm_srli_epi16(_mm_loadu_si128(p0 + 1), 8);
      put4(dst + 4 * i, _mm_packus_epi16(lo, hi), a256, va);
    }
  } else {
    const __m128i vw0 = _mm_set1_epi16(static_cast<short>(w0));
    const __m128i vwy = _mm_set1_epi16(static_cast<short>(wy));
    for (; i + 4 <= n; i += 4) {
      const auto* p0 = reinterpret_cast<const __m128i*>(h0 + 4 * i);
      const auto* p1 = reinterpret_cast<const __m128i*>(h1 + 4 * i);
      const __m128i lo = mix_rows(_mm_loadu_si128(p0), _mm_loadu_si128(p1), vw0, vwy);
      const __m128i hi = mix_rows(_mm_loadu_si128(p0 + 1), _mm_loadu_si128(p1 + 1), vw0, vwy);
      put4(dst + 4 * i, _mm_packus_epi16(lo, hi), a256, va);
    }
  }
#endif
  for (; i < n; ++i) {
    std::uint32_t s[4];
    for (int c = 0; c < 4; ++c) s[c] = (w0 * h0[4 * i + c] + wy * h1[4 * i + c]) >> 16;
    put_pixel(dst + 4 * i, s, a256);
  }
}

// Blend of source pixels taken one for one (no filtering needed): s = the source pixel.
void blend_direct_sse2(std::uint8_t* dst, const std::uint8_t* src, std::size_t n,
                       std::uint32_t a256) {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i va = _mm_set1_epi16(static_cast<short>(a256));
  for (; i + 4 <= n; i += 4) {
    put4(dst + 4 * i, _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 4 * i)), a256, va);
  }
#endif
  for (; i < n; ++i) {
    const std::uint32_t s[4] = {src[4 * i], src[4 * i + 1], src[4 * i + 2], src[4 * i + 3]};
    put_pixel(dst + 4 * i, s, a256);
  }
}

const RowKernels kSse2{"sse2", filter_row_sse2, blend_row_sse2, blend_direct_sse2};

const RowKernels* best_kernels() {
  const RowKernels* avx2 = avx2_kernels();
  return avx2 ? avx2 : &kSse2;
}

std::atomic<const RowKernels*>& chosen_kernels() {
  static std::atomic<const RowKernels*> chosen{best_kernels()};
  return chosen;
}

}  // namespace

const RowKernels& sse2_kernels() { return kSse2; }
const RowKernels& active_kernels() { return *chosen_kernels().load(std::memory_order_relaxed); }
void use_kernels(const RowKernels& kernels) {
  chosen_kernels().store(&kernels, std::memory_order_relaxed);
}

void plan_columns(Columns& out, float fx, float sx, std::uint32_t frame_width, std::size_t count) {
  out.count = count;
  out.direct = -1;
  if (out.left.size() < count) out.left.resize(count);
  if (out.weight.size() < 8 * count) out.weight.resize(8 * count);
  if (frame_width == 0) return;
  const std::uint64_t x_max = std::uint64_t{frame_width - 1} << 16;
  std::uint64_t x = fx < 0.0f ? 0 : saturate_u64(fx * 65536.0f);
  // A step of x_max or more reaches the last column in one step just as well; capping it keeps
  // x below 2 * x_max, far from overflow.
  const std::uint64_t step = std::min(saturate_u64(sx * 65536.0f), x_max);
  const std::uint32_t last_pair = frame_width >= 2 ? frame_width - 2 : 0;
  bool direct = true;
  std::int64_t first = -1;
  for (std::size_t i = 0; i < count; ++i) {
    std::uint32_t left;
    std::uint16_t wx;
    std::int64_t exact;  // the one source column this pixel reads, or -1
    if (x < x_max) {
      left = static_cast<std::uint32_t>(x >> 16);  // at most frame_width - 2
      wx = static_cast<std::uint16_t>((x >> 8) & 255);
      exact = wx == 0 ? static_cast<std::int64_t>(left) : std::int64_t{-1};
      x += step;
    } else {
      left = last_pair;  // (last - 1, last) with weights (0, 256): the last column alone
      wx = 256;
      exact = std::int64_t{frame_width} - 1;
    }
    if (i == 0) first = exact;
    direct = direct && exact >= 0 && exact == first + static_cast<std::int64_t>(i);
    out.left[i] = left;
    std::uint16_t* w = &out.weight[8 * i];
    for (int c = 0; c < 4; ++c) {
      w[c] = static_cast<std::uint16_t>(256 - wx);
      w[4 + c] = wx;
    }
  }
  out.direct = direct && count > 0 ? first : -1;
}

void draw_rows(const LayerJob& job, std::int64_t row_begin, std::int64_t row_end) {
  const frame::Frame& f = *job.frame;
  const Placement& p = job.place;
  const Columns& cols = *job.columns;
  const std::size_t n = cols.count;
  const std::size_t src_stride = std::size_t{f.width} * 4;
  const std::uint32_t last_row = f.height - 1;
  const float max_fy = static_cast<float>(last_row);
  RowCache& cache = row_cache(4 * n);
  const RowKernels& k = active_kernels();

  // Returns the filtered source row r, computing it into a slot that does not hold `keep`.
  const auto filter = k.filter_row;
  auto filtered = [&](std::int64_t r, std::int64_t keep) -> const std::uint16_t* {
    for (int i = 0; i < 2; ++i) {
      if (cache.source_row[i] == r) return cache.rows[i].data();
    }
    const int slot = cache.source_row[0] == keep ? 1 : 0;
    filter(cache.rows[slot].data(), f.data.data() + static_cast<std::size_t>(r) * src_stride,
           f.width, cols);
    cache.source_row[slot] = r;
    return cache.rows[slot].data();
  };

  std::uint8_t* const canvas_col = job.canvas + static_cast<std::size_t>(p.cx0) * 4;
  for (std::int64_t y = row_begin; y < row_end; ++y) {
    const float t =
        static_cast<float>(static_cast<std::uint64_t>(y) - static_cast<std::uint64_t>(p.y0));
    float fy = p.oy + p.sy * (t + 0.5f) - 0.5f;
    if (!(fy > 0.0f)) fy = 0.0f;  // NaN too
    if (fy > max_fy) fy = max_fy;
    const std::uint32_t r0 = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(static_cast<std::uint64_t>(fy), last_row));
    const std::uint32_t r1 = std::min(r0 + 1, last_row);
    const std::uint32_t wy = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(saturate_u64((fy - static_cast<float>(r0)) * 256.0f), 255));
    std::uint8_t* dst = canvas_col + static_cast<std::size_t>(y) * job.canvas_width * 4;
    if (job.background) {
      for (std::size_t x = 0; x < n; ++x) std::memcpy(dst + 4 * x, job.background, 4);
    }
    if (wy == 0) {
      // Only row r0 counts; taken as it is when the columns are 1:1 as well.
      if (cols.direct >= 0) {
        k.blend_direct(dst,
                       f.data.data() + std::size_t{r0} * src_stride +
                           static_cast<std::size_t>(cols.direct) * 4,
                       n, p.a256);
      } else {
        const std::uint16_t* h0 = filtered(r0, -1);
        k.blend_row(dst, h0, h0, n, 0, p.a256);
      }
      continue;
    }
    const std::uint16_t* h0 = filtered(r0, r1);
    const std::uint16_t* h1 = filtered(r1, r0);
    k.blend_row(dst, h0, h1, n, wy, p.a256);
  }
}

}  // namespace brindlecast_core::compositor::detail
