// The kernels against plain loops written from the operators' definitions.
#include "segment/kernels.h"
#include "segment/segmenter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace {

namespace seg = brindlecast_platform::segment;
namespace k = seg::kernels;

// Each call seeds its own generator, so a case gets the same values however many cases ran before
// it.
std::vector<float> random_values(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v) x = d(rng);
  return v;
}

// The reference activation that expected values are built with. HardSwish gives 0 at -4, 1 * 4 / 6
// = 0.667 at 1, and x itself from 3 upwards.
float act(float x, seg::Activation a) {
  switch (a) {
    case seg::Activation::None:
      return x;
    case seg::Activation::Relu:
      return std::max(x, 0.0f);
    case seg::Activation::Relu6:
      return std::min(std::max(x, 0.0f), 6.0f);
    case seg::Activation::HardSwish:
      return x * std::min(std::max(x + 3.0f, 0.0f), 6.0f) / 6.0f;
  }
  return x;
}

// The size check comes first because the loop indexes both vectors by got's size. A failed ASSERT
// leaves only this helper, so the calling test goes on with its next case.
void expect_near_all(const std::vector<float>& got, const std::vector<float>& want, float tol) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], want[i], tol) << "at " << i;
}

// Builds the geometry the kernels take, with one stride for both directions. Output size must be
// set before the padding, which is computed from it.
k::ConvGeometry geometry(k::Shape in, int kh, int kw, int stride, seg::Padding p, int out_c) {
  k::ConvGeometry g;
  g.in = in;
  g.kh = kh;
  g.kw = kw;
  g.stride_h = g.stride_w = stride;
  const auto out = [&](int n, int kk) {
    // Same rounds up and ignores the kernel: 13 rows at stride 2 give 7. Valid counts only windows
    // that fit: 7 rows with a kernel of 3 at stride 1 give 5.
    return p == seg::Padding::Same ? (n + stride - 1) / stride : (n - kk) / stride + 1;
  };
  g.out = k::Shape{out(in.h, kh), out(in.w, kw), out_c};
  g.pad_top = k::pad_before(p, in.h, g.out.h, kh, stride, 1);
  g.pad_left = k::pad_before(p, in.w, g.out.w, kw, stride, 1);
  return g;
}

// The total padding is (out - 1) * stride + kernel - in, and the smaller half goes before. For 144
// to 72 that is 71 * 2 + 3 - 144 = 1, so 0 before; for 18 to 9 it is 16 + 5 - 18 = 3, so 1 before
// and 2 after.
TEST(Kernels, PaddingFollowsTheSameAndValidRules) {
  EXPECT_EQ(k::pad_before(seg::Padding::Same, 144, 72, 3, 2, 1), 0);  // total 1: all after
  EXPECT_EQ(k::pad_before(seg::Padding::Same, 9, 9, 5, 1, 1), 2);
  EXPECT_EQ(k::pad_before(seg::Padding::Same, 18, 9, 5, 2, 1), 1);  // total 3
  EXPECT_EQ(k::pad_before(seg::Padding::Valid, 18, 9, 5, 2, 1), 0);
}

