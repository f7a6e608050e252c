// Person segmentation: one mask from a 1280x720 BGRA frame (resampling to the model's input,
// inference and the 8-bit mask) on one core, with the fast (256x144) and the balanced (256x256)
// model; and, in the same run, two peers on the same frame: OpenCV's DNN module on the same graph
// (one thread), and the model package's own WebAssembly solution in headless Chromium (node and
// chromium needed; it reports ms_per_mask from the page's clock, its picture steps run on
// Chromium's software GL). ms_per_mask is the figure to compare (thread CPU time for the native
// cases); items_per_second counts masks.

#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "segment/model.h"
#include "segment/segmenter.h"

#include <opencv2/core/utils/logger.hpp>
#include <opencv2/imgproc.hpp>

#include "opencv_net.h"

namespace {

namespace seg = brindlecast_platform::segment;

constexpr int kWidth = 1280, kHeight = 720;

// A frame with some structure: a bright figure-like ellipse on a graded background.
std::vector<std::uint8_t> make_frame() {
  std::vector<std::uint8_t> f(std::size_t{kWidth} * kHeight * 4);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      std::uint8_t* p = &f[(static_cast<std::size_t>(y) * kWidth + x) * 4];
      const double dx = (x - 640.0) / 220.0, dy = (y - 420.0) / 300.0;
      const bool inside = dx * dx + dy * dy < 1.0;
      p[0] = static_cast<std::uint8_t>(inside ? 90 : (x * 255) / kWidth);
      p[1] = static_cast<std::uint8_t>(inside ? 120 : (y * 255) / kHeight);
      p[2] = static_cast<std::uint8_t>(inside ? 200 : 60);
      p[3] = 255;
    }
  }
  return f;
}

std::uint64_t thread_cpu_ns() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000u +
         static_cast<std::uint64_t>(ts.tv_nsec);
}

void BM_NativeMask(benchmark::State& state) {
  const auto folder = seg::find_model_folder();
  if (!folder) {
    state.SkipWithError("model files not installed (scripts/lib.sh installs them)");
    return;
  }
  const std::vector<std::uint8_t> frame = make_frame();
  seg::PersonSegmenter s(*folder);
  s.set_quality(state.range(0) == 0 ? seg::Quality::Fast : seg::Quality::Balanced);
  std::vector<std::uint8_t> mask(256 * 256);
  if (s.run(frame.data(), kWidth, kHeight, kWidth * 4) != seg::SegmentStatus::Ok) {
    state.SkipWithError(s.model_error().c_str());
    return;
  }
  // The figure is this thread's CPU time, so other load on the machine does not count.
  const std::uint64_t t0 = thread_cpu_ns();
  for (auto _ : state) {
    (void)s.run(frame.data(), kWidth, kHeight, kWidth * 4);
    s.write_mask(mask.data());
    benchmark::DoNotOptimize(mask.data());
  }
  state.counters["ms_per_mask"] =
      static_cast<double>(thread_cpu_ns() - t0) / 1e6 / static_cast<double>(state.iterations());
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_NativeMask)->Arg(0)->Arg(1)->ArgName("balanced")->Unit(benchmark::kMillisecond);

