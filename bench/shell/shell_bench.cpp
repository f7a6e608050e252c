// Throughput of the shell's command transport between a WebKitGTK page and the backend: raw
// bodies up (rendered frames), byte replies down (presenter packets), the small JSON round trip
// (through the plain request path and through the user message the page script now sends),
// a frame up plus a packet down in flight together (at 30 per second, and as fast as they go),
// through plain requests and through the shared ring, and memcpy of the same bytes. The page
// measures each round with its own clock and reports it; Google Benchmark takes the page's time as
// the iteration time. Needs an X display (Xvfb is fine).

#include <benchmark/benchmark.h>
#include <brotli/encode.h>
#include <gtk/gtk.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "shell/app.h"

namespace sh = brindlecast_platform::shell;
using nlohmann::json;

namespace {

const char* kPage =
    R"HTML(<!doctype html><html><body><script src="/bench.js"></script></body></html>)HTML";

const char* kScript = R"JS(
const S = window.__BRINDLECAST__;
const buffers = new Map();
// path 'plain': a plain Uint8Array and plain byte replies; 'shared': a buffer from allocBody and
// replies through the page's reply slots
async function buffer(size, path) {
  const key = path + size;
  if (!buffers.has(key)) {
    const b = path === 'shared' ? await S.core.allocBody(size) : new Uint8Array(size);
    for (let i = 0; i < size; i += 4096) b[i] = i & 255;
    buffers.set(key, b);
  }
  return buffers.get(key);
}
// Commands get reply slots in the order of their first large reply, four in all: the shared
// commands take theirs first, two fillers the rest, so the '_plain' commands get plain replies.
const warm = (async () => {
  await S.core.sharedReady();
  for (const cmd of ['source', 'packet', 'fill1', 'fill2']) await S.core.invoke(cmd, {size: 100000});
})();
const down = (path) => (path === 'shared' ? '' : '_plain');
async function rawUp(size, count, path) {
  const body = await buffer(size, path);
  const t0 = performance.now();
  for (let i = 0; i < count; i++) await S.core.invoke('sink', body);
  return {ms: performance.now() - t0};
}
async function bytesDown(size, count, path) {
  const t0 = performance.now();
  let total = 0;
  for (let i = 0; i < count; i++) total += (await S.core.invoke('source' + down(path), {size})).byteLength;
  return {ms: performance.now() - t0, total};
}
// A frame up and a packet down as fast as each goes, both in flight together.
async function concurrent(seconds, frameSize, path) {
  const frame = await buffer(frameSize, path);
  const end = performance.now() + seconds * 1000;
  const t0 = performance.now();
  let frames = 0, packets = 0;
  const up = (async () => { while (performance.now() < end) { await S.core.invoke('sink', frame); frames++; } })();
  const dn = (async () => { while (performance.now() < end) { if ((await S.core.invoke('packet' + down(path))).byteLength > 0) packets++; } })();
  await Promise.all([up, dn]);
  return {ms: performance.now() - t0, frames, packets};
}
// The plain request path as the page script took it for every JSON invoke before the message
// path: a POST to the command scheme, its text read and parsed.
async function plainInvoke(cmd, args) {
  const res = await fetch('ipc://localhost/' + cmd, {method: 'POST', body: JSON.stringify(args), headers: {'Content-Type': 'application/json'}, cache: 'no-store'});
  const text = await res.text();
  return text === '' ? null : JSON.parse(text);
}
async function ping(count, path) {
  const rtts = [];
  const t0 = performance.now();
  const send = path === 'plain' ? plainInvoke : S.core.invoke;
  for (let i = 0; i < count; i++) { const a = performance.now(); await send('ping', {n: i}); rtts.push(performance.now() - a); }
  const ms = performance.now() - t0;
  rtts.sort((x, y) => x - y);
  // the page clock has a coarse resolution: a reading below 1 ms means the round trip took less
  return {ms, median: rtts[rtts.length >> 1], under1ms: rtts.filter((x) => x < 1).length / rtts.length};
}
// One rendered frame up and one presenter packet down per tick, each skipped while its
// predecessor is in flight, as the studio renderer does.
function both(seconds, frameSize) {
  return new Promise((resolve) => {
    const frame = new Uint8Array(frameSize);
    let framesSent = 0, packets = 0, skippedFrames = 0, skippedPackets = 0, sending = false, pulling = false;
    let t0 = null;
    const stop = S.event.listen('tick', () => {
      const now = performance.now();
      if (t0 === null) t0 = now;
      if (now - t0 >= seconds * 1000) {
        stop.then((f) => f());
        resolve({ms: now - t0, framesSent, packets, skippedFrames, skippedPackets});
        return;
      }
      if (sending) skippedFrames++;
      else { sending = true; S.core.invoke('sink', frame).then(() => { framesSent++; sending = false; }); }
      if (pulling) skippedPackets++;
      else { pulling = true; S.core.invoke('packet').then((b) => { if (b.byteLength > 0) packets++; pulling = false; }); }
    });
  });
}
S.event.listen('run', async (e) => {
  const p = e.payload;
  await warm;
  let r;
  if (p.kind === 'up') r = await rawUp(p.size, p.count, p.path);
  else if (p.kind === 'down') r = await bytesDown(p.size, p.count, p.path);
  else if (p.kind === 'ping') r = await ping(p.count, p.path);
  else if (p.kind === 'concurrent') r = await concurrent(p.seconds, p.size, p.path);
  else r = await both(p.seconds, p.size);
  await S.core.invoke('result', r);
});
S.core.invoke('ready');
)JS";

