// compositor::render on 1920x1080 canvases, in frames/s, beside two peers for one full-frame
// layer (a bilinear BGRA scale of 1280x720 -> 1920x1080 on one thread): libswscale's bilinear
// scaler and OpenCV's INTER_LINEAR resize. Single-threaded runs use SerialBands, with the
// kernel set named ("avx2" where the CPU has it, "sse2"); "Pool" runs use the shared band pool;
// "ThreadPerBand" starts a thread for every band of every layer, the alternative the pool
// replaces.

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "compositor/compositor.h"
#include "compositor/kernels.h"

namespace {

using namespace brindlecast_core;
using compositor::BandPool;
using compositor::BandRunner;
using compositor::SerialBands;

constexpr std::uint32_t kW = 1920;
constexpr std::uint32_t kH = 1080;

frame::Frame picture(std::uint32_t w, std::uint32_t h, std::uint32_t seed, bool partial_alpha) {
  frame::Frame f;
  f.width = w;
  f.height = h;
  f.data.resize(std::size_t{w} * h * 4);
  std::mt19937 rng(seed);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = &f.data[(std::size_t{y} * w + x) * 4];
      // Smooth gradients with a little noise, like camera pictures.
      p[0] = static_cast<std::uint8_t>(x + (rng() & 7));
      p[1] = static_cast<std::uint8_t>(y + (rng() & 7));
      p[2] = static_cast<std::uint8_t>((x + y) / 2);
      p[3] = 255;
      // An overlay graphic: clear in most places, opaque or half covered in bands.
      if (partial_alpha) p[3] = (y / 40) % 3 == 0 ? 0 : (x / 64) % 2 ? 255 : 128;
    }
  }
  return f;
}

config::Layer layer(std::string source, config::Rect rect, float opacity = 1.0f,
                    config::Fit fit = config::Fit::Stretch) {
  config::Layer l;
  l.id = source;
  l.source_id = std::move(source);
  l.rect = rect;
  l.fit = fit;
  l.opacity = opacity;
  return l;
}

struct Scene {
  std::map<std::string, frame::Frame, std::less<>> frames;
  config::Composition comp;
};

// 1: one full-frame layer from 1280x720; 2: plus a picture-in-picture at opacity 0.8;
// 3: plus a 1920x1080 overlay graphic with per-pixel alpha drawn 1:1.
Scene scene(int layers) {
  Scene s;
  s.frames["cam"] = picture(1280, 720, 1, false);
  s.frames["screen"] = picture(1280, 720, 2, false);
  s.frames["overlay"] = picture(1920, 1080, 3, true);
  s.comp.layers.push_back(layer("cam", {0, 0, 1, 1}));
  if (layers >= 2) s.comp.layers.push_back(layer("screen", {0.62f, 0.62f, 0.35f, 0.35f}, 0.8f));
  if (layers >= 3) s.comp.layers.push_back(layer("overlay", {0, 0, 1, 1}));
  return s;
}

// A band runner that starts one thread per band, every time.
class ThreadPerBand final : public BandRunner {
 public:
  void run(std::size_t count, const Job& job) override {
    std::vector<std::thread> threads;
    threads.reserve(count);
    for (std::size_t i = 0; i < count; ++i) threads.emplace_back([&job, i] { job(i); });
    for (auto& t : threads) t.join();
  }
};

