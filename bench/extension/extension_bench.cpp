// Frames through the camera extension: producers enqueue 1920x1080 BGRA frames into a device's
// sink stream as fast as the sink queue takes them; the extension keeps the newest and its
// source timer sends it at 60 frames per second to every consumer of the device. Cases: one
// device with 1, 2 and 4 consumers, four devices with one consumer each, and one 1080p30 stream
// fed at its own rate for the extension's CPU share. Peer in the same run: memcpy of one frame.
//
// Counters: delivered frames/s per device (all its consumers together), sink frames/s taken in
// by the extension, the median and 99th percentile delivery latency (source tick to a consumer's
// receipt), the extension's CPU time as a share of one core, and "copies": delivered frames that
// do not live in their producer's own shared-memory block (a copy made on the way would have to
// live in another block; 0 means the extension passed every frame on by reference).

#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "bench_support/frame_copy.h"
#include "bench_support/process_cpu.h"
#include "base/testing/temp_dir.h"
#include "dispatch/clock.h"
#include "extension_config/camera_config.h"
#include "extension_process.h"
#include "mediaio/consumer.h"
#include "mediaio/service.h"

namespace {

using namespace std::chrono_literals;
namespace mediaio = brindlecast_platform::mediaio;
namespace dispatch = brindlecast_platform::dispatch;
namespace ext = brindlecast_extension;

constexpr std::int32_t kW = 1920, kH = 1080;
const char* const kUids[] = {
    "B0000000-0000-4000-8000-000000000001", "B0000000-0000-4000-8000-000000000002",
    "B0000000-0000-4000-8000-000000000003", "B0000000-0000-4000-8000-000000000004"};
constexpr const char* kUid30 = "B0000000-0000-4000-8000-000000000030";

// CPU time (user + system) of a process, in nanoseconds.
std::uint64_t cpu_ns(pid_t pid) { return brindlecast_bench::cpu_ns_of(pid).value_or(0); }

// The extension, started once, with the benchmark's devices.
struct Extension {
  brindlecast_base::testing::TempDir dir;
  std::unique_ptr<ext::testing::Process> process;
  bool ready = false;

  Extension() {
    process = std::make_unique<ext::testing::Process>(std::vector<std::string>{BC_EXTENSION_EXE},
                                                      dir.path().string());
    mediaio::ServiceClient client(mediaio::ServiceSettings{dir.path().string()});
    const std::uint64_t deadline = dispatch::deadline_after(10s);
    while (!mediaio::find_device(client, ext::baseDeviceUUID().text()).ok()) {
      if (dispatch::now_ns() > deadline) return;
      std::this_thread::sleep_for(10ms);
    }
    std::vector<ext::CameraConfig> cams{ext::baseConfig()};
    for (int i = 0; i < 4; ++i)
      cams.push_back(
          {"bench" + std::to_string(i), "Bench " + std::to_string(i), kUids[i], kW, kH, 60, {}});
    cams.push_back({"bench30", "Bench 30", kUid30, kW, kH, 30, {}});
    auto d = mediaio::find_device(client, ext::baseDeviceUUID().text());
    const mediaio::PropertyAddress control{
        ext::controlProperty.selector, ext::controlProperty.scope, ext::controlProperty.element};
    if (!client.set_property(d.value().id, control, mediaio::PropertyValue(ext::control_text(cams)))
             .ok()) {
      return;
    }
    while (mediaio::list_devices(client).size() != cams.size()) {
      if (dispatch::now_ns() > deadline) return;
      std::this_thread::sleep_for(10ms);
    }
    ready = true;
  }
  ~Extension() {
    process->signal(SIGTERM);
    process->wait();
  }
  std::string folder() const { return dir.path().string(); }
};

Extension& extension() {
  static Extension e;
  return e;
}

// Feeds one device's sink stream from a pool of its own.
struct Producer {
  std::shared_ptr<mediaio::ServiceClient> client;
  mediaio::DeviceEntry device;
  std::shared_ptr<mediaio::SinkQueue> queue;
  std::shared_ptr<mediaio::PixelBufferPool> pool;
  std::uint64_t block = 0;
  std::atomic<std::uint64_t> pushed{0};
  std::atomic<bool> stop{false};
  std::thread thread;

