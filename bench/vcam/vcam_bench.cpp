// Frames from a render thread to a video client: a thread paced like a camera's render thread
// pushes BGRA frames through MacBackend and the kit's client into the real extension executable,
// and a client reads the device's output stream over the media service. Each frame carries the
// host-clock time of its render in its first 8 bytes. Peer in the same run: memcpy of one frame.
//
// Counters: the configured and the achieved rate of distinct frames at the client, frames lost
// (rendered but never seen), push drops, the latency from render to the client's receipt (median
// and 99th percentile, ms), frames whose buffer was written again while the client held it, and CPU
// as a share of one core for this process (render thread, push, client) and for the extension.

#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "bench_support/frame_copy.h"
#include "bench_support/process_cpu.h"
#include "base/testing/temp_dir.h"
#include "dispatch/clock.h"
#include "extension_process.h"
#include "mac/backend.h"
#include "mediaio/consumer.h"
#include "mediaio/service.h"

namespace {

using namespace std::chrono_literals;
namespace mediaio = brindlecast_platform::mediaio;
namespace dispatch = brindlecast_platform::dispatch;

// CPU time (user + system) of the process of `stat_path`, in nanoseconds; 0 when unreadable.
std::uint64_t cpu_ns(const std::string& stat_path) {
  return brindlecast_bench::cpu_ns_of(stat_path).value_or(0);
}

brindlecast_base::testing::TempDir& service_dir() {
  static auto* d = [] {
    auto* t = new brindlecast_base::testing::TempDir;
    chmod(t->path().c_str(), 0700);
    setenv(mediaio::kServiceDirVariable, t->path().c_str(), 1);
    return t;
  }();
  return *d;
}

void BM_RenderToClient(benchmark::State& state) {
  const auto w = static_cast<std::uint32_t>(state.range(0));
  const auto h = static_cast<std::uint32_t>(state.range(1));
  const auto fps = static_cast<std::uint32_t>(state.range(2));
  const std::string dir = service_dir().path().string();
  brindlecast_extension::testing::Process ext({BC_EXTENSION_EXE}, dir);
  auto host = std::make_shared<mediaio::ServiceClient>(mediaio::ServiceSettings{dir});
  const std::string id = "bench";
  const std::string uid = brindlecast_lib::mac::device_uid(id);
  brindlecast_lib::mac::MacBackend backend;
  const std::uint64_t wait_until = dispatch::deadline_after(10s);
  while (!mediaio::find_device(*host, "8068CC6B-4E07-4652-B209-09CA6B99AAE5").ok() &&
         dispatch::now_ns() < wait_until) {
    std::this_thread::sleep_for(5ms);
  }
  if (!backend.create_camera({id, "Bench", w, h, fps}).ok() || !backend.start_camera(id).ok()) {
    state.SkipWithError("camera did not start");
    return;
  }
  auto consumer = mediaio::Consumer::open(host, uid, 8);
  if (!consumer.ok()) {
    state.SkipWithError("no client stream");
    return;
  }

  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(w) * h * 4, 0x40);
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    std::uint64_t rendered = 0, drops = 0;
    const std::uint64_t duration_ns = 3'000'000'000ull;
    const std::uint64_t cpu_self0 = cpu_ns("/proc/self/stat"),
                        cpu_ext0 = cpu_ns("/proc/" + std::to_string(ext.pid()) + "/stat");
    const std::uint64_t t0 = dispatch::now_ns();
    std::thread render([&] {
      const std::uint64_t period = 1'000'000'000ull / fps;
      for (std::uint64_t n = 1; !stop.load(); ++n) {
        const std::uint64_t due = t0 + n * period;
        while (dispatch::now_ns() < due)
          std::this_thread::sleep_for(std::chrono::nanoseconds(due - dispatch::now_ns()));
        const std::uint64_t now = dispatch::now_ns();
        std::memcpy(pixels.data(), &now, sizeof now);
        brindlecast_core::backend::OutputFrame frame{pixels, now - t0, w, h, w * 4};
        (void)backend.push_frame(id, frame);
        ++rendered;
      }
    });
    std::vector<double> latency_ms;
    std::uint64_t last_stamp = 0, distinct = 0, rewritten = 0;
    while (dispatch::now_ns() - t0 < duration_ns) {
      auto f = consumer.value()->next(dispatch::deadline_after(100ms));
      const std::uint64_t got = dispatch::now_ns();
      if (!f || !f->image) continue;
      std::uint64_t stamp = 0;
      std::memcpy(&stamp, f->image->data(), sizeof stamp);
      if (stamp <= t0 || stamp == last_stamp)
        continue;  // a resend of the kept frame, or an older run's
      // Rendered after it was received: the buffer was written again while this client held it.
      if (stamp > got) {
        ++rewritten;
        continue;
      }
      last_stamp = stamp;
      ++distinct;
      latency_ms.push_back(static_cast<double>(got - stamp) / 1e6);
    }
    stop.store(true);
    render.join();
    const double seconds = static_cast<double>(dispatch::now_ns() - t0) / 1e9;
    const auto st = backend.status(id);
    drops = st.ok() ? st.value().frames_dropped : 0;
    std::sort(latency_ms.begin(), latency_ms.end());
    auto pct = [&](double p) {
      return latency_ms.empty()
                 ? 0.0
                 : latency_ms[std::min(latency_ms.size() - 1,
                                       static_cast<std::size_t>(p * latency_ms.size()))];
    };
    state.counters["fps_configured"] = fps;
    state.counters["fps_achieved"] = static_cast<double>(distinct) / seconds;
    state.counters["frames_lost"] =
        static_cast<double>(rendered > distinct ? rendered - distinct : 0);
    state.counters["push_drops"] = static_cast<double>(drops);
    state.counters["rewritten_while_held"] = static_cast<double>(rewritten);
    state.counters["latency_median_ms"] = pct(0.5);
    state.counters["latency_p99_ms"] = pct(0.99);
    state.counters["app_cpu_pct"] =
        100.0 * static_cast<double>(cpu_ns("/proc/self/stat") - cpu_self0) / 1e9 / seconds;
    state.counters["extension_cpu_pct"] =
        100.0 *
        static_cast<double>(cpu_ns("/proc/" + std::to_string(ext.pid()) + "/stat") - cpu_ext0) /
        1e9 / seconds;
    state.SetBytesProcessed(static_cast<std::int64_t>(distinct) * w * h * 4);
  }
  consumer.value().reset();
  (void)backend.stop_camera(id);
  (void)backend.remove_camera(id);
  ext.signal(SIGTERM);
  ext.wait();
}

BENCHMARK(BM_RenderToClient)
    ->Args({1280, 720, 30})
    ->Args({1280, 720, 60})
    ->Args({1920, 1080, 30})
    ->Args({1920, 1080, 60})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Peer in the same run: one memcpy of a 1280x720 and 1920x1080 BGRA frame into a reused buffer, the
// cost of the copy the kit's client makes of each pushed frame into a pooled buffer, in frames/s
// and bytes/s.
void BM_MemcpyOfOneFrame(benchmark::State& state) { brindlecast_bench::memcpy_of_one_frame(state); }
BENCHMARK(BM_MemcpyOfOneFrame)
    ->Args({1280, 720})
    ->Args({1920, 1080})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
