// The whole path as a video application meets it: the real brindlecast live on the built-in
// studio (hidden renderer on the watchdog's ticks, probe strip on), the real camera extension,
// and a video application reading the BrindleCast camera through the media service.
//
// Cases (each starts the program afresh, waits for the renderer's first frames, then measures
// for BC_E2E_SECONDS, default 60):
//   WholePath/720 and /1080: the default camera at 1280x720 or 1920x1080, 30 fps.
//   RendererAlone/720 and /1080: the same program, scene and live camera with no video application
//     reading it: what the renderer draws while nobody watches (its rate from the ingest). (Without
//     the extension the camera would not go live, and the control UI would then open its own
//     renderer for the studio thumbnails, which replaces the one under test.)
// Counters: consumer_fps (frames the video application received per second), renderer_fps
// (distinct renderer frames per second: at the video application for the whole path, at the
// ingest for the renderer alone), latency_p50_ms and latency_p99_ms (the renderer's draw time in
// its probe to the video application's receipt, wall clock), and CPU in cores of the application
// (cpu_app), its WebKit web processes together (cpu_web) and the extension (cpu_ext).
//
// Soak: `bench_e2e --soak=SECONDS` runs live at 1280x720 30 fps with the director on (fake
// whisper-cli and llama-server) and the control UI's preview open, prints a sample every 30 s and
// a summary, and fails when RSS grows 5 % or more, descriptors grow, the renderer stalls or the
// delivered frame rate drops below 29 fps (bench/e2e/soak.sh runs it under Xvfb). BC_E2E_PERF,
// when set, is the JSON of the stored performance preferences the soak starts with.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "live_run.h"

namespace {

using namespace std::chrono_literals;
namespace e2e = brindlecast_e2e;

int seconds_setting(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && std::atoi(v) > 0 ? std::atoi(v) : fallback;
}

double cores(std::uint64_t ns, double seconds) {
  return seconds > 0 ? static_cast<double>(ns) / 1e9 / seconds : 0;
}

// CPU time the web processes of `b` spent since `a`, process by process: one that started in
// between counts whole; one that ended in between is not seen by `b` and drops out.
std::uint64_t web_cpu_between(const e2e::LiveSample& a, const e2e::LiveSample& b) {
  std::uint64_t sum = 0;
  for (const auto& w : b.web) {
    std::uint64_t before = 0;
    for (const auto& v : a.web)
      if (v.pid == w.pid) before = std::min(v.cpu_ns, w.cpu_ns);
    sum += w.cpu_ns - before;
  }
  return sum;
}

std::uint64_t rss_total(const e2e::LiveSample& s) {
  std::uint64_t sum = (s.app ? s.app->rss_bytes : 0) + (s.extension ? s.extension->rss_bytes : 0);
  for (const auto& w : s.web) sum += w.rss_bytes;
  return sum;
}

struct Window {
  double seconds = 0, consumer_fps = 0, renderer_fps = 0, p50 = 0, p99 = 0, cpu_app = 0,
         cpu_web = 0, cpu_ext = 0;
};

Window measure(const e2e::LiveSample& a, const e2e::LiveSample& b, bool viewer) {
  Window w;
  w.seconds = std::chrono::duration<double>(b.at - a.at).count();
  w.consumer_fps = static_cast<double>(b.viewer.frames - a.viewer.frames) / w.seconds;
  w.renderer_fps =
      viewer ? static_cast<double>(b.viewer.renderer_frames - a.viewer.renderer_frames) / w.seconds
             : static_cast<double>(b.ingest_accepted - a.ingest_accepted) / w.seconds;
  std::vector<double> lat(
      b.viewer.latency_ms.begin() + static_cast<std::ptrdiff_t>(a.viewer.latency_ms.size()),
      b.viewer.latency_ms.end());
  w.p50 = e2e::percentile(lat, 0.5);
  w.p99 = e2e::percentile(lat, 0.99);
  if (a.app && b.app) w.cpu_app = cores(b.app->cpu_ns - a.app->cpu_ns, w.seconds);
  w.cpu_web = cores(web_cpu_between(a, b), w.seconds);
  if (a.extension && b.extension)
    w.cpu_ext = cores(b.extension->cpu_ns - a.extension->cpu_ns, w.seconds);
  return w;
}

void run_case(benchmark::State& state, bool viewer) {
  e2e::LiveOptions o;
  o.width = state.range(0) == 1080 ? 1920 : 1280;
  o.height = state.range(0) == 1080 ? 1080 : 720;
  o.viewer = viewer;
  const int seconds = seconds_setting("BC_E2E_SECONDS", 60);
  for (auto _ : state) {
    e2e::LiveRun run(o);
    if (auto e = run.start(); !e.empty()) return state.SkipWithError(e.c_str());
    if (!run.wait_live(300s)) {
      std::fprintf(stderr, "%s", run.output_tail().c_str());
      return state.SkipWithError("not live within 300 s");
    }
    std::this_thread::sleep_for(10s);  // the renderer's first frames and the pools settle
    const e2e::LiveSample a = run.sample();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));  // the measuring window itself
    const e2e::LiveSample b = run.sample();
    const Window w = measure(a, b, viewer);
    state.SetIterationTime(w.seconds);
    state.counters["consumer_fps"] = w.consumer_fps;
    state.counters["renderer_fps"] = w.renderer_fps;
    state.counters["latency_p50_ms"] = w.p50;
    state.counters["latency_p99_ms"] = w.p99;
    state.counters["cpu_app"] = w.cpu_app;
    state.counters["cpu_web"] = w.cpu_web;
    state.counters["cpu_ext"] = w.cpu_ext;
  }
}

