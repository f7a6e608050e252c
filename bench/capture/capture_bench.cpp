// Screen capture of a 1920x1080 display (run it on the test display: Xvfb -screen 0 1920x1080x24):
// one grab (MIT-SHM, alpha set, cursor drawn in), and a capture at 30 and 60 frames per second
// for a few seconds, compared in the same run with FFmpeg's x11grab grabbing the same display at
// the same rate for the same time. Reports frames per second, milliseconds per grab, and CPU
// seconds per frame of the capturing process and of the X server.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support/process_cpu.h"
#include "x11/content.h"
#include "x11/pixels.h"
#include "x11/screen_capture.h"
#include "x11/xcb_server.h"

extern char** environ;

namespace {

using namespace brindlecast_platform::capture::x11;
using namespace std::chrono_literals;

// Shared by both capture benchmarks, so they record for the same length of time.
constexpr auto kRun = 4s;

double process_cpu_s() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// CPU seconds the X server of DISPLAY has used, from its lock file's process id; -1 if unknown.
double server_cpu_s() {
  const char* display = std::getenv("DISPLAY");
  // Only a display on this machine, such as ":99", has its server's lock file here; "host:0" is
  // answered with -1.
  if (display == nullptr || display[0] != ':') return -1;
  // Drops the colon and any screen number: ":99.0" leads to /tmp/.X99-lock.
  std::ifstream lock("/tmp/.X" + std::string(display + 1, std::strcspn(display + 1, ".")) +
                     "-lock");
  long pid = 0;
  if (!(lock >> pid)) return -1;
  const auto ns = brindlecast_bench::cpu_ns_of(static_cast<pid_t>(pid));
  return ns ? static_cast<double>(*ns) / 1e9 : -1;
}

// Connects and fills `display` with the first display found. On any failure it marks the benchmark
// as skipped and answers null, so the caller only has to return.
std::shared_ptr<Session> session_or_skip(benchmark::State& state, XcbServer& server,
                                         DisplayDesc& display) {
  if (std::getenv("DISPLAY") == nullptr) {
    state.SkipWithError("no X display");
    return nullptr;
  }
  auto session = server.connect();
  if (!session) {
    state.SkipWithError(session.error().c_str());
    return nullptr;
  }
  auto content = (*session)->content();
  if (!content || content->displays.empty()) {
    state.SkipWithError("no display");
    return nullptr;
  }
  display = content->displays.front();
  // The byte counts below and FFmpeg's -video_size are fixed to this size, so another one would
  // falsify the comparison.
  if (display.width != 1920 || display.height != 1080) {
    state.SkipWithError("the display is not 1920x1080");
    return nullptr;
  }
  return *session;
}

void BM_Grab1080p(benchmark::State& state) {
  XcbServer server;
  DisplayDesc display;
  auto session = session_or_skip(state, server, display);
  if (!session) return;
  SourceOptions options;
  options.width = display.width, options.height = display.height;
  options.exclude_pid = getpid();
  auto source = session->open_display(display, options);
  if (!source) {
    state.SkipWithError(source.error().c_str());
    return;
  }
  // Read after the source is opened, so the server's set-up work is not charged to the grabs.
  const double server0 = server_cpu_s();
  std::int64_t grabs = 0;
  for (auto _ : state) {
    auto g = (*source)->grab();
    // A grab that succeeds but is not complete also ends the benchmark, so partial pictures never
    // enter the average.
    if (!g || !g->complete) {
      state.SkipWithError("grab failed");
      return;
    }
    // Makes the compiler treat the picture as used.
    benchmark::DoNotOptimize(g->data[0]);
    ++grabs;
  }
  // Seconds to milliseconds, then per grab: 0.5 s over 250 grabs gives 2.
  state.counters["server_cpu_ms_per_grab"] =
      (server_cpu_s() - server0) * 1e3 / static_cast<double>(grabs);
  state.SetBytesProcessed(grabs * 1920 * 1080 * 4);
  state.SetItemsProcessed(grabs);
}
// Judged by wall time, because a grab also waits for the X server, whose work does not show in
// this process's CPU time.
BENCHMARK(BM_Grab1080p)->Unit(benchmark::kMillisecond)->UseRealTime();

// The pass over every grabbed picture that sets the alpha bytes.
void BM_MakeOpaque1080p(benchmark::State& state) {
  std::vector<std::uint32_t> pixels(1920 * 1080, 0x00336699u);
  // Rows follow each other without padding, so the stride is 1920 * 4 = 7680 bytes.
  const PixelView view{reinterpret_cast<std::uint8_t*>(pixels.data()), 1920, 1080, 1920 * 4};
  for (auto _ : state) {
    make_opaque(view);
    // Tells the compiler that the pixels may be read elsewhere, so the writes cannot be dropped.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 1920 * 1080 * 4);
}
BENCHMARK(BM_MakeOpaque1080p)->Unit(benchmark::kMillisecond);

// Counts delivered pictures and does nothing else with them, so the figures stay those of the
// capture. The counter is atomic because pictures arrive while the benchmark's own thread sleeps.
class CountingSink final : public FrameSink {
 public:
  void frame(const Grab& g) override {
    benchmark::DoNotOptimize(g.data[0]);
    ++frames;
  }
  void status(const std::string&) override {}
  std::atomic<std::int64_t> frames{0};
};

// Turns the totals of one run into the counters both capture benchmarks share. 120 frames in 4 s
// with 0.6 s of CPU give 30 fps and 0.005 s per frame. A negative `server_s` means unknown and
// leaves that counter out.
void report(benchmark::State& state, double frames, double seconds, double cpu_s, double server_s) {
  state.counters["fps"] = frames / seconds;
  state.counters["cpu_s_per_frame"] = cpu_s / frames;
  if (server_s >= 0) state.counters["server_cpu_s_per_frame"] = server_s / frames;
  state.counters["frames"] = frames;
}

void BM_ScreenCapture1080p(benchmark::State& state) {
  const int fps = static_cast<int>(state.range(0));
  auto server = std::make_shared<XcbServer>();
  DisplayDesc display;
  // The session itself is dropped at once; the call only checks the display and fills in its
  // description.
  if (!session_or_skip(state, *server, display)) return;
  for (auto _ : state) {
    auto sink = std::make_shared<CountingSink>();
    // Both clocks are read before the capture starts, so its start and stop are part of the cost.
    const double cpu0 = process_cpu_s(), server0 = server_cpu_s();
    const auto t0 = std::chrono::steady_clock::now();
    auto capture =
        ScreenCapture::start(server, {ScreenTarget::Kind::display, display.id, {}, {}}, fps, sink);
    if (!capture) {
      state.SkipWithError(capture.error().c_str());
      return;
    }
    // Counted from before the start, so a slow start shortens the capture, not the run.
    std::this_thread::sleep_until(t0 + kRun);
    (*capture)->stop();
    // Uses the time really spent, including the stop, instead of assuming exactly kRun.
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    report(state, static_cast<double>(sink->frames.load()), seconds, process_cpu_s() - cpu0,
           server0 < 0 ? -1 : server_cpu_s() - server0);
  }
}
// One iteration is enough, as each already lasts kRun; the argument is the frame rate.
BENCHMARK(BM_ScreenCapture1080p)
    ->Arg(30)
    ->Arg(60)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Starts out as a failed run with unknown server time, so an early return needs no further set-up.
struct FfmpegRun {
  bool ok = false;
  double frames = 0, seconds = 0, cpu_s = 0, server_s = -1;
};

// One run of FFmpeg's x11grab on DISPLAY at `fps` for `duration`, its frames thrown away unencoded.
FfmpegRun run_ffmpeg(int fps, std::chrono::seconds duration) {
  FfmpegRun out;
  const char* display = std::getenv("DISPLAY");
  // The process id keeps benchmarks running side by side from sharing a log.
  const std::string log = "/tmp/bench_capture_ffmpeg_" + std::to_string(getpid()) + ".log";
  // `argv` keeps bare pointers into these strings, so they must live until the spawn.
  const std::string seconds_text = std::to_string(duration.count()), rate = std::to_string(fps);
  std::vector<const char*> argv = {
      "ffmpeg",     "-hide_banner", "-nostdin",    "-loglevel", "info", "-f",   "x11grab",
      "-framerate", rate.c_str(),   "-video_size", "1920x1080", "-i",   display};
  argv.insert(argv.end(), {"-t", seconds_text.c_str()});
  // The null output discards the frames, and the closing nullptr ends the argument list as
  // posix_spawnp requires.
  argv.insert(argv.end(), {"-f", "null", "-", nullptr});
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // FFmpeg writes its progress to standard error, which is where the frame count is read from
  // later.
  posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const double server0 = server_cpu_s();
  const auto t0 = std::chrono::steady_clock::now();
  const int rc =
      posix_spawnp(&pid, "ffmpeg", &fa, nullptr, const_cast<char* const*>(argv.data()), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return out;
  int status = 0;
  rusage usage{};
  // Reaps the child and gives the usage of this one process; RUSAGE_CHILDREN would add up the
  // earlier runs as well.
  wait4(pid, &status, 0, &usage);
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (server0 >= 0) out.server_s = server_cpu_s() - server0;
  std::ifstream in(log);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::remove(log.c_str());
  const std::regex frame_re("frame=\\s*([0-9]+)");
  // The log repeats its progress, so each match replaces the one before: "frame=   30" and then
  // "frame=  120" leave 120.
  for (auto it = std::sregex_iterator(text.begin(), text.end(), frame_re);
       it != std::sregex_iterator(); ++it) {
    out.frames = std::stod((*it)[1].str());
  }
  out.cpu_s = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
              static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
  // The exit code means something only after a normal exit, hence the order. Requiring a frame
  // also keeps the divisions by the frame count valid.
  out.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && out.frames > 0;
  return out;
}

// FFmpeg's x11grab on the same display at the same rate for the same time. Without its process
// start (libraries, probing): the difference to a one-second run, per frame of difference.
void BM_FfmpegX11grab1080p(benchmark::State& state) {
  const int fps = static_cast<int>(state.range(0));
  if (std::getenv("DISPLAY") == nullptr) {
    state.SkipWithError("no X display");
    return;
  }
  for (auto _ : state) {
    // The short run stands for the cost of starting FFmpeg, which both runs pay once.
    const FfmpegRun start = run_ffmpeg(fps, std::chrono::seconds(1));
    const FfmpegRun run = run_ffmpeg(fps, std::chrono::duration_cast<std::chrono::seconds>(kRun));
    if (!start.ok || !run.ok) {
      state.SkipWithError("ffmpeg x11grab failed (is ffmpeg installed?)");
      return;
    }
    report(state, run.frames, run.seconds, run.cpu_s, run.server_s);
    // Guards the division and keeps the difference positive. With 30 frames for 0.35 s of CPU and
    // 120 for 0.80 s, the counter is 0.45 / 90 = 0.005 s per frame.
    if (run.frames > start.frames) {
      state.counters["cpu_s_per_frame_after_start"] =
          (run.cpu_s - start.cpu_s) / (run.frames - start.frames);
    }
  }
}
BENCHMARK(BM_FfmpegX11grab1080p)
    ->Arg(30)
    ->Arg(60)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