// A RendererFrame is 48 bytes of header and RGBA pixels; a PresenterPacket 56 bytes of header,
// RGBA colour and a one-byte mask.
constexpr std::int64_t kFrame720 = 48 + 1280 * 720 * 4;
constexpr std::int64_t kFrame1080 = 48 + 1920 * 1080 * 4;
constexpr std::int64_t kPacket720 = 56 + 1280 * 720 * 5;
constexpr std::int64_t kPacket1080 = 56 + 1920 * 1080 * 5;

sh::App g_app;
// arrival times of the small JSON round trips, read with the steady clock
std::vector<std::chrono::steady_clock::time_point> g_pings;
std::atomic<bool> g_ticking{false};
json g_result;
bool g_have_result = false;
bool g_ready = false;
std::vector<std::uint8_t> g_packet;

std::vector<std::uint8_t> brotli(const std::string& text) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  std::size_t size = out.size();
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                        reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data());
  out.resize(size);
  return out;
}

void pump_until(const bool& flag) {
  while (!flag) g_main_context_iteration(nullptr, TRUE);
}

json run_round(json args) {
  g_have_result = false;
  g_app.emit_to("renderer", "run", args.dump());
  pump_until(g_have_result);
  return g_result;
}

const char* path_name(std::int64_t shared) { return shared ? "shared" : "plain"; }

