// Presenter keying: MaskPost::apply on 256x144 and 1280x720 masks (blur radius 1 and 4, blend
// with the previous mask), and Pipeline::process of a 1280x720 frame with a segmenter that
// returns a ready mask (blur, blend and packing; no real segmentation). Peers in the same run:
// OpenCV's cv::blur and cv::addWeighted on one thread for MaskPost, memcpy of the packet's bytes
// for the pipeline. frames/s in items_per_second; bytes/s counts mask bytes (MaskPost and its
// peer) or packet bytes (Pipeline and its peer).

#include <cstdint>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include <cstring>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "keying/mask_post.h"
#include "presenter/pipeline.h"

namespace {

namespace bc = brindlecast_core;

bc::keying::Mask make_mask(std::uint32_t w, std::uint32_t h, std::uint32_t salt) {
  bc::keying::Mask m{std::vector<std::uint8_t>(std::size_t{w} * h), w, h};
  for (std::size_t i = 0; i < m.data.size(); ++i)
    m.data[i] = static_cast<std::uint8_t>(i * 7 + salt);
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

// Peer of MaskPost: OpenCV on one thread doing the same work on the same masks, a box blur of
// the same radius with replicated edges (cv::blur) and a weighted blend with the previous mask
// (cv::addWeighted), plus the copy of the new mask. OpenCV rounds where MaskPost truncates, so
// the bytes differ slightly; the work is the same.
void BM_OpenCvBlurAndBlend(benchmark::State& state) {
  const auto w = static_cast<int>(state.range(0));
  const auto h = static_cast<int>(state.range(1));
  const int r = static_cast<int>(state.range(2));
  const bc::keying::Mask a =
      make_mask(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), 0);
  const bc::keying::Mask b =
      make_mask(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), 1);
  const int threads = cv::getNumThreads();
  cv::setNumThreads(1);
  cv::Mat copy(h, w, CV_8UC1), blurred(h, w, CV_8UC1), last(h, w, CV_8UC1, cv::Scalar(0)),
      out(h, w, CV_8UC1);
  bool flip = false;
  for (auto _ : state) {
    const bc::keying::Mask& m = (flip = !flip) ? a : b;
    std::memcpy(copy.data, m.data.data(), m.data.size());
    cv::blur(copy, blurred, cv::Size(2 * r + 1, 2 * r + 1), cv::Point(-1, -1),
             cv::BORDER_REPLICATE);
    cv::addWeighted(blurred, 0.57, last, 0.43, 0.0, out);  // weight 110/256 of the last mask
    cv::swap(out, last);
    benchmark::DoNotOptimize(last.data);
  }
  cv::setNumThreads(threads);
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

BENCHMARK(BM_MaskPost)
    ->Args({256, 144, 1})
    ->Args({256, 144, 4})
    ->Args({1280, 720, 1})
    ->Args({1280, 720, 4});
BENCHMARK(BM_OpenCvBlurAndBlend)
    ->Args({256, 144, 1})
    ->Args({256, 144, 4})
    ->Args({1280, 720, 1})
    ->Args({1280, 720, 4});
BENCHMARK(BM_PipelineProcess)->Args({256, 144})->Args({1280, 720});

// Peer of the pipeline's packing: memcpy of the packet's colour and mask bytes (1280x720 BGRA
// and the mask) into one reused buffer.
void BM_MemcpyOfThePacket(benchmark::State& state) {
  const auto mw = static_cast<std::size_t>(state.range(0));
  const auto mh = static_cast<std::size_t>(state.range(1));
  const std::vector<std::uint8_t> colour(std::size_t{1280} * 720 * 4, 99), mask(mw * mh, 5);
  std::vector<std::uint8_t> out(colour.size() + mask.size());
  for (auto _ : state) {
    std::memcpy(out.data(), colour.data(), colour.size());
    std::memcpy(out.data() + colour.size(), mask.data(), mask.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_MemcpyOfThePacket)->Args({256, 144})->Args({1280, 720});

}  // namespace

BENCHMARK_MAIN();