void run_render(benchmark::State& state, int layers, BandRunner& bands) {
  const Scene s = scene(layers);
  const compositor::FrameLookup lookup = [&s](std::string_view id) -> const frame::Frame* {
    auto it = s.frames.find(id);
    return it == s.frames.end() ? nullptr : &it->second;
  };
  std::vector<std::uint8_t> canvas(std::size_t{kW} * kH * 4);
  for (auto _ : state) {
    compositor::render(s.comp, canvas, kW, kH, lookup, bands);
    benchmark::DoNotOptimize(canvas.data());
    benchmark::ClobberMemory();
  }
  state.counters["frames/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void render_with(benchmark::State& state, const compositor::detail::RowKernels* kernels) {
  if (kernels == nullptr) {
    state.SkipWithError("this CPU lacks the instruction set");
    return;
  }
  const compositor::detail::RowKernels& before = compositor::detail::active_kernels();
  compositor::detail::use_kernels(*kernels);
  SerialBands serial;
  run_render(state, static_cast<int>(state.range(0)), serial);
  compositor::detail::use_kernels(before);
}

void BM_Render_SingleThread_Avx2(benchmark::State& state) {
  render_with(state, compositor::detail::avx2_kernels());
}
void BM_Render_SingleThread_Sse2(benchmark::State& state) {
  render_with(state, &compositor::detail::sse2_kernels());
}
BENCHMARK(BM_Render_SingleThread_Avx2)
    ->ArgName("layers")
    ->Arg(1)
    ->Arg(2)
    ->Arg(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Render_SingleThread_Sse2)
    ->ArgName("layers")
    ->Arg(1)
    ->Arg(2)
    ->Arg(3)
    ->Unit(benchmark::kMillisecond);

void BM_Render_Pool(benchmark::State& state) {
  run_render(state, static_cast<int>(state.range(0)), BandPool::shared());
}
BENCHMARK(BM_Render_Pool)
    ->ArgName("layers")
    ->Arg(1)
    ->Arg(2)
    ->Arg(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_Render_ThreadPerBand(benchmark::State& state) {
  ThreadPerBand spawn;
  run_render(state, static_cast<int>(state.range(0)), spawn);
}
BENCHMARK(BM_Render_ThreadPerBand)
    ->ArgName("layers")
    ->Arg(1)
    ->Arg(2)
    ->Arg(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// libswscale: bilinear BGRA 1280x720 -> 1920x1080, one thread.
void BM_SwsBilinear(benchmark::State& state) {
  const frame::Frame src = picture(1280, 720, 1, false);
  std::vector<std::uint8_t> dst(std::size_t{kW} * kH * 4);
  SwsContext* ctx = sws_getContext(1280, 720, AV_PIX_FMT_BGRA, kW, kH, AV_PIX_FMT_BGRA,
                                   SWS_BILINEAR, nullptr, nullptr, nullptr);
  if (ctx == nullptr) {
    state.SkipWithError("sws_getContext failed");
    return;
  }
  const std::uint8_t* src_planes[4] = {src.data.data(), nullptr, nullptr, nullptr};
  const int src_strides[4] = {1280 * 4, 0, 0, 0};
  std::uint8_t* dst_planes[4] = {dst.data(), nullptr, nullptr, nullptr};
  const int dst_strides[4] = {static_cast<int>(kW * 4), 0, 0, 0};
  for (auto _ : state) {
    sws_scale(ctx, src_planes, src_strides, 0, 720, dst_planes, dst_strides);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  sws_freeContext(ctx);
  state.counters["frames/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SwsBilinear)->Unit(benchmark::kMillisecond);

// OpenCV: INTER_LINEAR BGRA 1280x720 -> 1920x1080, one thread.
void BM_OpenCvLinear(benchmark::State& state) {
  const frame::Frame src = picture(1280, 720, 1, false);
  std::vector<std::uint8_t> dst(std::size_t{kW} * kH * 4);
  const int threads = cv::getNumThreads();
  cv::setNumThreads(1);
  const cv::Mat in(720, 1280, CV_8UC4, const_cast<std::uint8_t*>(src.data.data()));
  cv::Mat out(static_cast<int>(kH), static_cast<int>(kW), CV_8UC4, dst.data());
  for (auto _ : state) {
    cv::resize(in, out, out.size(), 0, 0, cv::INTER_LINEAR);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  cv::setNumThreads(threads);
  state.counters["frames/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_OpenCvLinear)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