// Per-frame cost of one body up, the page waiting for each answer; args: bytes, shared path.
void BM_RawInvokeUp(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const int count = 10;
  for (auto _ : state) {
    auto r = run_round(
        {{"kind", "up"}, {"size", size}, {"count", count}, {"path", path_name(state.range(1))}});
    state.SetIterationTime(r["ms"].get<double>() / 1000.0);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * count * size));
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_RawInvokeUp)
    ->ArgsProduct({{kFrame720, kFrame1080}, {0, 1}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Per-packet cost of one byte reply down; args: bytes, shared path.
void BM_BytesReplyDown(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const int count = 10;
  for (auto _ : state) {
    auto r = run_round(
        {{"kind", "down"}, {"size", size}, {"count", count}, {"path", path_name(state.range(1))}});
    if (r["total"].get<std::size_t>() != size * count) state.SkipWithError("short byte replies");
    state.SetIterationTime(r["ms"].get<double>() / 1000.0);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * count * size));
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_BytesReplyDown)
    ->ArgsProduct({{kPacket720, kPacket1080}, {0, 1}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The same bytes copied once inside one process, the floor a transport is measured against.
void BM_Memcpy(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  std::vector<std::uint8_t> from(size, 5), to(size, 0);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), size);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_Memcpy)
    ->Arg(kFrame720)
    ->Arg(kFrame1080)
    ->Arg(kPacket720)
    ->Arg(kPacket1080)
    ->Unit(benchmark::kMillisecond);

// A frame up (1280x720 or 1920x1080) and a 1280x720 presenter packet down, each as fast as it
// goes, both in flight together for 3 s; args: frame bytes, shared path.
void BM_FrameUpAndPacketDownConcurrently(benchmark::State& state) {
  const auto frame = static_cast<std::size_t>(state.range(0));
  g_packet.assign(kPacket720, 7);
  double fps = 0, pps = 0;
  for (auto _ : state) {
    auto r = run_round({{"kind", "concurrent"},
                        {"seconds", 3},
                        {"size", frame},
                        {"path", path_name(state.range(1))}});
    double seconds = r["ms"].get<double>() / 1000.0;
    state.SetIterationTime(seconds);
    fps = r["frames"].get<double>() / seconds;
    pps = r["packets"].get<double>() / seconds;
  }
  state.counters["frames_up_per_s"] = fps;
  state.counters["packets_down_per_s"] = pps;
}
BENCHMARK(BM_FrameUpAndPacketDownConcurrently)
    ->ArgsProduct({{kFrame720, kFrame1080}, {0, 1}})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// Sequential small JSON invokes, each sent when the previous answer arrived; arg: 0 the plain
// request path, 1 the invoke the pages use (a user message through the shell's extension).
void BM_SmallJsonRoundTrip(benchmark::State& state) {
  const int count = 500;
  double median = 0, under = 0, mean = 0, backend_median_us = 0;
  for (auto _ : state) {
    g_pings.clear();
    g_pings.reserve(count);
    auto r = run_round(
        {{"kind", "ping"}, {"count", count}, {"path", state.range(0) ? "message" : "plain"}});
    // the page sends each ping when the previous answer arrives: the gap between arrivals is
    // one round trip
    std::vector<double> gaps;
    for (std::size_t i = 1; i < g_pings.size(); ++i)
      gaps.push_back(
          std::chrono::duration<double, std::micro>(g_pings[i] - g_pings[i - 1]).count());
    std::sort(gaps.begin(), gaps.end());
    backend_median_us = gaps.empty() ? 0 : gaps[gaps.size() / 2];
    state.SetIterationTime(r["ms"].get<double>() / 1000.0);
    median = r["median"].get<double>();
    under = r["under1ms"].get<double>();
    mean = r["ms"].get<double>() / count;
  }
  state.SetItemsProcessed(state.iterations() * count);
  state.counters["mean_us"] = mean * 1000.0;
  state.counters["median_ms_reading"] = median;  // in whole page-clock steps
  state.counters["share_under_1ms"] = under;
  state.counters["median_us"] = backend_median_us;  // steady clock, microseconds
}
BENCHMARK(BM_SmallJsonRoundTrip)
    ->ArgName("message")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// 1280x720 RendererFrame up (48 + w*h*4) and a 1280x720 PresenterPacket down (56 + colour + mask)
// on every 33 ms tick for 3 s.
void BM_FrameUpAndPacketDownAt30PerSecond(benchmark::State& state) {
  const std::size_t frame = 48 + 1280 * 720 * 4;
  g_packet.assign(56 + 1280 * 720 * 4 + 1280 * 720, 7);
  double fps = 0, pps = 0, skipped_f = 0, skipped_p = 0, bytes = 0;
  for (auto _ : state) {
    g_ticking = true;
    std::thread ticker([] {
      auto next = std::chrono::steady_clock::now();
      while (g_ticking) {
        g_app.emit_to("renderer", "tick", "null");
        next += std::chrono::microseconds(33'333);
        std::this_thread::sleep_until(next);
      }
    });
    auto r = run_round({{"kind", "both"}, {"seconds", 3}, {"size", frame}});
    g_ticking = false;
    ticker.join();
    double seconds = r["ms"].get<double>() / 1000.0;
    state.SetIterationTime(seconds);
    fps = r["framesSent"].get<double>() / seconds;
    pps = r["packets"].get<double>() / seconds;
    skipped_f = r["skippedFrames"].get<double>();
    skipped_p = r["skippedPackets"].get<double>();
    bytes += r["framesSent"].get<double>() * frame + r["packets"].get<double>() * g_packet.size();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));  // over all iterations
  state.counters["frames_up_per_s"] = fps;
  state.counters["packets_down_per_s"] = pps;
  state.counters["skipped_frames"] = skipped_f;
  state.counters["skipped_packets"] = skipped_p;
}
BENCHMARK(BM_FrameUpAndPacketDownAt30PerSecond)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!std::getenv("DISPLAY")) {
    std::fprintf(stderr, "shell_bench needs an X display (run it under Xvfb)\n");
    return 1;
  }
  char tmpl[] = "/tmp/bc-shell-bench-XXXXXX";
  std::filesystem::path dir = mkdtemp(tmpl);
  auto page = brotli(kPage);
  auto script = brotli(kScript);
  sh::AppConfig config;
  config.identifier = "bench.brindlecast.shell";
  config.data_dir = dir;
  config.ipc_windows = {"renderer"};
  config.assets = {{"/renderer.html", page}, {"/bench.js", script}};
  config.policy.csp = "default-src 'self'; connect-src ipc: ipc://localhost";
  sh::AppBuilder builder;
  builder.router([](sh::Request& r) -> bool {
    if (r.name == "sink") return r.reply.null();
    if (r.name == "ping") {
      g_pings.push_back(std::chrono::steady_clock::now());
      return r.reply.json(R"({"ok":true})");
    }
    if (r.name == "source" || r.name == "source_plain" || r.name == "fill1" || r.name == "fill2" ||
        (r.name == "packet" && g_packet.empty())) {
      auto size = json::parse(r.json)["size"].get<std::size_t>();
      return r.reply.bytes(std::vector<std::uint8_t>(size, 3));
    }
    if (r.name == "packet" || r.name == "packet_plain") return r.reply.bytes(g_packet);
    if (r.name == "ready") {
      g_ready = true;
      return r.reply.null();
    }
    if (r.name == "result") {
      g_result = json::parse(r.json);
      g_have_result = true;
      return r.reply.null();
    }
    return false;
  });
  builder.setup([](sh::App& app) -> sh::Result<void> {
    g_app = app;
    sh::WindowOptions w;
    w.label = "renderer";
    w.page = "renderer.html";
    w.width = 640;
    w.height = 360;
    if (auto made = app.create_window(w); !made) return made;
    app.post([app]() mutable {
      pump_until(g_ready);
      benchmark::RunSpecifiedBenchmarks();
      benchmark::Shutdown();
      app.quit(0);
    });
    return sh::ok();
  });
  auto built = builder.build(config);
  if (!built) {
    std::fprintf(stderr, "shell_bench: %s\n", built.error().c_str());
    return 1;
  }
  int code = built.value().run();
  g_app = sh::App();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return code;
}
