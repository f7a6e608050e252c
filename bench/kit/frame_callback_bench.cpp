// One captured 1920x1080 BGRA frame with padded rows, from the kit's callback gate through the
// bridge's frame callback into the source's latest-frame cell, beside a plain row-by-row memcpy of
// the same bytes into a reused buffer. Compare the bytes/s columns as ratios (goal: the callback
// path within 1.2x of memcpy).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "bench_support/frame_copy.h"
#include "mac/capture.h"
#include "capture_core.h"

namespace {

using brindlecast_bench::copy_rows;
using brindlecast_bench::kHeight;
using brindlecast_bench::kPacked;
using brindlecast_bench::kRow;
using brindlecast_bench::kWidth;
using brindlecast_bench::source;
using brindlecast_bench::stride_of;

void BM_Memcpy(benchmark::State& state) {
  const std::size_t stride = stride_of(state);
  const auto px = source(stride);
  std::vector<std::uint8_t> dst(kPacked);
  for (auto _ : state) {
    copy_rows(dst.data(), px.data(), stride);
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