// A convolution: the gathered patches times the re-laid filter, as the interpreter runs it.
TEST(Kernels, ConvolutionMatchesTheDefinition) {
  struct Case {
    k::Shape in;
    int kh, stride, out_c;
    seg::Padding padding;
    seg::Activation act;
  };
  // Mixes 1x1 and 3x3 kernels, both paddings and all four activations. Output channel counts 16,
  // 40 and 8 are multiples of 8, while 12 is not.
  const Case cases[] = {
      {{13, 17, 3}, 3, 2, 16, seg::Padding::Same, seg::Activation::HardSwish},
      {{9, 16, 24}, 1, 1, 40, seg::Padding::Same, seg::Activation::Relu},
      {{7, 6, 5}, 3, 1, 12, seg::Padding::Valid, seg::Activation::None},
      {{5, 8, 8}, 1, 1, 8, seg::Padding::Same, seg::Activation::Relu6},
  };
  for (const Case& c : cases) {
    const k::ConvGeometry g = geometry(c.in, c.kh, c.kh, c.stride, c.padding, c.out_c);
    // The number of input values behind one output value: 3 * 3 * 3 = 27 in the first case.
    const int taps = c.kh * c.kh * c.in.c;
    const auto in = random_values(c.in.size(), 1);
    const auto filter = random_values(std::size_t(c.out_c) * taps, 2);  // [o][ky][kx][c]
    const auto bias = random_values(c.out_c, 3);
    std::vector<float> want(g.out.size());
    for (int oy = 0; oy < g.out.h; ++oy)
      for (int ox = 0; ox < g.out.w; ++ox)
        for (int o = 0; o < c.out_c; ++o) {
          float sum = bias[o];
          for (int ky = 0; ky < c.kh; ++ky)
            for (int kx = 0; kx < c.kh; ++kx) {
              // Maps a filter tap back to its input pixel. In the first case pad_top is 1, so
              // output row 0 with ky 0 lands on input row -1.
              const int iy = oy * c.stride - g.pad_top + ky, ix = ox * c.stride - g.pad_left + kx;
              // Skipping a tap outside the picture is the same as padding with zeros.
              if (iy < 0 || iy >= c.in.h || ix < 0 || ix >= c.in.w) continue;
              for (int ch = 0; ch < c.in.c; ++ch)
                sum += in[(iy * c.in.w + ix) * c.in.c + ch] *
                       filter[((o * c.kh + ky) * c.kh + kx) * c.in.c + ch];
            }
          // The activation is applied once, after the bias and all taps are summed.
          want[(oy * g.out.w + ox) * c.out_c + o] = act(sum, c.act);
        }
    // Transposes the filter from one row per output channel to one row per tap, so that patches
    // (width x taps) times relaid (taps x channels) gives a row of output. With 27 taps and 16
    // channels, tap 2 of channel 5 moves from index 137 to 37.
    std::vector<float> relaid(std::size_t(taps) * c.out_c);
    for (int o = 0; o < c.out_c; ++o)
      for (int t = 0; t < taps; ++t) relaid[t * c.out_c + o] = filter[o * taps + t];
    // Holds the patches of a single output row and is reused for each row.
    std::vector<float> got(g.out.size()), patches(std::size_t(g.out.w) * taps);
    for (int oy = 0; oy < g.out.h; ++oy) {
      k::gather_row(in.data(), g, oy, patches.data());
      k::gemm_bias_act(patches.data(), taps, relaid.data(), bias.data(),
                       got.data() + oy * g.out.w * c.out_c, g.out.w, taps, c.out_c, c.act);
    }
    expect_near_all(got, want, 1e-4f);
  }
}

TEST(Kernels, DepthwiseMatchesTheDefinition) {
  struct Case {
    k::Shape in;
    int kh, stride;
    seg::Activation act;
  };
  // In the last case the 5x5 kernel is larger than the 2x3 input: with 2 rows of padding, output
  // row 0 reads rows -2 to 2 although only 0 and 1 exist. The 12-channel case is the one whose
  // channel count is not a multiple of 8.
  const Case cases[] = {
      {{12, 20, 16}, 3, 1, seg::Activation::Relu},
      {{12, 20, 72}, 3, 2, seg::Activation::None},
      {{9, 16, 128}, 5, 1, seg::Activation::HardSwish},
      {{10, 11, 12}, 5, 2, seg::Activation::Relu6},
      {{2, 3, 40}, 5, 1, seg::Activation::None},
  };
  for (const Case& c : cases) {
    const k::ConvGeometry g = geometry(c.in, c.kh, c.kh, c.stride, seg::Padding::Same, c.in.c);
    const auto in = random_values(c.in.size(), 4);
    const auto filter = random_values(std::size_t(c.kh) * c.kh * c.in.c, 5);
    const auto bias = random_values(c.in.c, 6);
    std::vector<float> want(g.out.size());
    for (int oy = 0; oy < g.out.h; ++oy)
      for (int ox = 0; ox < g.out.w; ++ox)
        for (int ch = 0; ch < c.in.c; ++ch) {
          float sum = bias[ch];
          for (int ky = 0; ky < c.kh; ++ky)
            for (int kx = 0; kx < c.kh; ++kx) {
              const int iy = oy * c.stride - g.pad_top + ky, ix = ox * c.stride - g.pad_left + kx;
              if (iy < 0 || iy >= c.in.h || ix < 0 || ix >= c.in.w) continue;
              // Each channel meets only its own filter values, which are laid out as
              // [ky][kx][channel]. The kernel takes this layout directly, so no re-laying step is
              // needed here.
              sum += in[(iy * c.in.w + ix) * c.in.c + ch] * filter[(ky * c.kh + kx) * c.in.c + ch];
            }
          want[(oy * g.out.w + ox) * c.in.c + ch] = act(sum, c.act);
        }
    std::vector<float> got(g.out.size());
    k::depthwise(in.data(), filter.data(), bias.data(), got.data(), g, c.act);
    expect_near_all(got, want, 1e-4f);
  }
}