  bool open(const std::string& folder, const std::string& uid) {
    client = std::make_shared<mediaio::ServiceClient>(mediaio::ServiceSettings{folder});
    auto d = mediaio::find_device(*client, uid);
    if (!d.ok()) return false;
    device = d.value();
    auto q = client->sink_queue(device.sink_stream);
    pool = mediaio::PixelBufferPool::create(kW, kH, 12);
    if (!q.ok() || !pool || !client->start_stream(device.id, device.sink_stream).ok()) return false;
    queue = q.value();
    // Every buffer of the pool is filled once; the producer then re-sends them unchanged.
    std::vector<std::shared_ptr<mediaio::PixelBuffer>> all;
    while (auto b = pool->take()) {
      std::memset(b->mutable_data(), static_cast<int>(all.size() * 20), b->data_size());
      block = b->surface()->geometry().pool_id;
      all.push_back(std::move(b));
    }
    return true;
  }

  // Pushes whenever the queue and the pool have room; every `period_ns` when given.
  void run(std::uint64_t period_ns) {
    thread = std::thread([this, period_ns] {
      std::uint64_t next = dispatch::now_ns();
      while (!stop.load()) {
        if (period_ns != 0) {
          next += period_ns;
          std::this_thread::sleep_until(dispatch::to_time_point(next));
        }
        std::shared_ptr<mediaio::PixelBuffer> b;
        while (!stop.load() && (queue->count() >= queue->capacity() || !(b = pool->take()))) {
          std::this_thread::sleep_for(100us);
        }
        if (!b) break;
        auto s = mediaio::make_sample(std::move(b), {1, 60}, dispatch::now_ns());
        if (queue->enqueue(std::move(s.value())).ok()) pushed.fetch_add(1);
      }
    });
  }

  void finish() {
    stop = true;
    if (thread.joinable()) thread.join();
    (void)client->stop_stream(device.id, device.sink_stream);
  }
};

// Reads one device's output stream on a thread of its own.
struct Reader {
  std::shared_ptr<mediaio::ServiceClient> client;
  std::unique_ptr<mediaio::Consumer> consumer;
  std::uint64_t expected_block = 0;
  std::atomic<bool> measuring{false}, stop{false};
  std::mutex m;
  std::vector<std::uint64_t> latencies;
  std::uint64_t copies = 0;
  std::thread thread;

  bool open(const std::string& folder, const std::string& uid, std::uint64_t block) {
    client = std::make_shared<mediaio::ServiceClient>(mediaio::ServiceSettings{folder});
    auto c = mediaio::Consumer::open(client, uid, 8);
    if (!c.ok()) return false;
    consumer = std::move(c).value();
    expected_block = block;
    thread = std::thread([this] {
      while (!stop.load()) {
        auto f = consumer->next(dispatch::deadline_after(100ms));
        if (!f) continue;
        const std::uint64_t latency = dispatch::now_ns() - f->host_time_ns;
        if (!measuring.load()) continue;
        std::lock_guard lk(m);
        latencies.push_back(latency);
        if (f->image->surface()->geometry().pool_id != expected_block) ++copies;
      }
    });
    return true;
  }

  // Waits until the producer's frames come through.
  bool wait_for_live() {
    const std::uint64_t deadline = dispatch::deadline_after(10s);
    while (dispatch::now_ns() < deadline) {
      measuring = true;
      std::this_thread::sleep_for(100ms);
      std::lock_guard lk(m);
      if (!latencies.empty() && copies == 0) {
        latencies.clear();
        return true;
      }
      latencies.clear();
      copies = 0;
    }
    return false;
  }

