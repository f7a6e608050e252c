// The AVX2 row kernels: eight pixels per step where the SSE2 set takes four, with exactly the
// same fixed-point arithmetic, so both give the same bytes. Compiled for AVX2 function by
// function (target attributes), so nothing in this file runs on a CPU without it unless
// avx2_kernels() said it may.

#include <cstddef>
#include <cstdint>

#include "compositor/kernels.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define BC_AVX2 __attribute__((target("avx2")))
#endif

namespace brindlecast_core::compositor::detail {

#if defined(BC_AVX2)
namespace {

// Four 64-bit lanes in the order 0, 2, 1, 3: undoes the per-128-bit-lane interleave of the pack
// and unpack instructions.
constexpr int kLaneOrder = 0xD8;

BC_AVX2 void filter_row_avx2(std::uint16_t* out, const std::uint8_t* src, std::uint32_t frame_width,
                             const Columns& cols) {
  if (frame_width == 1) {
    sse2_kernels().filter_row(out, src, frame_width, cols);
    return;
  }
  const std::size_t n = cols.count;
  const std::uint32_t* left = cols.left.data();
  const std::uint16_t* w = cols.weight.data();
  auto pair = [&](std::size_t i) {  // source pixels left[i] and left[i] + 1
    return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + std::size_t{left[i]} * 4));
  };
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    // Lanes: [pixel i | pixel i+1] and [pixel i+2 | pixel i+3], 8 products each.
    const __m256i a = _mm256_cvtepu8_epi16(_mm_unpacklo_epi64(pair(i), pair(i + 1)));
    const __m256i b = _mm256_cvtepu8_epi16(_mm_unpacklo_epi64(pair(i + 2), pair(i + 3)));
    const __m256i pa =
        _mm256_mullo_epi16(a, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + 8 * i)));
    const __m256i pb =
        _mm256_mullo_epi16(b, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + 8 * i + 16)));
    // left + right halves: lanes hold pixels i, i+2 | i+1, i+3 until reordered.
    const __m256i sum =
        _mm256_add_epi16(_mm256_unpacklo_epi64(pa, pb), _mm256_unpackhi_epi64(pa, pb));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * i),
                        _mm256_permute4x64_epi64(sum, kLaneOrder));
  }
  for (; i < n; ++i) {
    const std::uint8_t* p = src + std::size_t{left[i]} * 4;
    const std::uint16_t* wi = w + 8 * i;
    for (int c = 0; c < 4; ++c) {
      out[4 * i + c] = static_cast<std::uint16_t>(wi[0] * p[c] + wi[4] * p[4 + c]);
    }
  }
}

// (w0 * h0 + wy * h1) >> 16 per 16-bit lane, exact (see the SSE2 kernel).
BC_AVX2 inline __m256i mix_rows(__m256i h0, __m256i h1, __m256i w0, __m256i wy) {
  const __m256i lo0 = _mm256_mullo_epi16(h0, w0);
  const __m256i lo1 = _mm256_mullo_epi16(h1, wy);
  const __m256i hi = _mm256_add_epi16(_mm256_mulhi_epu16(h0, w0), _mm256_mulhi_epu16(h1, wy));
  const __m256i sum = _mm256_add_epi16(lo0, lo1);
  const __m256i no_carry = _mm256_cmpeq_epi16(sum, _mm256_adds_epu16(lo0, lo1));
  return _mm256_add_epi16(_mm256_add_epi16(hi, _mm256_set1_epi16(1)), no_carry);
}

// Four sampled pixels over four canvas pixels, 16-bit lanes (see the SSE2 kernel).
BC_AVX2 inline __m256i blend4(__m256i s, __m256i d, __m256i a256) {
  const __m256i sa = _mm256_shufflehi_epi16(_mm256_shufflelo_epi16(s, 0xFF), 0xFF);
  const __m256i a = _mm256_srli_epi16(_mm256_mullo_epi16(sa, a256), 8);
  const __m256i k255 = _mm256_set1_epi16(255);
  const __m256i x =
      _mm256_add_epi16(_mm256_mullo_epi16(a, s), _mm256_mullo_epi16(_mm256_sub_epi16(k255, a), d));
  const __m256i q =
      _mm256_srli_epi16(_mm256_mulhi_epu16(x, _mm256_set1_epi16(static_cast<short>(0x8081))), 7);
  const __m256i alpha_lanes = _mm256_set_epi16(-1, 0, 0, 0, -1, 0, 0, 0, -1, 0, 0, 0, -1, 0, 0, 0);
  const __m256i full = _mm256_cmpeq_epi16(a, k255);
  const __m256i alpha = _mm256_or_si256(_mm256_and_si256(full, k255), _mm256_andnot_si256(full, d));
  return _mm256_or_si256(_mm256_andnot_si256(alpha_lanes, q), _mm256_and_si256(alpha_lanes, alpha));
}