TEST(Kernels, TransposedConvolutionMatchesTheDefinition) {
  struct Case {
    k::Shape in;
    int kh, stride, out_c;
  };
  const Case cases[] = {{{6, 9, 16}, 2, 2, 1}, {{5, 4, 8}, 3, 2, 3}};
  for (const Case& c : cases) {
    k::ConvGeometry g;
    g.in = c.in;
    g.kh = g.kw = c.kh;
    g.stride_h = g.stride_w = c.stride;
    g.out = k::Shape{c.in.h * c.stride, c.in.w * c.stride, c.out_c};  // SAME
    // Input and output sizes swap places, because the padding is that of the forward convolution
    // which would shrink the output back to the input. For 5 rows grown to 10 with a kernel of 3
    // the total is 4 * 2 + 3 - 10 = 1, so 0 goes before.
    g.pad_top = k::pad_before(seg::Padding::Same, g.out.h, c.in.h, c.kh, c.stride, 1);
    g.pad_left = k::pad_before(seg::Padding::Same, g.out.w, c.in.w, c.kh, c.stride, 1);
    const auto in = random_values(c.in.size(), 7);
    const auto filter = random_values(std::size_t(c.out_c) * c.kh * c.kh * c.in.c, 8);  // OHWI
    const auto bias = random_values(c.out_c, 9);
    std::vector<float> want(g.out.size());
    // The bias is laid down first, once per output, because windows overlap when the kernel
    // exceeds the stride and one output then collects from several inputs.
    for (int p = 0; p < g.out.h * g.out.w; ++p)
      for (int o = 0; o < c.out_c; ++o) want[p * c.out_c + o] = bias[o];
    for (int iy = 0; iy < c.in.h; ++iy)
      for (int ix = 0; ix < c.in.w; ++ix)
        for (int ky = 0; ky < c.kh; ++ky)
          for (int kx = 0; kx < c.kh; ++kx) {
            // Scatters instead of gathering: each input pixel adds its weighted kernel to the
            // outputs it reaches. In the second case input row 4 with ky 2 reaches row 10 of 10,
            // which is dropped.
            const int oy = iy * c.stride + ky - g.pad_top, ox = ix * c.stride + kx - g.pad_left;
            if (oy < 0 || oy >= g.out.h || ox < 0 || ox >= g.out.w) continue;
            for (int o = 0; o < c.out_c; ++o)
              for (int ch = 0; ch < c.in.c; ++ch)
                want[(oy * g.out.w + ox) * c.out_c + o] +=
                    in[(iy * c.in.w + ix) * c.in.c + ch] *
                    filter[((o * c.kh + ky) * c.kh + kx) * c.in.c + ch];
          }
    // Rounds the row length up to a multiple of 8: 4 becomes 8 and 27 becomes 32. The extra
    // columns stay zero.
    const int columns = (c.kh * c.kh * c.out_c + 7) / 8 * 8;
    std::vector<float> relaid(std::size_t(c.in.c) * columns, 0.0f);
    for (int o = 0; o < c.out_c; ++o)
      for (int t = 0; t < c.kh * c.kh; ++t)
        for (int ch = 0; ch < c.in.c; ++ch)
          relaid[ch * columns + t * c.out_c + o] = filter[(o * c.kh * c.kh + t) * c.in.c + ch];
    // The scratch area has one full row of columns for every input pixel, 5 * 4 * 32 = 640 floats
    // in the second case.
    std::vector<float> got(g.out.size()), scratch(std::size_t(c.in.h) * c.in.w * columns);
    k::transpose_conv(in.data(), relaid.data(), columns, bias.data(), got.data(), g,
                      scratch.data());
    expect_near_all(got, want, 1e-4f);
  }
}

