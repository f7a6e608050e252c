// Video files and camera pictures: decoding and converting a 1920x1080 H.264 clip at 30 frames
// per second to BGRA, against the ffmpeg command doing the same into /dev/null in the same run
// (frames per second and CPU seconds per frame); and YUYV and NV12 camera pictures at 1920x1080
// converted to BGRA by the camera converter, against libswscale called directly.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

extern "C" {
#include <libswscale/swscale.h>
}

#include "ffmpeg/video_file.h"
#include "v4l2/converter.h"

// Measures wall time and CPU time for two routes from clip to BGRA, then times two routes for raw
// camera pixels. The file benchmarks share one generated clip: one decodes it in this process, the
// other hands it to a child process through spawn, and both give their totals to report. The
// camera benchmarks take the same synthetic bytes from camera_picture, so they differ only in the
// code that converts them.
extern char** environ;

namespace {

namespace ffmpeg = brindlecast_platform::capture::ffmpeg;
namespace v4l2 = brindlecast_platform::capture::v4l2;

constexpr int kClipFrames = 300;  // 10 s at 30 per second

// Counts CPU time of all threads in this process, so decoding on several threads can add up to
// more than the wall time.
double cpu_now_s() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct Run {
  bool ok = false;
  double seconds = 0, cpu_s = 0;
};

// Runs a command to its end and measures it. The list is taken by value because argv points into
// its strings, which must stay alive and writable until the spawn call has returned.
Run spawn(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  Run out;
  pid_t pid = -1;
  const auto t0 = std::chrono::steady_clock::now();
  const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawnp returns an error number instead of setting errno. On failure there is no child to
  // wait for, and ok stays false.
  if (rc != 0) return out;
  int status = 0;
  rusage usage{};
  // wait4 reports the usage of this one child, where RUSAGE_CHILDREN would also add up earlier
  // ones, such as the run that made the clip.
  wait4(pid, &status, 0, &usage);
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  out.cpu_s = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
              static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
  // A child ended by a signal has no exit status, so it counts as failed too.
  out.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return out;
}

// The clip, made once per run.
const std::string& clip() {
  // The static initializer runs on the first call only. A failure is kept as an empty path, so
  // later callers skip without trying again.
  static const std::string path = [] {
    const std::string p = "/tmp/bench_capture_1080p30_" + std::to_string(getpid()) + ".mp4";
    const Run r = spawn({"ffmpeg", "-hide_banner", "-nostdin", "-y", "-f", "lavfi", "-i",
                         "testsrc2=size=1920x1080:rate=30:duration=10", "-c:v", "libx264",
                         "-preset", "veryfast", "-pix_fmt", "yuv420p", p});
    // The handler rebuilds the name instead of using path: it is registered before path is fully
    // constructed, so path is already destroyed when it runs.
    std::atexit([] {
      std::remove(("/tmp/bench_capture_1080p30_" + std::to_string(getpid()) + ".mp4").c_str());
    });
    return r.ok ? p : std::string();
  }();
  return path;
}

// Assigning replaces the earlier value, so the counters show the last iteration, not a mean. For
// example, 300 frames in 2 s using 3 s of CPU give 150 fps and 10 ms per frame.
void report(benchmark::State& state, double frames, double seconds, double cpu_s) {
  state.counters["fps"] = frames / seconds;
  state.counters["cpu_ms_per_frame"] = cpu_s * 1e3 / frames;
  state.counters["frames"] = frames;
}

// Every picture of the clip decoded and converted to BGRA, as fast as it goes.
void BM_FileDecode1080p30(benchmark::State& state) {
  // Calling clip() before the loop keeps the encoding out of the timings.
  if (clip().empty()) return state.SkipWithError("the ffmpeg command could not make the clip");
  for (auto _ : state) {
    const double cpu0 = cpu_now_s();
    const auto t0 = std::chrono::steady_clock::now();
    // Opening is inside the measured span, as the ffmpeg run also includes its own start and
    // opening.
    auto file = ffmpeg::VideoFile::open(clip());
    if (!file) return state.SkipWithError(file.error().detail.c_str());
    ffmpeg::Picture p;
    std::string error;
    double frames = 0;
    while ((*file)->next(p, error) == ffmpeg::VideoFile::Next::picture) {
      benchmark::DoNotOptimize(p.data[0]);
      ++frames;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    report(state, frames, seconds, cpu_now_s() - cpu0);
  }
}
BENCHMARK(BM_FileDecode1080p30)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// ffmpeg -i clip -f rawvideo -pix_fmt bgra -y /dev/null
void BM_FfmpegDecode1080p30(benchmark::State& state) {
  if (clip().empty()) return state.SkipWithError("the ffmpeg command could not make the clip");
  for (auto _ : state) {
    const Run r = spawn({"ffmpeg", "-hide_banner", "-nostdin", "-i", clip(), "-f", "rawvideo",
                         "-pix_fmt", "bgra", "-y", "/dev/null"});
    if (!r.ok) return state.SkipWithError("ffmpeg failed");
    // The child's pictures are not counted here, so the clip's nominal length stands in: 10 s at
    // 30 per second.
    report(state, kClipFrames, r.seconds, r.cpu_s);
  }
}
// Real time is needed because the work happens in a child, whose CPU time is not in this process's
// own.
BENCHMARK(BM_FfmpegDecode1080p30)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr std::uint32_t kW = 1920, kH = 1080;

// YUYV takes 2 bytes per pixel (4,147,200 in all), NV12 one and a half (3,110,400). The fill is
// deterministic, so each run converts the same bytes.
std::vector<std::uint8_t> camera_picture(v4l2::PixelFormat f) {
  std::vector<std::uint8_t> out(f == v4l2::PixelFormat::yuyv ? std::size_t{kW} * kH * 2
                                                             : std::size_t{kW} * kH * 3 / 2);
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<std::uint8_t>(i * 31 + (i >> 11));
  return out;
}

void BM_CameraConvert1080p(benchmark::State& state) {
  const auto f = static_cast<v4l2::PixelFormat>(state.range(0));
  const auto pixels = camera_picture(f);
  auto conv = v4l2::Converter::create(kW, kH);
  if (!conv) return state.SkipWithError(conv.error().c_str());
  // The stride is in bytes: 3840 for packed YUYV, 1920 for NV12. The frame only points into
  // pixels, which must outlive the loop.
  const v4l2::RawFrame raw{
      f, kW, kH, f == v4l2::PixelFormat::yuyv ? kW * 2 : kW, pixels.data(), pixels.size(), -1};
  for (auto _ : state) {
    auto p = (*conv)->convert(raw);
    if (!p) return state.SkipWithError(p.error().c_str());
    benchmark::DoNotOptimize(p->data[0]);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.SetLabel(v4l2::pixel_format_name(f));
}
BENCHMARK(BM_CameraConvert1080p)
    ->Arg(static_cast<int>(v4l2::PixelFormat::yuyv))
    ->Arg(static_cast<int>(v4l2::PixelFormat::nv12))
    ->Unit(benchmark::kMillisecond);

// libswscale alone, the same conversion into the same kind of buffer.
void BM_SwscaleAlone1080p(benchmark::State& state) {
  const auto f = static_cast<v4l2::PixelFormat>(state.range(0));
  const auto pixels = camera_picture(f);
  const AVPixelFormat src = f == v4l2::PixelFormat::yuyv ? AV_PIX_FMT_YUYV422 : AV_PIX_FMT_NV12;
  SwsContext* sws =
      sws_getContext(kW, kH, src, kW, kH, AV_PIX_FMT_BGRA, SWS_BICUBIC, nullptr, nullptr, nullptr);
  if (sws == nullptr) return state.SkipWithError("no swscale context");
  std::vector<std::uint8_t> out(std::size_t{kW} * 4 * kH);
  const std::uint8_t* planes[4] = {pixels.data(), nullptr, nullptr, nullptr};
  int strides[4] = {static_cast<int>(f == v4l2::PixelFormat::yuyv ? kW * 2 : kW), 0, 0, 0};
  // NV12 keeps its interleaved chroma right after the luma, at byte 2,073,600. Half as many
  // samples across, two bytes each, make its stride equal to the luma's. YUYV needs only the first
  // plane.
  if (f == v4l2::PixelFormat::nv12)
    planes[1] = pixels.data() + std::size_t{kW} * kH, strides[1] = kW;
  std::uint8_t* dst[4] = {out.data(), nullptr, nullptr, nullptr};
  int dst_strides[4] = {static_cast<int>(kW * 4), 0, 0, 0};
  for (auto _ : state) {
    sws_scale(sws, planes, strides, 0, kH, dst, dst_strides);
    benchmark::DoNotOptimize(out[0]);
  }
  sws_freeContext(sws);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.SetLabel(v4l2::pixel_format_name(f));
}
BENCHMARK(BM_SwscaleAlone1080p)
    ->Arg(static_cast<int>(v4l2::PixelFormat::yuyv))
    ->Arg(static_cast<int>(v4l2::PixelFormat::nv12))
    ->Unit(benchmark::kMillisecond);

}  // namespace
