/*
 * Computes neural network operators on float tensors laid out row by row with the channels of a
 * pixel adjacent, so a pixel starts at (y * w + x) * c. A convolution is turned into a matrix
 * product: gather_row copies the input patches of one output row into matrix rows, the form
 * gemm_bias_act takes as its left operand. transpose_conv works the other way round, multiplying
 * first and then scattering the products over the output. Vector loops take eight floats at a time
 * and scalar loops finish the rest, with act_v and act_s applying the same activation in each.
 * Nothing is kept between calls, and the caller's buffers must fit the shapes passed.
 */
#include "segment/kernels.h"

#include "segment/target.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

// The kernels use eight-float vectors that the compiler lowers to what each build target has.

#define BC_INLINE __attribute__((always_inline)) inline

namespace brindlecast_platform::segment::kernels {
namespace {

// 32 bytes hold eight floats. kLanes must stay equal to that count, because the loops step their
// pointers by it.
typedef float v8f __attribute__((vector_size(32)));
constexpr int kLanes = 8;

// Copying through memcpy puts no alignment demand on p, which matters because strips and channel
// chunks start at arbitrary float offsets.
BC_INLINE v8f load(const float* p) {
  v8f v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
BC_INLINE void store(float* p, v8f v) { std::memcpy(p, &v, sizeof v); }

// Comparisons work lane by lane and the ?: picks per lane, so no branch depends on the data.
// Adding a scalar to the zero vector spreads it over the eight lanes.
BC_INLINE v8f act_v(v8f x, Activation act) {
  const v8f zero = {};
  switch (act) {
    case Activation::None:
      return x;
    case Activation::Relu:
      return x > zero ? x : zero;
    case Activation::Relu6: {
      const v8f six = zero + 6.0f;
      x = x > zero ? x : zero;
      return x < six ? x : six;
    }
    // The factor clamp(x + 3, 0, 6) / 6 fades the input in: x = -4 gives 0, x = 1 gives 1 * 4 / 6
    // = 0.667, and x = 5 gives 5 * 6 / 6 = 5.
    case Activation::HardSwish: {
      const v8f six = zero + 6.0f;
      v8f r = x + 3.0f;
      r = r > zero ? r : zero;
      r = r < six ? r : six;
      return x * r * (1.0f / 6.0f);
    }
  }
  return x;
}

// Scalar twin of act_v for leftover elements. A change to one has to be made in the other, or a
// channel's result would depend on whether it fell in a vector or in the tail.
BC_INLINE float act_s(float x, Activation act) {
  switch (act) {
    case Activation::None:
      return x;
    case Activation::Relu:
      return x > 0.0f ? x : 0.0f;
    case Activation::Relu6:
      return std::min(std::max(x, 0.0f), 6.0f);
    case Activation::HardSwish:
      return x * std::min(std::max(x + 3.0f, 0.0f), 6.0f) * (1.0f / 6.0f);
  }
  return x;
}

// MR rows by NV vectors of the output, accumulated in registers over the whole k range.
template <int MR, int NV>
BC_INLINE void gemm_tile(const float* a, std::int64_t lda, const float* b, int n_count,
                         const float* bias, float* c, int k_count, Activation act) {
  // The sums start at the bias, so a k_count of zero yields the activated bias. C is written only
  // after the k loop, which keeps partial sums out of memory.
  v8f acc[MR][NV];
  for (int j = 0; j < NV; ++j) {
    const v8f bj = load(bias + j * kLanes);
    for (int r = 0; r < MR; ++r) acc[r][j] = bj;
  }
  for (int k = 0; k < k_count; ++k) {
    v8f bk[NV];
    // Row k of B is loaded once and reused for the MR rows of A. Rows of B are n_count floats
    // apart even though this tile reads only NV * 8 of them.
    for (int j = 0; j < NV; ++j) bk[j] = load(b + std::int64_t{k} * n_count + j * kLanes);
    for (int r = 0; r < MR; ++r) {
      // One element of A scales a whole vector of B's row, so no sums across lanes are needed.
      const float ar = a[r * lda + k];
      for (int j = 0; j < NV; ++j) acc[r][j] += ar * bk[j];
    }
  }
  for (int r = 0; r < MR; ++r) {
    for (int j = 0; j < NV; ++j)
      store(c + std::int64_t{r} * n_count + j * kLanes, act_v(acc[r][j], act));
  }
}

// Walks down the rows of A for one strip of columns, full tiles first and then single rows. With
// NV = 2 and 20 rows that is three tiles of 6 followed by two tiles of 1.
template <int NV>
BC_INLINE void gemm_columns(const float* a, std::int64_t lda, const float* b, int n_count,
                            const float* bias, float* c, std::int64_t rows, int k_count,
                            Activation act) {
  // The row count sets how many accumulators are live at once: 8 * 1 = 8 for the narrow strip and
  // 6 * 2 = 12 for the wide one.
  constexpr int kRows = NV == 1 ? 8 : 6;
  std::int64_t r = 0;
  for (; r + kRows <= rows; r += kRows) {
    gemm_tile<kRows, NV>(a + r * lda, lda, b, n_count, bias, c + r * n_count, k_count, act);
  }
  for (; r < rows; ++r)
    gemm_tile<1, NV>(a + r * lda, lda, b, n_count, bias, c + r * n_count, k_count, act);
}

}  // namespace

// Computes C = act(A * B + bias), where A is rows by k_count with its rows lda floats apart, and B
// is k_count by n_count and dense. C must not overlap A or B, since a later strip reads A from the
// top again after an earlier strip has written its columns.
BC_KERNEL void gemm_bias_act(const float* a, std::int64_t lda, const float* b, const float* bias,
                             float* c, std::int64_t rows, int k_count, int n_count,
                             Activation act) {
  // The strips below can only cover a multiple of eight columns, so other widths are computed here
  // one element at a time. The result is the same formula but much slower, so callers gain by
  // padding B and the bias to a multiple of eight.
  if (n_count % kLanes != 0) {
    for (std::int64_t r = 0; r < rows; ++r) {
      for (int n = 0; n < n_count; ++n) {
        float sum = bias[n];
        for (int k = 0; k < k_count; ++k) sum += a[r * lda + k] * b[std::int64_t{k} * n_count + n];
        c[r * n_count + n] = act_s(sum, act);
      }
    }
    return;
  }
  // The columns go in strips of 16 (and one of 8); each strip writes its columns of C, whose rows
  // are n_count apart.
  int n0 = 0;
  // For n_count = 40 this takes columns 0-15 and 16-31 and leaves n0 at 32. What remains is then
  // exactly eight columns or none, because n_count is a multiple of eight.
  for (; n0 + 2 * kLanes <= n_count; n0 += 2 * kLanes) {
    gemm_columns<2>(a, lda, b + n0, n_count, bias + n0, c + n0, rows, k_count, act);
  }
  if (n0 < n_count) gemm_columns<1>(a, lda, b + n0, n_count, bias + n0, c + n0, rows, k_count, act);
}

// Padding placed above or left of the input. When the total is odd the smaller half goes here: in
// = 8, out = 4, kernel = 3, stride = 2 needs 3 * 2 + 3 - 8 = 1 in total, so 0 before. With in = 7
// the total is 2 and 1 goes before.
int pad_before(Padding padding, int in, int out, int kernel, int stride, int dilation) noexcept {
  if (padding == Padding::Valid) return 0;
  // Dilation spreads the taps apart, so a kernel of 3 with dilation 2 covers 5 input positions.
  const std::int64_t span = std::int64_t{kernel - 1} * dilation + 1;
  // The total is negative when the stride skips past trailing input, and is then held at 0.
  const std::int64_t total = std::max<std::int64_t>(std::int64_t{out - 1} * stride + span - in, 0);
  return static_cast<int>(total / 2);
}

// Writes out.w patches of kh * kw * c floats each, ordered by kernel row, kernel column and
// channel. The filter matrix multiplied with them must number its rows in that same order.
void gather_row(const float* in, const ConvGeometry& g, int oy, float* patches) {
  const int c = g.in.c;
  const std::int64_t taps = std::int64_t{g.kh} * g.kw * c;
  const int run = g.kw * c;  // one kernel row of consecutive input pixels
  for (int ox = 0; ox < g.out.w; ++ox) {
    float* p = patches + ox * taps;
    const int ix0 = ox * g.stride_w - g.pad_left;
    // Consecutive taps are adjacent in memory only without horizontal dilation and with the whole
    // kernel width inside the input. Vertical dilation does not matter here, as iy is worked out
    // for each kernel row.
    const bool inside_w = g.dilation_w == 1 && ix0 >= 0 && ix0 + g.kw <= g.in.w;
    for (int ky = 0; ky < g.kh; ++ky) {
      const int iy = oy * g.stride_h - g.pad_top + ky * g.dilation_h;
      float* dst = p + std::int64_t{ky} * run;
      // Positions in the padding must be written as zeros, not skipped, because patches may still
      // hold values from an earlier row.
      if (iy < 0 || iy >= g.in.h) {
        for (int k = 0; k < run; ++k) dst[k] = 0.0f;
        continue;
      }
      const float* row = in + std::int64_t{iy} * g.in.w * c;
      if (inside_w) {
        const float* src = row + std::int64_t{ix0} * c;
        for (int k = 0; k < run; ++k) dst[k] = src[k];
        continue;
      }
      // Slow path for the left and right edges and for dilated kernels, testing each tap. With
      // pad_left = 1 and ox = 0, ix0 is -1, so the first tap is zero-filled and the next reads
      // column 0.
      for (int kx = 0; kx < g.kw; ++kx) {
        const int ix = ix0 + kx * g.dilation_w;
        float* d = dst + kx * c;
        if (ix < 0 || ix >= g.in.w) {
          for (int k = 0; k < c; ++k) d[k] = 0.0f;
        } else {
          const float* src = row + std::int64_t{ix} * c;
          for (int k = 0; k < c; ++k) d[k] = src[k];
        }
      }
    }
  }
}

namespace {

// One output pixel's channels c0 .. c0 + 8 * NV over the taps that fall inside the input.
// KH and KW, when not 0, fix the tap ranges to the whole kernel at compile time (an interior
// pixel with dilation 1), so the loops unroll.
template <int NV, int KH = 0, int KW = 0>
BC_INLINE void depthwise_chunk(const float* in, const float* filter, const float* bias, float* o,
                               const ConvGeometry& g, int iy0, int ix0, int ky0, int ky1, int kx0,
                               int kx1, int c0, Activation act) {
  const int c = g.in.c;
  // The fixed-size form ignores the passed tap ranges and the dilation, so it may be used only
  // where the caller has found the whole kernel inside the input and both dilations equal to 1.
  if constexpr (KH != 0) {
    ky0 = 0;
    ky1 = KH;
    kx0 = 0;
    kx1 = KW;
  }
  v8f acc[NV];
  for (int j = 0; j < NV; ++j) acc[j] = load(bias + c0 + j * kLanes);
  for (int ky = ky0; ky < ky1; ++ky) {
    // The row pointer already includes c0, so the offsets below only step over pixels and lanes.
    const float* row = in + std::int64_t{iy0 + ky * (KH ? 1 : g.dilation_h)} * g.in.w * c + c0;
    const float* frow = filter + std::int64_t{ky} * (KW ? KW : g.kw) * c + c0;
    for (int kx = kx0; kx < kx1; ++kx) {
      const float* p = row + std::int64_t{ix0 + kx * (KW ? 1 : g.dilation_w)} * c;
      const float* w = frow + std::int64_t{kx} * c;
      for (int j = 0; j < NV; ++j) acc[j] += load(p + j * kLanes) * load(w + j * kLanes);
    }
  }
  for (int j = 0; j < NV; ++j) store(o + c0 + j * kLanes, act_v(acc[j], act));
}

// The first and one past the last tap index whose input position start + k * step is in 0..size-1.
BC_INLINE void tap_range(int start, int step, int taps, int size, int* first, int* end) {
  // Taps are trimmed from both ends. With step 1 and 3 taps, start = -1 gives 1..3, and start = 8
  // with size 10 gives 0..2. If no tap falls inside, first equals end and the caller's loops run
  // zero times.
  int k0 = 0, k1 = taps;
  while (k0 < taps && start + k0 * step < 0) ++k0;
  while (k1 > k0 && start + (k1 - 1) * step >= size) --k1;
  *first = k0;
  *end = k1;
}

}  // namespace

// Each channel is filtered by itself, so input, filter, bias and output share the channel count c.
// Taps outside the input are left out, which equals zero padding, and an output pixel with no taps
// inside becomes the activated bias.
BC_KERNEL void depthwise(const float* in, const float* filter, const float* bias, float* out,
                         const ConvGeometry& g, Activation act) {
  const int c = g.in.c;
  for (int oy = 0; oy < g.out.h; ++oy) {
    const int iy0 = oy * g.stride_h - g.pad_top;
    int ky0, ky1;
    // The vertical range depends only on oy, so it is found once for the output row.
    tap_range(iy0, g.dilation_h, g.kh, g.in.h, &ky0, &ky1);
    for (int ox = 0; ox < g.out.w; ++ox) {
      const int ix0 = ox * g.stride_w - g.pad_left;
      int kx0, kx1;
      tap_range(ix0, g.dilation_w, g.kw, g.in.w, &kx0, &kx1);
      float* o = out + (std::int64_t{oy} * g.out.w + ox) * c;
      int c0 = 0;
      const bool whole = ky0 == 0 && ky1 == g.kh && kx0 == 0 && kx1 == g.kw && g.dilation_h == 1 &&
                         g.dilation_w == 1;
      // Interior pixels of the two fixed kernel sizes take 16 channels at a time through the
      // unrolled form. With c = 24 this handles 0-15, and the switch below takes the last eight.
      if (whole && g.kh == 3 && g.kw == 3 && c % kLanes == 0) {
        for (; c0 + 2 * kLanes <= c; c0 += 2 * kLanes) {
          depthwise_chunk<2, 3, 3>(in, filter, bias, o, g, iy0, ix0, 0, 3, 0, 3, c0, act);
        }
      } else if (whole && g.kh == 5 && g.kw == 5 && c % kLanes == 0) {
        for (; c0 + 2 * kLanes <= c; c0 += 2 * kLanes) {
          depthwise_chunk<2, 5, 5>(in, filter, bias, o, g, iy0, ix0, 0, 5, 0, 5, c0, act);
        }
      }
      for (; c0 + 4 * kLanes <= c; c0 += 4 * kLanes) {
        depthwise_chunk<4>(in, filter, bias, o, g, iy0, ix0, ky0, ky1, kx0, kx1, c0, act);
      }
      // Fewer than 32 channels remain here, so the quotient is 0 to 3. The chunks do not move c0,
      // which the statement after the switch does. With c = 20, channels 0-15 go through case 2
      // and 16-19 through the scalar loop.
      switch ((c - c0) / kLanes) {
        case 3:
          depthwise_chunk<3>(in, filter, bias, o, g, iy0, ix0, ky0, ky1, kx0, kx1, c0, act);
          break;
        case 2:
          depthwise_chunk<2>(in, filter, bias, o, g, iy0, ix0, ky0, ky1, kx0, kx1, c0, act);
          break;
        case 1:
          depthwise_chunk<1>(in, filter, bias, o, g, iy0, ix0, ky0, ky1, kx0, kx1, c0, act);
          break;
        default:
          break;
      }
      c0 += (c - c0) / kLanes * kLanes;
      for (; c0 < c; ++c0) {
        float acc = bias[c0];
        for (int ky = ky0; ky < ky1; ++ky) {
          const int iy = iy0 + ky * g.dilation_h;
          for (int kx = kx0; kx < kx1; ++kx) {
            const int ix = ix0 + kx * g.dilation_w;
            acc += in[(std::int64_t{iy} * g.in.w + ix) * c + c0] *
                   filter[(std::int64_t{ky} * g.kw + kx) * c + c0];
          }
        }
        o[c0] = act_s(acc, act);
      }
    }
  }
}

// weights has in.c rows of `columns` floats, and scratch must hold in.h * in.w * columns floats.
// Only the first kh * kw * oc columns are read back, so `columns` may be larger, for instance
// rounded up to a multiple of eight for the fast path of gemm_bias_act. No activation is applied
// to the output.
BC_KERNEL void transpose_conv(const float* in, const float* weights, int columns, const float* bias,
                              float* out, const ConvGeometry& g, float* scratch) {
  const int oc = g.out.c;
  const std::int64_t pixels = std::int64_t{g.in.h} * g.in.w;
  // Every input pixel's contribution to each tap and output channel, as one matrix product.
  const std::vector<float> zero(columns, 0.0f);
  // The product is made with a zero bias because several input pixels can add to one output pixel.
  // The real bias has to enter once per output pixel, not once per contribution.
  gemm_bias_act(in, g.in.c, weights, zero.data(), scratch, pixels, g.in.c, columns,
                Activation::None);
  // With the kernel equal to the stride and no padding, the output tiles exactly without overlap,
  // so values are copied instead of accumulated. For a 2x2 kernel, oy = 3 gives iy = 1 and ky = 1,
  // and v then points at tap 2 of that input row's first pixel.
  if (oc == 1 && g.kh == g.stride_h && g.kw == g.stride_w && g.pad_top == 0 && g.pad_left == 0 &&
      g.out.h == g.in.h * g.kh && g.out.w == g.in.w * g.kw) {
    // Every output pixel comes from exactly one input pixel and tap.
    const float b = bias[0];
    for (int oy = 0; oy < g.out.h; ++oy) {
      const int iy = oy / g.kh, ky = oy % g.kh;
      const float* v = scratch + std::int64_t{iy} * g.in.w * columns + ky * g.kw;
      float* o = out + std::int64_t{oy} * g.out.w;
      for (int ix = 0; ix < g.in.w; ++ix) {
        for (int kx = 0; kx < g.kw; ++kx)
          o[ix * g.kw + kx] = b + v[std::int64_t{ix} * columns + kx];
      }
    }
    return;
  }
  // The output is set to the bias before the scatter, which only adds. This also gives pixels that
  // no tap reaches their proper value.
  for (std::int64_t p = 0; p < std::int64_t{g.out.h} * g.out.w; ++p) {
    for (int n = 0; n < oc; ++n) out[p * oc + n] = bias[n];
  }
  for (int iy = 0; iy < g.in.h; ++iy) {
    for (int ix = 0; ix < g.in.w; ++ix) {
      const float* v = scratch + (std::int64_t{iy} * g.in.w + ix) * columns;
      for (int ky = 0; ky < g.kh; ++ky) {
        const int oy = iy * g.stride_h + ky - g.pad_top;
        // Contributions that land in the cropped border are dropped.
        if (oy < 0 || oy >= g.out.h) continue;
        for (int kx = 0; kx < g.kw; ++kx) {
          const int ox = ix * g.stride_w + kx - g.pad_left;
          if (ox < 0 || ox >= g.out.w) continue;
          float* o = out + (std::int64_t{oy} * g.out.w + ox) * oc;
          const float* t = v + (ky * g.kw + kx) * oc;
          for (int n = 0; n < oc; ++n) o[n] += t[n];
        }
      }
    }
  }
}

namespace {

// The operation is a template constant, so the choice is settled at compile time rather than
// inside the element loops.
template <Binary OP>
BC_INLINE float apply_s(float x, float y) {
  return OP == Binary::Add ? x + y : x * y;
}
template <Binary OP>
BC_INLINE v8f apply_v(v8f x, v8f y) {
  return OP == Binary::Add ? x + y : x * y;
}

// Each element is read before its own position is written, so out may be the same buffer as a or
// b.
template <Binary OP, Activation ACT>
BC_INLINE void binary_same(const float* a, const float* b, float* out, std::int64_t n) {
  std::int64_t i = 0;
  for (; i + kLanes <= n; i += kLanes)
    store(out + i, act_v(apply_v<OP>(load(a + i), load(b + i)), ACT));
  for (; i < n; ++i) out[i] = act_s(apply_s<OP>(a[i], b[i]), ACT);
}

// `full` has `pixels` rows of c values; `vec` one row of c values applied to each.
template <Binary OP, Activation ACT>
BC_INLINE void binary_rows(const float* full, const float* vec, float* out, std::int64_t pixels,
                           int c) {
  // vec is read again for each pixel, so out may be the same buffer as full but not as vec.
  for (std::int64_t p = 0; p < pixels; ++p) {
    const float* x = full + p * c;
    float* o = out + p * c;
    int k = 0;
    for (; k + kLanes <= c; k += kLanes)
      store(o + k, act_v(apply_v<OP>(load(x + k), load(vec + k)), ACT));
    for (; k < c; ++k) o[k] = act_s(apply_s<OP>(x[k], vec[k]), ACT);
  }
}

template <Binary OP, Activation ACT>
BC_INLINE void binary_any(const float* a, Shape sa, const float* b, Shape sb, float* out,
                          Shape so) {
  // General broadcast: a dimension of size 1 is read at index 0 throughout, and the others must
  // match the output's. For instance an h x w x 1 mask applied to h x w x c uses its single value
  // for the c channels of a pixel.
  for (int y = 0; y < so.h; ++y) {
    for (int x = 0; x < so.w; ++x) {
      for (int k = 0; k < so.c; ++k) {
        const float va = a[(std::int64_t{sa.h == 1 ? 0 : y} * sa.w + (sa.w == 1 ? 0 : x)) * sa.c +
                           (sa.c == 1 ? 0 : k)];
        const float vb = b[(std::int64_t{sb.h == 1 ? 0 : y} * sb.w + (sb.w == 1 ? 0 : x)) * sb.c +
                           (sb.c == 1 ? 0 : k)];
        out[(std::int64_t{y} * so.w + x) * so.c + k] = act_s(apply_s<OP>(va, vb), ACT);
      }
    }
  }
}

template <Binary OP, Activation ACT>
BC_INLINE void binary_with(const float* a, Shape sa, const float* b, Shape sb, float* out,
                           Shape so) {
  // The shapes choose the loop: equal shapes run as one flat array, a 1 x 1 x c operand is
  // repeated per pixel, and the rest goes element by element. Equality is tested first, so a 1 x 1
  // x c output with two such operands takes the flat loop.
  const auto equal = [](Shape x, Shape y) { return x.h == y.h && x.w == y.w && x.c == y.c; };
  const auto channel_vector = [&](Shape v) { return v.h == 1 && v.w == 1 && v.c == so.c; };
  if (equal(sa, so) && equal(sb, so)) {
    binary_same<OP, ACT>(a, b, out, so.size());
  } else if (equal(sa, so) && channel_vector(sb)) {
    binary_rows<OP, ACT>(a, b, out, so.size() / so.c, so.c);
  } else if (equal(sb, so) && channel_vector(sa)) {
    // Both operations commute.
    binary_rows<OP, ACT>(b, a, out, so.size() / so.c, so.c);
  } else {
    binary_any<OP, ACT>(a, sa, b, sb, out, so);
  }
}

template <Binary OP>
BC_INLINE void binary_op(const float* a, Shape sa, const float* b, Shape sb, float* out, Shape so,
                         Activation act) {
  // Turns the runtime activation into a template argument, so the choice is made once per call and
  // not once per vector.
  switch (act) {
    case Activation::None:
      binary_with<OP, Activation::None>(a, sa, b, sb, out, so);
      return;
    case Activation::Relu:
      binary_with<OP, Activation::Relu>(a, sa, b, sb, out, so);
      return;
    case Activation::Relu6:
      binary_with<OP, Activation::Relu6>(a, sa, b, sb, out, so);
      return;
    case Activation::HardSwish:
      binary_with<OP, Activation::HardSwish>(a, sa, b, sb, out, so);
      return;
  }
}

template <Activation ACT>
BC_INLINE void activate_with(const float* in, float* out, std::int64_t n) {
  std::int64_t i = 0;
  for (; i + kLanes <= n; i += kLanes) store(out + i, act_v(load(in + i), ACT));
  for (; i < n; ++i) out[i] = act_s(in[i], ACT);
}

// Has the same lane count as v8f, so the two convert lane for lane, and comparing two v8f values
// gives lanes of 0 or -1 in this form.
typedef std::int32_t v8i __attribute__((vector_size(32)));

// e^x for x in float range, relative error below 2e-6: 2^(x log2 e) split into an integer power
// of two, built in the exponent bits, and a polynomial for the fraction.
BC_INLINE v8f exp_v(v8f x) {
  // The limits keep the exponent built below in the normal range: -87 leads to a floor of -126 and
  // a biased exponent of 1, and 88 leads to 126 and 253.
  const v8f lo = v8f{} - 87.0f, hi = v8f{} + 88.0f;
  x = x < lo ? lo : x;
  x = x > hi ? hi : x;
  const v8f t = x * 1.44269504f;
  v8i i = __builtin_convertvector(t, v8i);  // toward zero
  v8f f = __builtin_convertvector(i, v8f);
  // For x = -1, t is -1.4427 and truncation gives -1, which is above t, so i becomes -2 and the
  // fraction 0.5573. Without this step the fraction would be negative, outside the 0 to 1 range
  // used for the polynomial.
  i += f > t;  // -1 where truncation went up: the floor
  f = __builtin_convertvector(i, v8f);
  const v8f r = t - f;
  // Evaluates 2^r by nested multiplication from the highest power down. In the x = -1 example it
  // gives about 1.4715, and scaling by 2^-2 gives 0.3679.
  v8f p = r * 1.52527338e-5f + 1.54035304e-4f;
  p = p * r + 1.33335581e-3f;
  p = p * r + 9.61812911e-3f;
  p = p * r + 5.55041087e-2f;
  p = p * r + 2.40226507e-1f;
  p = p * r + 6.93147181e-1f;
  p = p * r + 1.0f;
  // Adding the bias of 127 and shifting past the 23 mantissa bits makes the bit pattern of 2^i,
  // which is then copied, not converted, into a float.
  const v8i bits = (i + 127) << 23;
  v8f scale;
  std::memcpy(&scale, &bits, sizeof scale);
  return p * scale;
}

}  // namespace

BC_KERNEL void binary(Binary op, const float* a, Shape sa, const float* b, Shape sb, float* out,
                      Shape so, Activation act) {
  if (op == Binary::Add) {
    binary_op<Binary::Add>(a, sa, b, sb, out, so, act);
  } else {
    binary_op<Binary::Mul>(a, sa, b, sb, out, so, act);
  }
}

BC_KERNEL void activate(const float* in, float* out, std::int64_t n, Activation act) {
  switch (act) {
    case Activation::None:
      activate_with<Activation::None>(in, out, n);
      return;
    case Activation::Relu:
      activate_with<Activation::Relu>(in, out, n);
      return;
    case Activation::Relu6:
      activate_with<Activation::Relu6>(in, out, n);
      return;
    case Activation::HardSwish:
      activate_with<Activation::HardSwish>(in, out, n);
      return;
  }
}

// Computes 1 / (1 + e^-x), so an input of 0 gives 0.5. The tail uses std::exp instead of the
// polynomial, so equal inputs may differ in their last bits depending on their position.
BC_KERNEL void logistic(const float* in, float* out, std::int64_t n) {
  std::int64_t i = 0;
  const v8f one = v8f{} + 1.0f;
  for (; i + kLanes <= n; i += kLanes) store(out + i, one / (one + exp_v(v8f{} - load(in + i))));
  for (; i < n; ++i) out[i] = 1.0f / (1.0f + std::exp(-in[i]));
}

// Averages each channel over the whole image into s.c floats. out is cleared first and must not
// overlap in; an image without pixels gives zeros.
BC_KERNEL void mean_hw(const float* in, Shape s, float* out) {
  std::fill(out, out + s.c, 0.0f);
  const std::int64_t pixels = std::int64_t{s.h} * s.w;
  for (std::int64_t p = 0; p < pixels; ++p) {
    const float* x = in + p * s.c;
    for (int k = 0; k < s.c; ++k) out[k] += x[k];
  }
  const float scale = pixels > 0 ? 1.0f / static_cast<float>(pixels) : 0.0f;
  for (int k = 0; k < s.c; ++k) out[k] *= scale;
}

// The average is over the pixels inside the input, not the full kernel area. A 3x3 window with
// padding 1 at a corner sees 4 pixels and divides by 4. Dilation in g is not used, and the
// activation comes after the division.
void average_pool(const float* in, const ConvGeometry& g, float* out, Activation act) {
  const int c = g.in.c;
  std::vector<float> sum(c);
  for (int oy = 0; oy < g.out.h; ++oy) {
    for (int ox = 0; ox < g.out.w; ++ox) {
      std::fill(sum.begin(), sum.end(), 0.0f);
      int count = 0;
      for (int ky = 0; ky < g.kh; ++ky) {
        const int iy = oy * g.stride_h - g.pad_top + ky;
        if (iy < 0 || iy >= g.in.h) continue;
        for (int kx = 0; kx < g.kw; ++kx) {
          const int ix = ox * g.stride_w - g.pad_left + kx;
          if (ix < 0 || ix >= g.in.w) continue;
          const float* x = in + (std::int64_t{iy} * g.in.w + ix) * c;
          for (int k = 0; k < c; ++k) sum[k] += x[k];
          ++count;
        }
      }
      float* o = out + (std::int64_t{oy} * g.out.w + ox) * c;
      // A window wholly in the padding has a count of 0, and this test avoids the division.
      const float scale = count > 0 ? 1.0f / static_cast<float>(count) : 0.0f;
      for (int k = 0; k < c; ++k) o[k] = act_s(sum[k] * scale, act);
    }
  }
}

namespace {

// One output coordinate's two source indices and the weight of hi; lo gets 1 - frac.
struct Sample {
  int lo, hi;
  float frac;
};

std::vector<Sample> samples(int in, int out, bool align_corners, bool half_pixel) {
  std::vector<Sample> s(out);
  // Aligned corners map the last output index onto the last input index: 4 to 7 samples gives 3 /
  // 6 = 0.5, and index 6 lands on 3. A single output sample uses the plain ratio, since out - 1
  // would be a zero divisor.
  const float scale = align_corners && out > 1
                          ? static_cast<float>(in - 1) / static_cast<float>(out - 1)
                          : static_cast<float>(in) / static_cast<float>(out);
  for (int i = 0; i < out; ++i) {
    const float src =
        half_pixel ? (static_cast<float>(i) + 0.5f) * scale - 0.5f : static_cast<float>(i) * scale;
    const float floor = std::floor(src);
    const int lo = static_cast<int>(floor);
    // Both neighbours are clamped but frac is not adjusted. Going from 4 to 8 with half pixels, i
    // = 0 gives src = -0.25, so lo and hi both become 0 and the weight of 0.75 has no effect; i =
    // 3 gives 1.25, hence 1, 2 and 0.25.
    s[i].lo = std::clamp(lo, 0, in - 1);
    s[i].hi = std::clamp(lo + 1, 0, in - 1);
    s[i].frac = src - floor;
  }
  return s;
}

}  // namespace

BC_KERNEL void resize_bilinear(const float* in, Shape si, float* out, Shape so, bool align_corners,
                               bool half_pixel_centers) {
  const auto ys = samples(si.h, so.h, align_corners, half_pixel_centers);
  const auto xs = samples(si.w, so.w, align_corners, half_pixel_centers);
  const int c = si.c;
  for (int y = 0; y < so.h; ++y) {
    const float* r0 = in + std::int64_t{ys[y].lo} * si.w * c;
    const float* r1 = in + std::int64_t{ys[y].hi} * si.w * c;
    const float fy = ys[y].frac;
    for (int x = 0; x < so.w; ++x) {
      const float fx = xs[x].frac;
      const float* a = r0 + std::int64_t{xs[x].lo} * c;
      const float* b = r0 + std::int64_t{xs[x].hi} * c;
      const float* d = r1 + std::int64_t{xs[x].lo} * c;
      const float* e = r1 + std::int64_t{xs[x].hi} * c;
      float* o = out + (std::int64_t{y} * so.w + x) * c;
      for (int k = 0; k < c; ++k) {
        // Blends along x in the upper and lower source rows, then between the two along y. At a
        // clamped edge both neighbours are the same pixel, the difference is 0 and the value
        // passes through.
        const float top = a[k] + (b[k] - a[k]) * fx;
        const float bottom = d[k] + (e[k] - d[k]) * fx;
        o[k] = top + (bottom - top) * fy;
      }
    }
  }
}

}  // namespace brindlecast_platform::segment::kernels
