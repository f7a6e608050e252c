#pragma once
// Float32 NHWC kernels of the segmentation interpreter. Batch is always 1. Pointers never alias
// unless a kernel says so. Internal to the interpreter; exposed for its tests.

#include <cstdint>

#include "segment/model.h"

namespace brindlecast_platform::segment::kernels {

struct Shape {
  int h = 1, w = 1, c = 1;
  std::int64_t size() const noexcept { return std::int64_t{h} * w * c; }
};

// C[r][n] = act(bias[n] + sum_k A[r*lda + k] * B[k*n_count + n]) for r < rows, n < n_count.
void gemm_bias_act(const float* a, std::int64_t lda, const float* b, const float* bias, float* c,
                   std::int64_t rows, int k_count, int n_count, Activation act);

// The padding before the first row and column for TensorFlow's SAME or VALID rule.
int pad_before(Padding padding, int in, int out, int kernel, int stride, int dilation) noexcept;

struct ConvGeometry {
  Shape in, out;
  int kh = 1, kw = 1, stride_h = 1, stride_w = 1, dilation_h = 1, dilation_w = 1;
  int pad_top = 0, pad_left = 0;
};

// Gathers the kh*kw*in.c input values under output row `oy` into `patches` (out.w rows of
// kh*kw*in.c values, zero outside the input).
void gather_row(const float* in, const ConvGeometry& g, int oy, float* patches);

// Depthwise convolution with multiplier 1: filter [kh][kw][c], bias [c].
void depthwise(const float* in, const float* filter, const float* bias, float* out,
               const ConvGeometry& g, Activation act);

// Transposed convolution. `weights` has in.c rows of `columns` values (a multiple of 8 at least
// kh*kw*out.c): column (ky*kw + kx)*out.c + n holds the filter tap for output channel n, the rest
// zero. `scratch` holds in.h*in.w*columns floats.
void transpose_conv(const float* in, const float* weights, int columns, const float* bias,
                    float* out, const ConvGeometry& g, float* scratch);

// out = act(a op b) with NHWC broadcasting: either operand may have size 1 in any dimension.
enum class Binary : std::uint8_t { Add, Mul };
void binary(Binary op, const float* a, Shape sa, const float* b, Shape sb, float* out, Shape so,
            Activation act);

void activate(const float* in, float* out, std::int64_t n, Activation act);
void logistic(const float* in, float* out, std::int64_t n);

// The average of every channel over the whole picture.
void mean_hw(const float* in, Shape s, float* out);
// Average pooling; only positions inside the input count.
void average_pool(const float* in, const ConvGeometry& g, float* out, Activation act);

void resize_bilinear(const float* in, Shape si, float* out, Shape so, bool align_corners,
                     bool half_pixel_centers);

}  // namespace brindlecast_platform::segment::kernels