  void finish() {
    stop = true;
    if (thread.joinable()) thread.join();
  }
};

std::uint64_t percentile(std::vector<std::uint64_t> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// `devices` devices, `consumers` readers each; producers free-running or every `period_ns`.
void run_case(benchmark::State& state, int devices, int consumers, const char* const* uids,
              std::uint64_t period_ns) {
  Extension& e = extension();
  if (!e.ready) {
    state.SkipWithError("the extension did not start");
    return;
  }
  std::vector<std::unique_ptr<Producer>> producers;
  std::vector<std::unique_ptr<Reader>> readers;
  for (int d = 0; d < devices; ++d) {
    auto p = std::make_unique<Producer>();
    if (!p->open(e.folder(), uids[d])) {
      state.SkipWithError("producer setup failed");
      return;
    }
    for (int c = 0; c < consumers; ++c) {
      auto r = std::make_unique<Reader>();
      if (!r->open(e.folder(), uids[d], p->block)) {
        state.SkipWithError("consumer setup failed");
        return;
      }
      readers.push_back(std::move(r));
    }
    p->run(period_ns);
    producers.push_back(std::move(p));
  }
  for (auto& r : readers) {
    if (!r->wait_for_live()) {
      state.SkipWithError("producer frames never came through");
      return;
    }
  }

  for (auto& r : readers) {
    std::lock_guard lk(r->m);
    r->latencies.clear();
  }
  const std::uint64_t cpu_before = cpu_ns(e.process->pid());
  const std::uint64_t t0 = dispatch::now_ns();
  std::uint64_t pushed_before = 0;
  for (auto& p : producers) pushed_before += p->pushed.load();
  for (auto _ : state) {
    std::this_thread::sleep_for(100ms);  // one measuring window; the work runs in the threads
  }
  const double seconds = static_cast<double>(dispatch::now_ns() - t0) / 1e9;
  const double cpu = static_cast<double>(cpu_ns(e.process->pid()) - cpu_before) / 1e9;
  std::uint64_t pushed = 0;
  for (auto& p : producers) pushed += p->pushed.load();
  pushed -= pushed_before;

  std::vector<std::uint64_t> all;
  std::uint64_t copies = 0;
  for (auto& r : readers) {
    r->measuring = false;
    std::lock_guard lk(r->m);
    all.insert(all.end(), r->latencies.begin(), r->latencies.end());
    copies += r->copies;
  }
  for (auto& r : readers) r->finish();
  for (auto& p : producers) p->finish();

  state.counters["delivered_fps_per_device"] = static_cast<double>(all.size()) / seconds / devices;
  state.counters["sink_fps_per_device"] = static_cast<double>(pushed) / seconds / devices;
  state.counters["latency_median_ms"] = static_cast<double>(percentile(all, 0.5)) / 1e6;
  state.counters["latency_p99_ms"] = static_cast<double>(percentile(all, 0.99)) / 1e6;
  state.counters["extension_cpu_pct"] = 100.0 * cpu / seconds;
  state.counters["copies"] = static_cast<double>(copies);
}

void BM_OneDevice(benchmark::State& state) {
  run_case(state, 1, static_cast<int>(state.range(0)), kUids, 0);
}
BENCHMARK(BM_OneDevice)
    ->ArgName("consumers")
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Iterations(30)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_FourDevices(benchmark::State& state) { run_case(state, 4, 1, kUids, 0); }
BENCHMARK(BM_FourDevices)->Iterations(30)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Stream1080p30(benchmark::State& state) {
  const char* const uids[] = {kUid30};
  run_case(state, 1, 1, uids, 1'000'000'000ull / 30);
}
BENCHMARK(BM_Stream1080p30)->Iterations(50)->UseRealTime()->Unit(benchmark::kMillisecond);

// Peer in the same run: one memcpy of a 1920x1080 BGRA frame into a reused buffer, the cost of the
// copy the extension never makes (it passes every frame on by reference; "copies" counts any), in
// frames/s and bytes/s.
void BM_MemcpyOfOneFrame(benchmark::State& state) { brindlecast_bench::memcpy_of_one_frame(state); }
BENCHMARK(BM_MemcpyOfOneFrame)->Args({1920, 1080})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
