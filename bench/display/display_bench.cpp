// display::pull of a 2560x1440 source at maxW 1280 (box downscale by 2) and at 960 (by 3), the
// unscaled copy of a 1920x1080 source, and a 192-wide thumbnail of a 1280x720 source.
// frames/s in items_per_second; bytes/s counts the source bytes read.

#include <cstdint>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "display/display.h"

namespace {

namespace bc = brindlecast_core;

std::shared_ptr<bc::frame::FrameSlot> source(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> px(std::size_t{w} * h * 4);
  for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<std::uint8_t>(i * 29);
  auto slot = std::make_shared<bc::frame::FrameSlot>();
  slot->publish(w, h, std::size_t{w} * 4, px, 0);
  return slot;
}

void BM_DisplayPull(benchmark::State& state) {
  const auto w = static_cast<std::uint32_t>(state.range(0));
  const auto h = static_cast<std::uint32_t>(state.range(1));
  const auto max_w = static_cast<std::uint32_t>(state.range(2));
  auto slot = source(w, h);
  for (auto _ : state) {
    auto packet = bc::display::pull(slot.get(), 0, false, max_w);  // since 0: pixels every time
    benchmark::DoNotOptimize(packet.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * std::size_t{w} * h * 4));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_Thumb(benchmark::State& state) {
  auto slot = source(1280, 720);
  for (auto _ : state) {
    auto reply = bc::display::thumb(*slot, 192);
    benchmark::DoNotOptimize(reply.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

BENCHMARK(BM_DisplayPull)->Args({2560, 1440, 1280})->Args({2560, 1440, 960})->Args({1920, 1080, 1920});
BENCHMARK(BM_Thumb);

}  // namespace

BENCHMARK_MAIN();
