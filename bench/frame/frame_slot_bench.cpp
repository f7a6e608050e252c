// FrameSlot::publish of 1920x1080 BGRA frames, tight and padded rows, beside a plain memcpy of the
// same bytes into one reused buffer and into two buffers in turn (the peers in the same run).
// Compare the bytes/s columns as ratios.

#include <cstdint>
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_support/frame_copy.h"
#include "frame/frame_slot.h"

namespace {

using brindlecast_bench::copy_picture;
using brindlecast_bench::kHeight;
using brindlecast_bench::kPacked;
using brindlecast_bench::kWidth;
using brindlecast_bench::source;
using brindlecast_bench::stride_of;

// A plain copy of the same picture: one block copy when tight, one per row when padded.
void BM_Memcpy(benchmark::State& state) {
  const std::size_t stride = stride_of(state);
  const auto px = source(stride);
  std::vector<std::uint8_t> dst(kPacked);
  for (auto _ : state) {
    copy_picture(dst.data(), px.data(), stride);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kPacked);
}

// The same copy into two buffers taken in turn, the floor of a publish while a reader holds the
// previous frame (the cell's two buffers then alternate, so twice the destination bytes stay warm).
void BM_MemcpyTwoBuffers(benchmark::State& state) {
  const std::size_t stride = stride_of(state);
  const auto px = source(stride);
  std::vector<std::uint8_t> dst[2] = {std::vector<std::uint8_t>(kPacked),
                                      std::vector<std::uint8_t>(kPacked)};
  std::size_t turn = 0;
  for (auto _ : state) {
    std::uint8_t* d = dst[turn ^= 1].data();
    copy_picture(d, px.data(), stride);
    benchmark::DoNotOptimize(d);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kPacked);
}

// Publish with no reader holding frames: the buffer is reused every time.
void BM_Publish(benchmark::State& state) {
  const std::size_t stride = stride_of(state);
  const auto px = source(stride);
  brindlecast_core::frame::FrameSlot slot;
  std::uint64_t ts = 0;
  for (auto _ : state) {
    slot.publish(kWidth, kHeight, stride, px, ++ts);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kPacked);
}

// Publish while a reader takes and releases every frame, as a render thread does.
void BM_PublishWithReader(benchmark::State& state) {
  const std::size_t stride = stride_of(state);
  const auto px = source(stride);
  brindlecast_core::frame::FrameSlot slot;
  std::uint64_t ts = 0;
  for (auto _ : state) {
    slot.publish(kWidth, kHeight, stride, px, ++ts);
    const auto f = slot.latest();
    benchmark::DoNotOptimize(f.get());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kPacked);
}

// Publish while a reader still holds the previous frame, as a slow reader does: the new frame
// cannot go into the held buffer; it goes into the one before it, which the reader let go.
void BM_PublishReaderHoldsPrevious(benchmark::State& state) {
  const std::size_t stride = stride_of(state);
  const auto px = source(stride);
  brindlecast_core::frame::FrameSlot slot;
  std::uint64_t ts = 0;
  slot.publish(kWidth, kHeight, stride, px, ++ts);
  for (auto _ : state) {
    const auto held = slot.latest();
    slot.publish(kWidth, kHeight, stride, px, ++ts);
    benchmark::DoNotOptimize(held.get());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kPacked);
}

// Padding 0 (tight, 7680 bytes per row) and 256 bytes per row (a typical aligned capture stride).
BENCHMARK(BM_Memcpy)->ArgName("pad")->Arg(0)->Arg(256);
BENCHMARK(BM_MemcpyTwoBuffers)->ArgName("pad")->Arg(0)->Arg(256);
BENCHMARK(BM_Publish)->ArgName("pad")->Arg(0)->Arg(256);
BENCHMARK(BM_PublishWithReader)->ArgName("pad")->Arg(0)->Arg(256);
BENCHMARK(BM_PublishReaderHoldsPrevious)->ArgName("pad")->Arg(0)->Arg(256);

}  // namespace

BENCHMARK_MAIN();
