// The kernel sets give the same bytes: the AVX2 set against the SSE2 set on random rows, and
// each test binary runs the set it is meant to.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "compositor/kernels.h"

namespace brindlecast_core::compositor::detail {
namespace {

// Feeds identical random rows, column plans and weights to both kernel sets and stops at the first
// difference. The SSE2 filter output is the first input row of both blends, so the two blends
// start from the same data. The name test reads "best" as the AVX2 set's name, or the SSE2 name
// when avx2_kernels() gives null, and takes any other value literally.
TEST(Kernels, TheSuiteRunsTheSetItNames) {
  const RowKernels* best = avx2_kernels();
  const std::string expected = BC_EXPECT_KERNELS == std::string("best")
                                   ? (best ? best->name : sse2_kernels().name)
                                   : BC_EXPECT_KERNELS;
  EXPECT_EQ(active_kernels().name, expected);
}

// Alpha patterns that reach every branch: opaque runs, clear runs and partial coverage.
std::uint8_t alpha(std::mt19937& rng, int pattern) {
  // The default pattern gives about a third opaque, a third clear and a third random bytes,
  // because the second draw splits what the first leaves.
  switch (pattern) {
    case 0:
      return 255;
    case 1:
      return 0;
    default:
      return rng() % 3 == 0 ? 255 : rng() % 2 ? 0 : static_cast<std::uint8_t>(rng());
  }
}

TEST(Kernels, Avx2GivesTheBytesOfSse2) {
  const RowKernels* avx2 = avx2_kernels();
  if (!avx2) GTEST_SKIP() << "this CPU has no AVX2";
  const RowKernels& sse2 = sse2_kernels();
  // The fixed seed repeats the same sequence on each run, so a round number in a failure message
  // identifies the case.
  std::mt19937 rng(7);
  for (int round = 0; round < 400; ++round) {
    const std::size_t n = rng() % 300;
    const std::uint32_t fw = 1 + rng() % 400;
    const int pattern = static_cast<int>(rng() % 3);
    std::vector<std::uint8_t> src(std::size_t{fw} * 4 + 8);
    for (std::size_t i = 0; i < src.size(); ++i) {
      src[i] = i % 4 == 3 ? alpha(rng, pattern) : static_cast<std::uint8_t>(rng());
    }
    Columns cols;
    plan_columns(cols, static_cast<float>(rng() % 1000) / 100.0f,
                 static_cast<float>(1 + rng() % 400) / 100.0f, fw, n);
    std::vector<std::uint16_t> h_sse2(4 * n + 4), h_avx2(4 * n + 4);
    sse2.filter_row(h_sse2.data(), src.data(), fw, cols);
    avx2->filter_row(h_avx2.data(), src.data(), fw, cols);
    ASSERT_EQ(h_sse2, h_avx2) << "filter, round " << round;

    std::vector<std::uint16_t> h1(4 * n);
    // 65280 is 255 * 256, a full byte at full weight.
    for (auto& v : h1) v = static_cast<std::uint16_t>(rng() % 65281);
    // Both ends are forced often, wy 0 and a256 256, because plain draws would seldom reach them.
    const std::uint32_t wy = rng() % 4 == 0 ? 0 : rng() % 256;
    const std::uint32_t a256 = rng() % 2 ? 256 : rng() % 257;
    std::vector<std::uint8_t> canvas(4 * n);
    for (auto& v : canvas) v = static_cast<std::uint8_t>(rng());
    auto a = canvas, b = canvas;
    sse2.blend_row(a.data(), h_sse2.data(), h1.data(), n, wy, a256);
    avx2->blend_row(b.data(), h_sse2.data(), h1.data(), n, wy, a256);
    ASSERT_EQ(a, b) << "blend, round " << round << " wy " << wy << " a256 " << a256;

    a = b = canvas;
    // The count stays within fw, the pixels src was sized for, and within n, where the canvas
    // ends.
    sse2.blend_direct(a.data(), src.data(), std::min<std::size_t>(n, fw), a256);
    avx2->blend_direct(b.data(), src.data(), std::min<std::size_t>(n, fw), a256);
    ASSERT_EQ(a, b) << "direct, round " << round;
  }
}

}  // namespace
}  // namespace brindlecast_core::compositor::detail
