// Frame push through the media-device service: a client copies 1920x1080 BGRA frames into pooled
// buffers and enqueues them into a device's sink stream; the provider keeps each buffer and sends
// it again, unchanged, on the device's source stream to one consumer. Reports frames/s, bytes/s,
// the median latency from enqueue to the consumer's receipt, and whether the consumer received
// the client's own shared-memory block (no copy in the provider).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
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
constexpr int kInFlight = 2;

void push_frames(benchmark::State& state, const std::shared_ptr<Host>& client, const std::shared_ptr<Host>& viewer) {
  auto dev = find_device(*client, kUid);
  if (!dev.ok()) {
    state.SkipWithError("device not found");
    return;
  }
  auto sink = client->sink_queue(dev.value.sink_stream);
  auto consumer = Consumer::open(viewer, kUid, 8);
  auto pool = PixelBufferPool::create(kW, kH, 8);
  if (!sink.ok() || !consumer.ok() || !pool || client->start_stream(dev.value.id, dev.value.sink_stream) != Status::ok) {
    state.SkipWithError("setup failed");
    return;
  }
  std::vector<std::uint8_t> frame(static_cast<std::size_t>(kW) * kH * 4);
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(i * 7);
  std::vector<std::uint64_t> latencies;
  latencies.reserve(100000);
  bool same_block = true;
  int in_flight = 0;
  std::uint64_t lost = 0;

  auto receive = [&]() {
    auto got = consumer.value->next(dispatch::deadline_after(2s));
    if (!got) {
      ++lost;
      in_flight = 0;
      return;
    }
    latencies.push_back(dispatch::now_ns() - got->timing.pts_ns);
    --in_flight;
  };

  // Buffers and queue slots come back asynchronously (release and consumed messages); with
  // nothing in flight there is no frame to wait for, only those messages.
  auto wait_for_room = [&] {
    if (in_flight > 0) {
      receive();
    } else {
      std::this_thread::yield();
    }
  };

  for (auto _ : state) {
    std::shared_ptr<PixelBuffer> b;
    while (!(b = pool->take())) wait_for_room();
    const std::uint64_t block = b->surface()->geometry().pool_id;
    // The client's copy into the pooled buffer, as the kit does for every pushed frame.
    for (std::int32_t row = 0; row < kH; ++row) {
      std::memcpy(b->mutable_data() + static_cast<std::size_t>(row) * b->bytes_per_row(),
                  frame.data() + static_cast<std::size_t>(row) * kW * 4, static_cast<std::size_t>(kW) * 4);
    }
    auto sample = make_sample(std::move(b), Duration{1, 30}, dispatch::now_ns()).value;
    while (sink.value->enqueue(sample) == Status::queue_full) wait_for_room();
    ++in_flight;
    while (in_flight >= kInFlight) {
      auto got = consumer.value->next(dispatch::deadline_after(2s));
      if (!got) {
        ++lost;
        in_flight = 0;
        break;
      }
      same_block = same_block && got->image->surface()->geometry().pool_id == block;
      latencies.push_back(dispatch::now_ns() - got->timing.pts_ns);
      --in_flight;
    }
  }
  while (in_flight > 0) receive();
  client->stop_stream(dev.value.id, dev.value.sink_stream);

  std::sort(latencies.begin(), latencies.end());
  const double median_ms = latencies.empty() ? 0.0 : static_cast<double>(latencies[latencies.size() / 2]) / 1e6;
  state.counters["frames_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["median_latency_ms"] = median_ms;
  state.counters["provider_copies"] = same_block ? 0 : 1;
  state.counters["lost"] = static_cast<double>(lost);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kW) * kH * 4);
}

// Provider in its own process, client and consumer on separate connections of this one.
void BM_PushThroughServiceToConsumer(benchmark::State& state) {
  char tmpl[] = "/tmp/bc-mediaio-bench-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  {
    mediaio::testing::Child provider({MEDIAIO_PROVIDER_HELPER, dir, kUid, "BrindleCast Camera", "1920", "1080"});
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
BENCHMARK(BM_PushThroughServiceToConsumer)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

// The same path through the in-process host (no sockets), for comparison.
void BM_PushThroughLocalHostToConsumer(benchmark::State& state) {
  LocalHost host(ProviderInfo{"BrindleCast", "BrindleCast"});
  auto provider = mediaio::testing::EchoProvider::publish(host, kUid, "BrindleCast Camera", kW, kH, 30);
  push_frames(state, host.connect(), host.connect());
}
BENCHMARK(BM_PushThroughLocalHostToConsumer)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