void BM_WholePath(benchmark::State& state) { run_case(state, true); }
void BM_RendererAlone(benchmark::State& state) { run_case(state, false); }
BENCHMARK(BM_WholePath)
    ->Arg(720)
    ->Arg(1080)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_RendererAlone)
    ->Arg(720)
    ->Arg(1080)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

void print_sample(const e2e::LiveSample& first, const e2e::LiveSample& s, const Window& w) {
  const double t = std::chrono::duration<double>(s.at - first.at).count();
  std::printf(
      "t=%5.0fs rss_app=%.1fMiB rss_web=%.1fMiB rss_ext=%.1fMiB rss_total=%.1fMiB fds_app=%d "
      "fds_ext=%d "
      "threads_app=%d consumer_fps=%.2f renderer_fps=%.3f latency_p50_ms=%.0f stalls=%llu "
      "placeholders=%llu\n",
      t, s.app ? static_cast<double>(s.app->rss_bytes) / 1048576 : 0.0,
      static_cast<double>(rss_total(s) - (s.app ? s.app->rss_bytes : 0) -
                          (s.extension ? s.extension->rss_bytes : 0)) /
          1048576,
      s.extension ? static_cast<double>(s.extension->rss_bytes) / 1048576 : 0.0,
      static_cast<double>(rss_total(s)) / 1048576, s.app ? s.app->descriptors : -1,
      s.extension ? s.extension->descriptors : -1, s.app ? s.app->threads : 0, w.consumer_fps,
      w.renderer_fps, w.p50, static_cast<unsigned long long>(s.stall_events),
      static_cast<unsigned long long>(s.viewer.placeholders));
  std::fflush(stdout);
}

int soak(int seconds) {
  e2e::LiveOptions o;
  o.director = true;
  o.preview = true;
  // The control UI hands stored preferences to the pages at its start, the renderer included.
  if (const char* perf = std::getenv("BC_E2E_PERF")) o.perf = perf;
  e2e::LiveRun run(o);
  if (auto e = run.start(); !e.empty()) {
    std::fprintf(stderr, "soak: %s\n", e.c_str());
    return 2;
  }
  if (!run.wait_live(300s)) {
    std::fprintf(stderr, "soak: not live within 300 s\n%s", run.output_tail().c_str());
    return 2;
  }
  // A minute to settle (page caches, pools, the preview), then the baseline.
  std::this_thread::sleep_for(60s);
  const e2e::LiveSample first = run.sample();
  e2e::LiveSample prev = first, last = first;
  double worst_fps = 1e9;
  const auto end = first.at + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_until(std::min(end, prev.at + 30s));  // the sampling period
    last = run.sample();
    const Window w = measure(prev, last, true);
    worst_fps = std::min(worst_fps, w.consumer_fps);
    print_sample(first, last, w);
    prev = last;
  }
  const Window all = measure(first, last, true);
  const double rss_growth =
      100.0 * (static_cast<double>(rss_total(last)) - static_cast<double>(rss_total(first))) /
      static_cast<double>(rss_total(first));
  const double app_growth = first.app && last.app
                                ? 100.0 *
                                      (static_cast<double>(last.app->rss_bytes) -
                                       static_cast<double>(first.app->rss_bytes)) /
                                      static_cast<double>(first.app->rss_bytes)
                                : 0;
  const int fd_growth = first.app && last.app ? last.app->descriptors - first.app->descriptors : 0;
  const int ext_fd_growth = first.extension && last.extension
                                ? last.extension->descriptors - first.extension->descriptors
                                : 0;
  const auto stalls = last.stall_events - first.stall_events;
  std::printf(
      "soak summary: %.0f s; rss growth total %.2f %% (app %.2f %%); descriptor growth app %d, "
      "extension %d; "
      "stall fallbacks %llu; delivered %.2f fps (worst 30 s window %.2f); distinct renderer frames "
      "%.3f/s; "
      "latency p50 %.0f ms p99 %.0f ms; cpu app %.2f web %.2f ext %.2f cores\n",
      all.seconds, rss_growth, app_growth, fd_growth, ext_fd_growth,
      static_cast<unsigned long long>(stalls), all.consumer_fps, worst_fps, all.renderer_fps,
      all.p50, all.p99, all.cpu_app, all.cpu_web, all.cpu_ext);
  const bool ok =
      rss_growth < 5.0 && fd_growth <= 0 && ext_fd_growth <= 0 && stalls == 0 && worst_fps >= 29.0;
  std::printf("soak %s\n", ok ? "passed" : "FAILED");
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--soak=", 7) == 0) return soak(std::atoi(argv[i] + 7));
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