TEST(Kernels, BinaryBroadcastsEveryWay) {
  const k::Shape full{3, 5, 16}, vec{1, 1, 16}, odd{3, 5, 3}, column{3, 1, 3};
  struct Case {
    k::Shape a, b;
    k::Binary op;
  };
  const Case cases[] = {{full, full, k::Binary::Add},
                        {full, vec, k::Binary::Mul},
                        {vec, full, k::Binary::Mul},
                        {odd, column, k::Binary::Add},
                        {column, odd, k::Binary::Mul}};
  for (const Case& c : cases) {
    // Taking the larger size works because the shapes differ only where one of them is 1.
    const k::Shape o{std::max(c.a.h, c.b.h), std::max(c.a.w, c.b.w), std::max(c.a.c, c.b.c)};
    const auto a = random_values(c.a.size(), 10), b = random_values(c.b.size(), 11);
    std::vector<float> want(o.size()), got(o.size());
    for (int y = 0; y < o.h; ++y)
      for (int x = 0; x < o.w; ++x)
        for (int ch = 0; ch < o.c; ++ch) {
          // A dimension of size 1 pins its index to 0, which repeats that value. For the 3x1x3
          // column, y 2, x 4, channel 1 reads index (2 * 1 + 0) * 3 + 1 = 7.
          const float va = a[((c.a.h == 1 ? 0 : y) * c.a.w + (c.a.w == 1 ? 0 : x)) * c.a.c +
                             (c.a.c == 1 ? 0 : ch)];
          const float vb = b[((c.b.h == 1 ? 0 : y) * c.b.w + (c.b.w == 1 ? 0 : x)) * c.b.c +
                             (c.b.c == 1 ? 0 : ch)];
          want[(y * o.w + x) * o.c + ch] =
              act(c.op == k::Binary::Add ? va + vb : va * vb, seg::Activation::Relu);
        }
    k::binary(c.op, a.data(), c.a, b.data(), c.b, got.data(), o, seg::Activation::Relu);
    expect_near_all(got, want, 1e-6f);
  }
}

TEST(Kernels, LogisticAndActivations) {
  // 37 leaves a remainder for blocks of 4, 8 or 16 values, so the tail of a vectorised loop is
  // covered too.
  std::vector<float> in = random_values(37, 12);
  // At -100 the float exponential overflows to infinity and the expected value is 0; at 100 it is
  // 1.
  in[0] = -100.0f;
  in[1] = 100.0f;
  in[2] = 0.0f;
  in[3] = -4.0f;
  in[4] = 4.0f;
  std::vector<float> got(in.size());
  k::logistic(in.data(), got.data(), static_cast<std::int64_t>(in.size()));
  for (std::size_t i = 0; i < in.size(); ++i) {
    const float want = 1.0f / (1.0f + std::exp(-in[i]));
    // The tolerance shrinks with the result but stops at 2e-9: it is 1e-6 at input 0, where the
    // result is 0.5.
    EXPECT_NEAR(got[i], want, 2e-6f * std::max(want, 1e-3f)) << in[i];
  }
  for (auto a : {seg::Activation::Relu, seg::Activation::Relu6, seg::Activation::HardSwish}) {
    std::vector<float> big(in.size());
    // Scaling spreads the random values over -5 to 5, past the HardSwish bends at -3 and 3; the
    // fixed 4 becomes 20, above the Relu6 cap.
    for (std::size_t i = 0; i < in.size(); ++i) big[i] = in[i] * 5.0f;
    k::activate(big.data(), got.data(), static_cast<std::int64_t>(big.size()), a);
    for (std::size_t i = 0; i < big.size(); ++i) EXPECT_NEAR(got[i], act(big[i], a), 1e-5f);
  }
}

