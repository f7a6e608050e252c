// One captured 1920x1080 BGRA frame with padded rows, from the kit's callback gate through the
// bridge's frame callback into the source's latest-frame cell, beside a plain row-by-row memcpy of
// the same bytes into a reused buffer. Compare the bytes/s columns as ratios (goal: the callback
// path within 1.2x of memcpy).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "mac/capture.h"
#include "capture_core.h"

namespace {

constexpr std::uint32_t kWidth = 1920;
constexpr std::uint32_t kHeight = 1080;
constexpr std::size_t kRow = std::size_t{kWidth} * 4;
constexpr std::size_t kPacked = kRow * kHeight;

std::size_t stride_of(benchmark::State& state) {
  return kRow + static_cast<std::size_t>(state.range(0));  // range(0): padding bytes per row
}

std::vector<std::uint8_t> source(std::size_t stride) {
  std::vector<std::uint8_t> px(stride * kHeight);
  for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<std::uint8_t>(i * 31);
  return px;
}

void BM_Memcpy(benchmark::State& state) {
  const std::size_t stride = stride_of(state);
  const auto px = source(stride);
  std::vector<std::uint8_t> dst(kPacked);
  for (auto _ : state) {
    for (std::size_t y = 0; y < kHeight; ++y) {
      std::memcpy(dst.data() + y * kRow, px.data() + y * stride, kRow);
    }
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kPacked);
}

// The gate's deliver, the bridge's on_frame and FrameSlot::publish, as a capture queue runs them.
void BM_FrameCallbackToCell(benchmark::State& state) {
  const std::size_t stride = stride_of(state);
  const auto px = source(stride);
  brindlecast_lib::mac::Ctx ctx{std::make_shared<brindlecast_core::frame::FrameSlot>(),
                                std::make_shared<brindlecast_core::sources::SourceStatus>()};
  brindlecast_kit::CallbackGate gate(&brindlecast_lib::mac::on_frame,
                                     &brindlecast_lib::mac::on_status, &ctx);
  brindlecast_kit::PixelBuffer buffer;
  buffer.width = kWidth;
  buffer.height = kHeight;
  buffer.bytes_per_row = static_cast<std::int64_t>(stride);
  buffer.base = px.data();
  std::uint64_t ts = 0;
  for (auto _ : state) {
    gate.deliver(buffer, ++ts);
    benchmark::ClobberMemory();
  }
  if (ctx.slot->frames() != static_cast<std::uint64_t>(state.iterations()))
    state.SkipWithError("frames were not published");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kPacked);
}

// Padding 0 (tight) and 256 bytes per row (a typical aligned capture stride).
BENCHMARK(BM_Memcpy)->ArgName("pad")->Arg(0)->Arg(256);
BENCHMARK(BM_FrameCallbackToCell)->ArgName("pad")->Arg(0)->Arg(256);

}  // namespace

BENCHMARK_MAIN();
