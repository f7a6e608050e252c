// Frame push through the media-device service: a client copies 1920x1080 BGRA frames into pooled
// buffers and enqueues them into a device's sink stream as fast as buffers and queue slots allow;
// the provider keeps each buffer and sends it again, unchanged, on the device's source stream to
// one consumer reading on its own thread. Reports frames/s pushed and received, bytes/s, the
// median and 99th-percentile latency from enqueue to the consumer's receipt, and whether the
// consumer received the client's own shared-memory block (no copy in the provider); the peer in
// the same run is memcpy of the same rows.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "child.h"
#include "dispatch/clock.h"
#include "echo_provider.h"
#include "mediaio/consumer.h"
#include "mediaio/service.h"

namespace {

using namespace brindlecast_platform;
using namespace brindlecast_platform::mediaio;
using namespace std::chrono_literals;

constexpr std::int32_t kW = 1920, kH = 1080;
constexpr const char* kUid = "8068CC6B-4E07-4652-B209-09CA6B99AAE5";

void push_frames(benchmark::State& state, const std::shared_ptr<Host>& client,
                 const std::shared_ptr<Host>& viewer) {
  auto dev = find_device(*client, kUid);
  if (!dev.ok()) {
    state.SkipWithError("device not found");
    return;
  }
  auto sink = client->sink_queue(dev.value().sink_stream);
  auto consumer = Consumer::open(viewer, kUid, 8);
  auto pool = PixelBufferPool::create(kW, kH, 8);
  if (!sink.ok() || !consumer.ok() || !pool ||
      !client->start_stream(dev.value().id, dev.value().sink_stream).ok()) {
    state.SkipWithError("setup failed");
    return;
  }
  std::vector<std::uint8_t> frame(static_cast<std::size_t>(kW) * kH * 4);
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(i * 7);

  // The consumer runs on its own thread, as a video client does: it takes each frame as soon as
  // the service hands it over and lets go of it at once, so its buffer goes back to the pool.
  // Latency is from the moment of the enqueue (stamped into the sample) to the receipt.
  std::uint64_t client_block = 0;  // the pool's one shared block
  if (auto first = pool->take()) client_block = first->surface()->geometry().pool_id;
  std::atomic<bool> producing{true};
  std::atomic<std::uint64_t> received{0};
  std::atomic<bool> same_block{true};
  std::vector<std::uint64_t> latencies;
  latencies.reserve(100000);
  std::thread reader([&] {
    while (producing.load(std::memory_order_acquire)) {
      auto got = consumer.value()->next(dispatch::deadline_after(50ms));
      if (!got) continue;
      const std::uint64_t now = dispatch::now_ns();
      latencies.push_back(now - got->timing.pts_ns);
      if (got->image->surface()->geometry().pool_id != client_block) same_block = false;
      received.fetch_add(1, std::memory_order_relaxed);
    }
  });

  std::uint64_t sent = 0;
  for (auto _ : state) {
    std::shared_ptr<PixelBuffer> b;
    while (!(b = pool->take())) std::this_thread::yield();  // buffers come back from the reader
    // The client's copy into the pooled buffer, as the kit does for every pushed frame.
    for (std::int32_t row = 0; row < kH; ++row) {
      std::memcpy(b->mutable_data() + static_cast<std::size_t>(row) * b->bytes_per_row(),
                  frame.data() + static_cast<std::size_t>(row) * kW * 4,
                  static_cast<std::size_t>(kW) * 4);
    }
    auto sample = make_sample(std::move(b), Duration{1, 30}, 0).value();
    for (;;) {
      sample.timing.pts_ns = dispatch::now_ns();
      if (sink.value()->enqueue(sample) != MediaError::queue_full) break;
      std::this_thread::yield();
    }
    ++sent;
  }
  // Frames still in flight arrive (or count as lost) before the reader stops.
  const std::uint64_t drain_until = dispatch::deadline_after(2s);
  while (received.load() < sent && dispatch::now_ns() < drain_until) std::this_thread::yield();
  producing.store(false, std::memory_order_release);
  reader.join();
  (void)client->stop_stream(dev.value().id, dev.value().sink_stream);

  std::sort(latencies.begin(), latencies.end());
  auto at = [&](double q) {
    return latencies.empty()
               ? 0.0
               : static_cast<double>(
                     latencies[static_cast<std::size_t>(q * (latencies.size() - 1))]) /
                     1e6;
  };
  state.counters["frames_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["received_per_s"] =
      benchmark::Counter(static_cast<double>(received.load()), benchmark::Counter::kIsRate);
  state.counters["median_latency_ms"] = at(0.5);
  state.counters["p99_latency_ms"] = at(0.99);
  state.counters["provider_copies"] = same_block ? 0 : 1;
  state.counters["lost"] = static_cast<double>(sent - std::min(sent, received.load()));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kW) * kH * 4);
}

// Peer in the same run: the client's copy alone (the same rows into one reused buffer with the
// pool's row alignment), the floor of a push.
void BM_MemcpyOfTheSameRows(benchmark::State& state) {
  const std::size_t row = static_cast<std::size_t>(kW) * 4;
  const std::size_t stride = aligned_bytes_per_row(kW);
  std::vector<std::uint8_t> frame(row * kH, 7);
  std::vector<std::uint8_t> dst(stride * kH);
  for (auto _ : state) {
    for (std::int32_t y = 0; y < kH; ++y)
      std::memcpy(dst.data() + y * stride, frame.data() + y * row, row);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.counters["frames_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kW) * kH * 4);
}
BENCHMARK(BM_MemcpyOfTheSameRows)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

// Provider in its own process, client and consumer on separate connections of this one.
void BM_PushThroughServiceToConsumer(benchmark::State& state) {
  char tmpl[] = "/tmp/bc-mediaio-bench-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  {
    mediaio::testing::Child provider(
        {MEDIAIO_PROVIDER_HELPER, dir, kUid, "BrindleCast Camera", "1920", "1080"});
    if (provider.read_line() != "ready") {
      state.SkipWithError("provider did not start");
    } else {
      auto client = std::make_shared<ServiceClient>(ServiceSettings{dir});
      auto viewer = std::make_shared<ServiceClient>(ServiceSettings{dir});
      push_frames(state, client, viewer);
    }
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_PushThroughServiceToConsumer)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3.0)
    ->UseRealTime();

// The same path through the in-process host (no sockets), for comparison.
void BM_PushThroughLocalHostToConsumer(benchmark::State& state) {
  LocalHost host(ProviderInfo{"BrindleCast", "BrindleCast"});
  auto provider =
      mediaio::testing::EchoProvider::publish(host, kUid, "BrindleCast Camera", kW, kH, 30);
  push_frames(state, host.connect(), host.connect());
}
BENCHMARK(BM_PushThroughLocalHostToConsumer)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3.0)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
