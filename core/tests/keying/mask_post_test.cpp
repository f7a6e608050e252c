/*
 * Tests the smoothing of a mask in space and over time. MaskPost::apply blurs a mask by a radius
 * taken from edge_softness, blends it with the mask kept from the call before by a weight taken
 * from mask_stabilization, and keeps the result, which last returns. That kept mask is state, so
 * the order of apply and drop calls decides the outcome, and tests that want no blending start
 * with a new MaskPost. The blur is checked against a slow reference filter, the blend against its
 * integer formula.
 */
#include "keying/mask_post.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace brindlecast_core::keying {
namespace {

Mask random_mask(std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
  // The width is widened to size_t before multiplying, so the product is not computed in 32 bits.
  // mt19937 gives the same sequence for a given seed on every platform, so a mask can be made
  // again from its seed.
  Mask m{std::vector<std::uint8_t>(std::size_t{w} * h), w, h};
  std::mt19937 rng(seed);
  for (auto& b : m.data) b = static_cast<std::uint8_t>(rng());
  return m;
}

KeyingSettings settings(float softness, float stabilization) {
  KeyingSettings s;
  s.edge_softness = softness;
  s.mask_stabilization = stabilization;
  return s;
}

// Box filter written out sample by sample with clamped positions.
std::vector<std::uint8_t> reference_blur(const Mask& m, std::uint32_t r) {
  // One pass filters along rows or columns and rounds down to bytes before the next pass reads
  // them. The tested code must therefore run its passes in the same order, horizontal first, to
  // match byte for byte.
  auto pass = [&](const std::vector<std::uint8_t>& in, bool horizontal) {
    std::vector<std::uint8_t> out(in.size());
    for (std::int64_t y = 0; y < m.height; ++y) {
      for (std::int64_t x = 0; x < m.width; ++x) {
        std::uint32_t sum = 0;
        // The radius is made signed before it is negated; negating the unsigned value would wrap.
        // Positions left of or above the mask then become negative and clamp to 0.
        for (std::int64_t d = -std::int64_t{r}; d <= std::int64_t{r}; ++d) {
          std::int64_t xx = x, yy = y;
          (horizontal ? xx : yy) += d;
          xx = std::clamp<std::int64_t>(xx, 0, m.width - 1);
          yy = std::clamp<std::int64_t>(yy, 0, m.height - 1);
          sum += in[yy * m.width + xx];
        }
        out[y * m.width + x] = static_cast<std::uint8_t>(sum / (2 * r + 1));
      }
    }
    return out;
  };
  return pass(pass(m.data, true), false);
}

TEST(MaskPost, RadiusAndWeightFromTheSettings) {
  // The radius is four times the softness, rounded with halves going up, after limiting softness
  // to 0 to 1. So 0.3 gives 1.2 and radius 1, while 0.125 gives 0.5 and 0.625 gives 2.5, which
  // round to 1 and 3; rounding halves to even would give 0 and 2. NaN counts as 0.
  const struct {
    float softness;
    std::uint32_t radius;
  } radii[] = {{0.0f, 0},
               {0.3f, 1},
               {0.125f, 1},
               {0.1f, 0},
               {0.5f, 2},
               {0.625f, 3},
               {1.0f, 4},
               {2.0f, 4},
               {-1.0f, 0},
               {std::numeric_limits<float>::quiet_NaN(), 0},
               {std::numeric_limits<float>::infinity(), 4}};
  for (const auto& c : radii) EXPECT_EQ(blur_radius(c.softness), c.radius) << c.softness;
  // The weight is a share of 256 for the previous mask and stops at 217, so a new mask keeps at
  // least 39/256 of its own value even at full stabilization. Fractions are dropped: half of 217
  // gives 108.
  const struct {
    float stabilization;
    std::uint32_t k;
  } weights[] = {{0.5f, 108}, {0.0f, 0},  {1.0f, 217},
                 {1.5f, 217}, {-0.5f, 0}, {std::numeric_limits<float>::quiet_NaN(), 0},
                 {0.25f, 54}};
  for (const auto& c : weights) EXPECT_EQ(blend_weight(c.stabilization), c.k) << c.stabilization;
}

TEST(MaskPost, BlurPassSlidesAWindowWithClampedEnds) {
  // One line of 5 samples, radius 1: windows (10,10,20) (10,20,30) (20,30,40) (30,40,250)
  // (40,250,250)
  const std::uint8_t line[5] = {10, 20, 30, 40, 250};
  std::uint8_t out[5] = {};
  blur_pass(line, out, 1, 5, 5, 1, 1);
  EXPECT_EQ(std::vector<std::uint8_t>(out, out + 5),
            (std::vector<std::uint8_t>{13, 20, 30, 106, 180}));
  // Radius larger than the line: every position clamps to the ends.
  const std::uint8_t two[2] = {0, 90};
  std::uint8_t out2[2] = {};
  blur_pass(two, out2, 1, 2, 2, 1, 4);  // windows of 9: (5x0 + 4x90)/9 = 40, (4x0 + 5x90)/9 = 50
  EXPECT_EQ(out2[0], 40);
  EXPECT_EQ(out2[1], 50);
  // Column layout: two lines of three samples, interleaved.
  const std::uint8_t cols[6] = {0, 100, 30, 100, 60, 100};
  std::uint8_t outc[6] = {};
  // The arguments after the buffers are line count, samples per line, step between lines, step
  // between samples, and radius. Here the first line is 0, 30, 60 at every second byte, giving
  // (0+0+30)/3 = 10, 30 and (30+60+60)/3 = 50.
  blur_pass(cols, outc, 2, 3, 1, 2, 1);
  EXPECT_EQ(std::vector<std::uint8_t>(outc, outc + 6),
            (std::vector<std::uint8_t>{10, 100, 30, 100, 50, 100}));
}

TEST(MaskPost, BlurMatchesTheSampleBySampleFilterForEveryRadius) {
  for (float softness : {0.125f, 0.5f, 0.625f, 1.0f}) {
    for (auto [w, h] : {std::pair{1u, 1u}, std::pair{1u, 9u}, std::pair{9u, 1u},
                        std::pair{17u, 11u}, std::pair{256u, 144u}}) {
      const Mask m = random_mask(w, h, w * 31 + h);
      // A new object has no previous mask, so the stabilization of 0.5 has no effect and the
      // result is the blur alone.
      MaskPost post;
      post.apply(m, settings(softness, 0.5f));
      ASSERT_TRUE(post.last());
      EXPECT_EQ(post.last()->data, reference_blur(m, blur_radius(softness)))
          << softness << " " << w << "x" << h;
    }
  }
}

TEST(MaskPost, NoSoftnessNoStabilizationKeepsTheMask) {
  const Mask m = random_mask(8, 8, 3);
  MaskPost post;
  post.apply(m, settings(0.0f, 0.0f));
  post.apply(random_mask(8, 8, 4), settings(0.0f, 0.0f));
  EXPECT_EQ(post.last()->data, random_mask(8, 8, 4).data);
}

TEST(MaskPost, BlendsWithTheLastMaskOfTheSameSize) {
  MaskPost post;
  post.apply(Mask{std::vector<std::uint8_t>(6, 200), 3, 2}, settings(0.0f, 0.5f));
  EXPECT_EQ(post.last()->data, std::vector<std::uint8_t>(6, 200));  // nothing to blend with
  // With weight 108 the old 200 pulls each sample: 0 becomes 21600 >> 8 = 84, 255 becomes 59340 >>
  // 8 = 231, and 200 stays 200.
  post.apply(Mask{{0, 100, 255, 10, 20, 200}, 3, 2}, settings(0.0f, 0.5f));
  std::vector<std::uint8_t> expected;
  for (int v : {0, 100, 255, 10, 20, 200})
    expected.push_back(static_cast<std::uint8_t>((108 * 200 + 148 * v) >> 8));
  EXPECT_EQ(post.last()->data, expected);
}

TEST(MaskPost, MaskOfAnotherSizeOrAfterDropIsNotBlended) {
  MaskPost post;
  post.apply(Mask{std::vector<std::uint8_t>(6, 200), 3, 2}, settings(0.0f, 1.0f));
  // Both masks hold six bytes, so comparing lengths would not tell them apart; width and height
  // must match. Blending by mistake would give (217 * 200) >> 8 = 169 instead of 0.
  post.apply(Mask{std::vector<std::uint8_t>(6, 0), 2, 3}, settings(0.0f, 1.0f));
  EXPECT_EQ(post.last()->data, std::vector<std::uint8_t>(6, 0));
  EXPECT_EQ(post.last()->width, 2u);
  post.drop();
  EXPECT_FALSE(post.last());
  // Same size as the mask before drop, so only the drop prevents a blend, which would give (39 *
  // 50) >> 8 = 7.
  post.apply(Mask{std::vector<std::uint8_t>(6, 50), 2, 3}, settings(0.0f, 1.0f));
  EXPECT_EQ(post.last()->data, std::vector<std::uint8_t>(6, 50));
}

TEST(MaskPost, MalformedMaskIsKeptWithoutTouchingItsBytes) {
  MaskPost post;
  // Five bytes cannot fill 3 by 2, so a blur over the stated size would read past the end. The
  // mask is still stored as the last one, and so is the empty mask after it.
  post.apply(Mask{std::vector<std::uint8_t>(5, 9), 3, 2}, settings(1.0f, 1.0f));
  EXPECT_EQ(post.last()->data, std::vector<std::uint8_t>(5, 9));
  post.apply(Mask{{}, 0, 0}, settings(1.0f, 1.0f));
  EXPECT_TRUE(post.last()->data.empty());
}

}  // namespace
}  // namespace brindlecast_core::keying
