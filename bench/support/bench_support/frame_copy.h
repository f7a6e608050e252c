// The 1920x1080 BGRA pictures of the frame benchmarks and the plain memcpy peers that a frame path
// is measured against in the same run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

namespace brindlecast_bench {

inline constexpr std::uint32_t kWidth = 1920;
inline constexpr std::uint32_t kHeight = 1080;
inline constexpr std::size_t kRow = std::size_t{kWidth} * 4;
inline constexpr std::size_t kPacked = kRow * kHeight;

// The row stride of the benchmark's picture: range(0) is the padding bytes per row.
inline std::size_t stride_of(benchmark::State& state) {
  return kRow + static_cast<std::size_t>(state.range(0));
}

// A kWidth x kHeight picture with `stride`-byte rows and a fixed pattern.
inline std::vector<std::uint8_t> source(std::size_t stride) {
  std::vector<std::uint8_t> px(stride * kHeight);
  for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<std::uint8_t>(i * 31);
  return px;
}

// Copies the picture's rows one by one into tight rows at `dst`.
inline void copy_rows(std::uint8_t* dst, const std::uint8_t* src, std::size_t stride) {
  for (std::size_t y = 0; y < kHeight; ++y) std::memcpy(dst + y * kRow, src + y * stride, kRow);
}

// Copies the picture into tight rows at `dst`: one block copy when its rows are tight already.
inline void copy_picture(std::uint8_t* dst, const std::uint8_t* src, std::size_t stride) {
  if (stride == kRow)
    std::memcpy(dst, src, kPacked);
  else
    copy_rows(dst, src, stride);
}

// One memcpy of a range(0) x range(1) BGRA frame into a reused buffer, in frames/s and bytes/s.
inline void memcpy_of_one_frame(benchmark::State& state) {
  const std::size_t bytes =
      static_cast<std::size_t>(state.range(0)) * static_cast<std::size_t>(state.range(1)) * 4;
  const std::vector<std::uint8_t> src(bytes, 7);
  std::vector<std::uint8_t> dst(bytes);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), bytes);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.counters["frames_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

}  // namespace brindlecast_bench