// OpenCV's DNN module (one thread) on the same graph: area resize, RGB float blob, forward, 8-bit
// mask. max_diff_vs_native and mean_diff_vs_native compare its mask with our interpreter's on the
// frame (0..255 scale); the two resize the frame each their own way.
void BM_OpenCvDnnMask(benchmark::State& state) {
  const auto folder = seg::find_model_folder();
  if (!folder) {
    state.SkipWithError("model files not installed (scripts/lib.sh installs them)");
    return;
  }
  const bool fast = state.range(0) == 0;
  std::ifstream in(*folder + "/" + (fast ? seg::kFastModelFile : seg::kBalancedModelFile),
                   std::ios::binary);
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                        std::istreambuf_iterator<char>());
  std::string error;
  const auto model = seg::read_model(bytes, &error);
  if (!model) {
    state.SkipWithError(error.c_str());
    return;
  }
  cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_ERROR);
  cv::setNumThreads(1);
  cv::dnn::Net net = segment_bench::opencv_net(*model);
  net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
  net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
  const int out_h = fast ? 144 : 256, out_w = 256;
  std::vector<std::uint8_t> frame = make_frame();
  const cv::Mat bgra(kHeight, kWidth, CV_8UC4, frame.data());
  cv::Mat small, rgb, blob, mask8(out_h, out_w, CV_8U);
  const auto once = [&] {
    cv::resize(bgra, small, cv::Size(out_w, out_h), 0, 0, cv::INTER_AREA);
    cv::cvtColor(small, rgb, cv::COLOR_BGRA2RGB);
    blob = cv::dnn::blobFromImage(rgb, 1.0 / 255.0, cv::Size(), cv::Scalar(), false, false, CV_32F);
    net.setInput(blob);
    const cv::Mat out = net.forward();
    const cv::Mat plane(out_h, out_w, CV_32F, const_cast<float*>(out.ptr<float>()));
    plane.convertTo(mask8, CV_8U, 255.0, 0.0);
  };
  try {
    once();
  } catch (const cv::Exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  seg::PersonSegmenter ours(*folder);
  ours.set_quality(fast ? seg::Quality::Fast : seg::Quality::Balanced);
  (void)ours.run(frame.data(), kWidth, kHeight, kWidth * 4);
  std::vector<std::uint8_t> native(std::size_t{256} * out_h);
  ours.write_mask(native.data());
  int worst = 0;
  double sum = 0;
  for (std::size_t i = 0; i < native.size(); ++i) {
    const int d = std::abs(int{native[i]} - int{mask8.data[i]});
    worst = std::max(worst, d);
    sum += d;
  }
  const std::uint64_t t0 = thread_cpu_ns();
  for (auto _ : state) {
    once();
    benchmark::DoNotOptimize(mask8.data);
  }
  state.counters["ms_per_mask"] =
      static_cast<double>(thread_cpu_ns() - t0) / 1e6 / static_cast<double>(state.iterations());
  state.counters["max_diff_vs_native"] = worst;
  state.counters["mean_diff_vs_native"] = sum / static_cast<double>(native.size());
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_OpenCvDnnMask)->Arg(0)->Arg(1)->ArgName("balanced")->Unit(benchmark::kMillisecond);

// The browser solution: one timed loop inside the page, reported as a manual time per mask.
void BM_WasmSolutionInChromium(benchmark::State& state) {
  char dir[] = "/tmp/bc-segment-bench-XXXXXX";
  if (!mkdtemp(dir)) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const std::string frame_path = std::string(dir) + "/frame.rgba";
  const std::string out_path = std::string(dir) + "/result.json";
  std::vector<std::uint8_t> frame = make_frame();
  for (std::size_t i = 0; i < frame.size(); i += 4) std::swap(frame[i], frame[i + 2]);  // RGBA
  std::ofstream(frame_path, std::ios::binary)
      .write(reinterpret_cast<const char*>(frame.data()), frame.size());
  const int count = 60;
  const std::string model = state.range(0) == 0 ? "1" : "0";  // the solution's 1 is landscape
  const std::string command = "node '" BC_SEGMENT_SOLUTION_SCRIPT "' bench '" + frame_path + "' " +
                              std::to_string(kWidth) + " " + std::to_string(kHeight) + " " +
                              std::to_string(count) + " " + model + " > '" + out_path + "'";
  double ms = -1.0;
  if (std::system(command.c_str()) == 0) {
    std::ifstream in(out_path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto at = text.find(':');
    if (at != std::string::npos) ms = std::atof(text.c_str() + at + 1);
  }
  std::remove(frame_path.c_str());
  std::remove(out_path.c_str());
  rmdir(dir);
  if (ms <= 0.0) {
    state.SkipWithError(
        "the browser solution did not run (node, chromium, npm ci in platform/segment)");
    return;
  }
  for (auto _ : state) state.SetIterationTime(ms * 1e-3);
  state.counters["ms_per_mask"] = ms;
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_WasmSolutionInChromium)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("balanced")
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
