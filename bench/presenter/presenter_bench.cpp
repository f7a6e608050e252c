// Presenter keying: MaskPost::apply on 256x144 and 1280x720 masks (blur radius 1 and 4, blend
// with the previous mask), and Pipeline::process of a 1280x720 frame with a segmenter that
// returns a ready mask (blur, blend and packing; no real segmentation).
// frames/s in items_per_second; bytes/s counts mask bytes (MaskPost) or packet bytes (Pipeline).

#include <cstdint>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "keying/mask_post.h"
#include "presenter/pipeline.h"

namespace {

namespace bc = brindlecast_core;

bc::keying::Mask make_mask(std::uint32_t w, std::uint32_t h, std::uint32_t salt) {
  bc::keying::Mask m{std::vector<std::uint8_t>(std::size_t{w} * h), w, h};
  for (std::size_t i = 0; i < m.data.size(); ++i) m.data[i] = static_cast<std::uint8_t>(i * 7 + salt);
  return m;
}

void BM_MaskPost(benchmark::State& state) {
  const auto w = static_cast<std::uint32_t>(state.range(0));
  const auto h = static_cast<std::uint32_t>(state.range(1));
  bc::keying::KeyingSettings s;
  s.edge_softness = static_cast<float>(state.range(2)) / 4.0f;  // radius = range(2)
  s.mask_stabilization = 0.5f;
  const bc::keying::Mask a = make_mask(w, h, 0), b = make_mask(w, h, 1);
  bc::keying::MaskPost post;
  bool flip = false;
  for (auto _ : state) {
    post.apply((flip = !flip) ? a : b, s);  // includes the copy a segmenter's new mask costs
    benchmark::DoNotOptimize(post.last()->data.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * a.data.size()));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

class ReadyMask final : public bc::presenter::Segment {
 public:
  ReadyMask(std::uint32_t w, std::uint32_t h) : mask_(make_mask(w, h, 3)) {}
  bc::Result<bc::keying::Mask> segment(const bc::frame::Frame&) override { return mask_; }
  void set_quality(bc::keying::SegQuality) override {}

 private:
  bc::keying::Mask mask_;
};

void BM_PipelineProcess(benchmark::State& state) {
  const auto mw = static_cast<std::uint32_t>(state.range(0));
  const auto mh = static_cast<std::uint32_t>(state.range(1));
  bc::frame::Frame frame;
  frame.width = 1280;
  frame.height = 720;
  frame.data.assign(std::size_t{1280} * 720 * 4, 99);
  bc::presenter::Pipeline pipeline(std::make_unique<ReadyMask>(mw, mh));
  const bc::keying::KeyingSettings s;  // defaults: radius 1, stabilization 0.5, every frame
  std::size_t bytes = 0;
  const auto now = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto packet = pipeline.process(frame, s, now);
    bytes = packet.bytes->size();
    benchmark::DoNotOptimize(packet.bytes->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

BENCHMARK(BM_MaskPost)->Args({256, 144, 1})->Args({256, 144, 4})->Args({1280, 720, 1})->Args({1280, 720, 4});
BENCHMARK(BM_PipelineProcess)->Args({256, 144})->Args({1280, 720});

}  // namespace

BENCHMARK_MAIN();
