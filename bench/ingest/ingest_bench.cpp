// The renderer-frame ingest of 1280x720 and 1920x1080 packets (parse + RGBA->BGRA + publish into
// the cell), the conversion alone, and a memcpy of the same pixel bytes as the reference.
// Compare the bytes/s columns as ratios; the goal is an ingest within 2x of the memcpy.

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "ingest/ingest.h"

namespace {

namespace ing = brindlecast_core::ingest;

std::vector<std::uint8_t> make_packet(std::uint32_t w, std::uint32_t h, bool bottom_up) {
  // Widening `w` first makes the product a std::size_t, so it is not cut to 32 bits. A 1280x720
  // packet holds 3,686,400 pixel bytes after the header.
  std::vector<std::uint8_t> b(ing::kRendererFrameHeaderSize + std::size_t{w} * h * 4);
  ing::RendererFrame head;
  head.version = 1;
  head.format = 1;
  head.width = w;
  head.height = h;
  head.flags = bottom_up ? ing::kFlagBottomUp : 0;
  head.counter = 1;
  ing::write_header(b, head);
  // Starts past the header so the fields just written survive. As 31 is odd, the low byte runs
  // through all 256 values before repeating.
  for (std::size_t i = ing::kRendererFrameHeaderSize; i < b.size(); ++i) {
    b[i] = static_cast<std::uint8_t>(i * 31);
  }
  return b;
}

// Call it after the timing loop, when iterations() is the full count. `pixel_bytes` leaves the
// header out, so the three benchmarks report the same bytes for the same picture.
void set_counters(benchmark::State& state, std::size_t pixel_bytes) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * pixel_bytes));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));  // frames
}

void BM_Memcpy(benchmark::State& state) {
  const auto w = static_cast<std::uint32_t>(state.range(0));
  const auto h = static_cast<std::uint32_t>(state.range(1));
  const auto packet = make_packet(w, h, false);
  std::vector<std::uint8_t> dst(packet.size() - ing::kRendererFrameHeaderSize);
  for (auto _ : state) {
    std::memcpy(dst.data(), packet.data() + ing::kRendererFrameHeaderSize, dst.size());
    // Together with the clobber below, this makes the compiler treat the copied bytes as used, so
    // it cannot drop the copy.
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  set_counters(state, dst.size());
}

void BM_RgbaToBgra(benchmark::State& state) {
  const auto w = static_cast<std::uint32_t>(state.range(0));
  const auto h = static_cast<std::uint32_t>(state.range(1));
  const bool flip = state.range(2) != 0;
  const auto packet = make_packet(w, h, flip);
  const auto pixels = std::span<const std::uint8_t>(packet).subspan(ing::kRendererFrameHeaderSize);
  // Declared outside the loop, so storage gained in one iteration can serve the next.
  std::vector<std::uint8_t> dst;
  for (auto _ : state) {
    ing::rgba_to_bgra(pixels, w, h, flip, dst);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  set_counters(state, pixels.size());
}

void BM_IngestPush(benchmark::State& state) {
  const auto w = static_cast<std::uint32_t>(state.range(0));
  const auto h = static_cast<std::uint32_t>(state.range(1));
  const bool flip = state.range(2) != 0;
  auto packet = make_packet(w, h, flip);
  auto slot = std::make_shared<brindlecast_core::frame::FrameSlot>();
  auto status = std::make_shared<brindlecast_core::sources::SourceStatus>();
  auto ingest = ing::Ingest::create(slot, status);
  // Matches the counter make_packet wrote; the loop increments first, so the first packet pushed
  // carries 2.
  std::uint64_t counter = 1;
  for (auto _ : state) {
    // A new counter per packet, as the page sends them (bytes 32..39).
    ++counter;
    // Patches eight bytes in place, so the loop does not pay for building a packet. memcpy needs
    // no alignment at that offset.
    std::memcpy(packet.data() + ing::offset::kCounter, &counter, 8);
    auto r = ingest->push(packet, 0);
    benchmark::DoNotOptimize(r);
  }
  // A refused packet may skip the conversion and publish, which would make the rate meaningless,
  // so each push must have been accepted.
  if (ingest->stats().accepted != static_cast<std::uint64_t>(state.iterations())) {
    state.SkipWithError("packets were refused");
  }
  set_counters(state, packet.size() - ing::kRendererFrameHeaderSize);
}

// The third argument is the flip flag read through range(2): both sizes run top-down, then
// bottom-up.
void Sizes(benchmark::internal::Benchmark* b) {
  b->Args({1280, 720, 0})->Args({1920, 1080, 0})->Args({1280, 720, 1})->Args({1920, 1080, 1});
}

// Only two arguments here, since a plain copy costs the same whichever way the rows run.
BENCHMARK(BM_Memcpy)->Args({1280, 720})->Args({1920, 1080});
BENCHMARK(BM_RgbaToBgra)->Apply(Sizes);
BENCHMARK(BM_IngestPush)->Apply(Sizes);

}  // namespace

BENCHMARK_MAIN();