TEST(Kernels, MeanPoolAndResize) {
  const k::Shape s{4, 6, 8};
  const auto in = random_values(s.size(), 13);
  std::vector<float> mean(8), pooled(8);
  k::mean_hw(in.data(), s, mean.data());
  // One window covers the whole 4x6 picture, so the pool has a single output pixel and must agree
  // with the mean over all 24 pixels.
  k::ConvGeometry g = geometry(s, 4, 6, 1, seg::Padding::Valid, 8);
  g.kw = 6;
  g.stride_w = 1;
  g.out = k::Shape{1, 1, 8};
  k::average_pool(in.data(), g, pooled.data(), seg::Activation::None);
  for (int ch = 0; ch < 8; ++ch) {
    float sum = 0;
    for (int p = 0; p < 24; ++p) sum += in[p * 8 + ch];
    EXPECT_NEAR(mean[ch], sum / 24, 1e-5f);
    EXPECT_NEAR(pooled[ch], sum / 24, 1e-5f);
  }

  // Half-pixel bilinear doubling: output pixel 1 sits at input 0.25, pixel 0 clamps to input 0.
  const k::Shape small{2, 3, 1}, twice{4, 6, 1};
  const std::vector<float> pic{0, 1, 2, 10, 11, 12};
  std::vector<float> up(twice.size());
  k::resize_bilinear(pic.data(), small, up.data(), twice, false, true);
  EXPECT_FLOAT_EQ(up[0], 0.0f);
  EXPECT_FLOAT_EQ(up[1], 0.25f);
  EXPECT_FLOAT_EQ(up[5], 2.0f);
  EXPECT_FLOAT_EQ(up[6], 2.5f);  // row 1 at input row 0.25
  EXPECT_FLOAT_EQ(up[23], 12.0f);
  // With the flags swapped, only corner values are checked: the end of the first row stays 2 and
  // the last pixel stays 12.
  k::resize_bilinear(pic.data(), small, up.data(), twice, true, false);
  EXPECT_FLOAT_EQ(up[5], 2.0f);
  EXPECT_FLOAT_EQ(up[23], 12.0f);
}

}  // namespace

namespace {

// The area average of a BGRA picture, in RGB order and 0..1, straight from the definition.
std::vector<float> area_average(const std::vector<std::uint8_t>& bgra, int w, int h, int ow,
                                int oh) {
  std::vector<float> out(std::size_t(ow) * oh * 3, 0.0f);
  // Source pixels per output pixel, which may be fractional: 23 columns to 4 give 5.75.
  const double sx = double(w) / ow, sy = double(h) / oh;
  for (int oy = 0; oy < oh; ++oy)
    for (int ox = 0; ox < ow; ++ox)
      for (int c = 0; c < 3; ++c) {
        double sum = 0;
        for (int y = 0; y < h; ++y)
          for (int x = 0; x < w; ++x) {
            // The overlap of a source pixel with the output pixel's span, clamped to 0 when they
            // do not touch. With a span of 0 to 5.75, pixel 5 counts 0.75 and pixel 6 would give
            // -0.25, so it counts 0.
            const double cover_y = std::max(
                0.0, std::min<double>(y + 1, (oy + 1) * sy) - std::max<double>(y, oy * sy));
            const double cover_x = std::max(
                0.0, std::min<double>(x + 1, (ox + 1) * sx) - std::max<double>(x, ox * sx));
            // 2 - c reads the blue, green, red bytes in RGB order; alpha is left out.
            sum += cover_x * cover_y * bgra[(std::size_t(y) * w + x) * 4 + (2 - c)];
          }
        out[(std::size_t(oy) * ow + ox) * 3 + c] = static_cast<float>(sum / (sx * sy) / 255.0);
      }
  return out;
}

TEST(FrameResampling, ShrinkingAveragesTheCoveredPixels) {
  // Whole blocks (the 16-bit sum path) and fractional spans (the weighted path).
  const std::pair<std::pair<int, int>, std::pair<int, int>> cases[] = {
      {{20, 12}, {4, 3}}, {{23, 13}, {4, 3}}, {{10, 10}, {10, 10}}, {{7, 9}, {3, 2}}};
  for (const auto& [in, out] : cases) {
    std::vector<std::uint8_t> frame(std::size_t(in.first) * in.second * 4);
    // Neighbouring bytes differ, so mixed-up channels or pixels change the averages, and the i / 7
    // term keeps the pattern from repeating every 256 bytes.
    for (std::size_t i = 0; i < frame.size(); ++i)
      frame[i] = static_cast<std::uint8_t>((i * 37 + i / 7) & 0xff);
    std::vector<float> got(std::size_t(out.first) * out.second * 3);
    seg::ResampleScratch scratch;
    seg::frame_to_rgb(frame.data(), in.first, in.second, std::int64_t{in.first} * 4, got.data(),
                      out.first, out.second, scratch);
    expect_near_all(got, area_average(frame, in.first, in.second, out.first, out.second), 1e-5f);
  }
}

}  // namespace
