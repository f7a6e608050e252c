// display::pull of a 2560x1440 source at maxW 1280 (box downscale by 2) and at 960 (by 3), the
// unscaled copy of a 1920x1080 source, and a 192-wide thumbnail of a 1280x720 source; the pulls
// write into one packet buffer kept between pulls, as a caller that answers every pull does.
// Peers in the same run: memcpy of the same source bytes into a reused buffer (the floor of the
// unscaled pull) and OpenCV's cv::resize with INTER_AREA on one thread (the same box mean for
// whole factors) into a reused image. frames/s in items_per_second; bytes/s counts the source
// bytes read.

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "display/display.h"

namespace {

namespace bc = brindlecast_core;

std::vector<std::uint8_t> picture(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> px(std::size_t{w} * h * 4);
  for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<std::uint8_t>(i * 29);
  return px;
}

std::shared_ptr<bc::frame::FrameSlot> source(std::uint32_t w, std::uint32_t h) {
  auto slot = std::make_shared<bc::frame::FrameSlot>();
  slot->publish(w, h, std::size_t{w} * 4, picture(w, h), 0);
  return slot;
}

void count(benchmark::State& state, std::uint32_t w, std::uint32_t h) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * std::size_t{w} * h * 4));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

// args: source width, height, maxW
void BM_DisplayPull(benchmark::State& state) {
  const auto w = static_cast<std::uint32_t>(state.range(0));
  const auto h = static_cast<std::uint32_t>(state.range(1));
  const auto max_w = static_cast<std::uint32_t>(state.range(2));
  auto slot = source(w, h);
  std::vector<std::uint8_t> packet;
  for (auto _ : state) {
    bc::display::pull_into(slot.get(), 0, false, max_w, packet);  // since 0: pixels every time
    benchmark::DoNotOptimize(packet.data());
    benchmark::ClobberMemory();
  }
  count(state, w, h);
}

// The packet in a new vector on every pull (the form that returns it).
void BM_DisplayPullNewPacket(benchmark::State& state) {
  const auto w = static_cast<std::uint32_t>(state.range(0));
  const auto h = static_cast<std::uint32_t>(state.range(1));
  const auto max_w = static_cast<std::uint32_t>(state.range(2));
  auto slot = source(w, h);
  for (auto _ : state) {
    auto packet = bc::display::pull(slot.get(), 0, false, max_w);
    benchmark::DoNotOptimize(packet.data());
  }
  count(state, w, h);
}

// Peer: memcpy of the source bytes into a reused buffer.
void BM_Memcpy(benchmark::State& state) {
  const auto w = static_cast<std::uint32_t>(state.range(0));
  const auto h = static_cast<std::uint32_t>(state.range(1));
  const auto src = picture(w, h);
  std::vector<std::uint8_t> dst(src.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  count(state, w, h);
}

// Peer: OpenCV INTER_AREA to the pull's output size on one thread; args as BM_DisplayPull.
void BM_OpenCvInterArea(benchmark::State& state) {
  const auto w = static_cast<std::uint32_t>(state.range(0));
  const auto h = static_cast<std::uint32_t>(state.range(1));
  const auto max_w = static_cast<std::uint32_t>(state.range(2));
  const std::uint32_t k = (w + max_w - 1) / max_w;
  auto src = picture(w, h);
  const int threads = cv::getNumThreads();
  cv::setNumThreads(1);
  const cv::Mat in(static_cast<int>(h), static_cast<int>(w), CV_8UC4, src.data());
  cv::Mat out(static_cast<int>(h / k), static_cast<int>(w / k), CV_8UC4);
  for (auto _ : state) {
    cv::resize(in, out, out.size(), 0, 0, cv::INTER_AREA);
    benchmark::DoNotOptimize(out.data);
    benchmark::ClobberMemory();
  }
  cv::setNumThreads(threads);
  count(state, w, h);
}

void BM_Thumb(benchmark::State& state) {
  auto slot = source(1280, 720);
  for (auto _ : state) {
    auto reply = bc::display::thumb(*slot, 192);
    benchmark::DoNotOptimize(reply.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

BENCHMARK(BM_DisplayPull)
    ->Args({2560, 1440, 1280})
    ->Args({2560, 1440, 960})
    ->Args({1920, 1080, 1920});
BENCHMARK(BM_OpenCvInterArea)->Args({2560, 1440, 1280})->Args({2560, 1440, 960});
BENCHMARK(BM_Memcpy)->Args({1920, 1080});
BENCHMARK(BM_DisplayPullNewPacket)->Args({2560, 1440, 1280})->Args({1920, 1080, 1920});
BENCHMARK(BM_Thumb);

}  // namespace

BENCHMARK_MAIN();