// Eight sampled pixels `s` (BGRA bytes) over eight canvas pixels at `out`.
BC_AVX2 inline void put8(std::uint8_t* out, __m256i s, std::uint32_t a256, __m256i va) {
  constexpr std::uint32_t kAlphaBytes = 0x88888888u;
  const auto alpha_max = static_cast<std::uint32_t>(
      _mm256_movemask_epi8(_mm256_cmpeq_epi8(s, _mm256_set1_epi8(static_cast<char>(0xFF)))));
  if (a256 == 256 && (alpha_max & kAlphaBytes) == kAlphaBytes) {  // opaque: covers the canvas
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), s);
    return;
  }
  const __m256i zero = _mm256_setzero_si256();
  const auto clear = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(s, zero)));
  if ((clear & kAlphaBytes) == kAlphaBytes) return;  // all clear
  const __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(out));
  // Per 128-bit lane: pixels 0,1 | 4,5 and 2,3 | 6,7; the pack puts them back in order.
  const __m256i r0 = blend4(_mm256_unpacklo_epi8(s, zero), _mm256_unpacklo_epi8(d, zero), va);
  const __m256i r1 = blend4(_mm256_unpackhi_epi8(s, zero), _mm256_unpackhi_epi8(d, zero), va);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_packus_epi16(r0, r1));
}

// 16 filtered lanes each of `lo` and `hi` (8 pixels) narrowed to bytes in pixel order.
BC_AVX2 inline __m256i pack_pixels(__m256i lo, __m256i hi) {
  return _mm256_permute4x64_epi64(_mm256_packus_epi16(lo, hi), kLaneOrder);
}

BC_AVX2 void blend_row_avx2(std::uint8_t* dst, const std::uint16_t* h0, const std::uint16_t* h1,
                            std::size_t n, std::uint32_t wy, std::uint32_t a256) {
  const __m256i va = _mm256_set1_epi16(static_cast<short>(a256));
  std::size_t i = 0;
  if (wy == 0) {
    for (; i + 8 <= n; i += 8) {
      const auto* p0 = reinterpret_cast<const __m256i*>(h0 + 4 * i);
      const __m256i lo = _mm256_srli_epi16(_mm256_loadu_si256(p0), 8);
      const __m256i hi = _mm256_srli_epi16(_mm256_loadu_si256(p0 + 1), 8);
      put8(dst + 4 * i, pack_pixels(lo, hi), a256, va);
    }
  } else {
    const __m256i vw0 = _mm256_set1_epi16(static_cast<short>(256 - wy));
    const __m256i vwy = _mm256_set1_epi16(static_cast<short>(wy));
    for (; i + 8 <= n; i += 8) {
      const auto* p0 = reinterpret_cast<const __m256i*>(h0 + 4 * i);
      const auto* p1 = reinterpret_cast<const __m256i*>(h1 + 4 * i);
      const __m256i lo = mix_rows(_mm256_loadu_si256(p0), _mm256_loadu_si256(p1), vw0, vwy);
      const __m256i hi = mix_rows(_mm256_loadu_si256(p0 + 1), _mm256_loadu_si256(p1 + 1), vw0, vwy);
      put8(dst + 4 * i, pack_pixels(lo, hi), a256, va);
    }
  }
  if (i < n) sse2_kernels().blend_row(dst + 4 * i, h0 + 4 * i, h1 + 4 * i, n - i, wy, a256);
}

BC_AVX2 void blend_direct_avx2(std::uint8_t* dst, const std::uint8_t* src, std::size_t n,
                               std::uint32_t a256) {
  const __m256i va = _mm256_set1_epi16(static_cast<short>(a256));
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    put8(dst + 4 * i, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 4 * i)), a256, va);
  }
  if (i < n) sse2_kernels().blend_direct(dst + 4 * i, src + 4 * i, n - i, a256);
}

const RowKernels kAvx2{"avx2", filter_row_avx2, blend_row_avx2, blend_direct_avx2};

}  // namespace

const RowKernels* avx2_kernels() { return __builtin_cpu_supports("avx2") ? &kAvx2 : nullptr; }

#else

const RowKernels* avx2_kernels() { return nullptr; }

#endif

}  // namespace brindlecast_core::compositor::detail
