// A small synchronous command ("snapshot") round trip through the real application: the real
// window shell with the generated configuration and pages, the real setup, router and engine.
// The main window's page measures each round trip with its own clock while, in one case, raw
// 1280x720 "renderer_frame" bodies arrive at 30 per second (each skipped while its predecessor is
// in flight, as the studio renderer does). Needs an X display (Xvfb is fine).

#include <benchmark/benchmark.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "app/shell/shell_context.h"
#include "base/testing/temp_dir.h"
#include "json/json.h"
#include "lib/entry.h"
#include "lib/native_parts.h"

namespace sh = brindlecast_platform::shell;
namespace json = brindlecast_core::json;

namespace {

// Arguments: seconds, frame bytes (0: no frames). Answers the round trips in milliseconds, single
// calls and calls timed in batches of ten (the page clock is coarse), and the frames sent.
const char* kRound = R"JS(
const core = window.__BRINDLECAST__.core;
const frame = frameBytes > 0 ? new Uint8Array(frameBytes) : null;
if (frame) for (let i = 0; i < frame.length; i += 4096) frame[i] = i & 255;
let framesSent = 0, skipped = 0, sending = false, running = true;
const timer = frame ? setInterval(() => {
  if (sending) { skipped++; return; }
  sending = true;
  core.invoke('renderer_frame', frame).catch(() => {}).then(() => { framesSent++; sending = false; });
}, 1000 / 30) : null;
const single = [], batched = [];
const t0 = performance.now();
while (performance.now() - t0 < seconds * 1000) {
  let a = performance.now();
  await core.invoke('snapshot');
  single.push(performance.now() - a);
  a = performance.now();
  for (let i = 0; i < 10; i++) await core.invoke('snapshot');
  batched.push((performance.now() - a) / 10);
  await new Promise((r) => setTimeout(r, 5));
}
const ms = performance.now() - t0;
if (timer) clearInterval(timer);
while (sending) await new Promise((r) => setTimeout(r, 5));
return JSON.stringify({ms, single, batched, framesSent, skipped});
)JS";

sh::App g_shell;

struct Round {
  bool done = false;
  std::string result, error;
};

void on_done(GObject* view, GAsyncResult* res, gpointer data) {
  auto* r = static_cast<Round*>(data);
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), res, &error);
  if (value) {
    char* text = jsc_value_to_string(value);
    r->result = text;
    g_free(text);
    g_object_unref(value);
  } else {
    r->error = error ? error->message : "no result";
    if (error) g_error_free(error);
  }
  r->done = true;
}

// Runs one round in the main window's page; the main loop is pumped meanwhile.
json::Value run_round(double seconds, std::size_t frame_bytes) {
  Round r;
  GVariantDict args;
  g_variant_dict_init(&args, nullptr);
  g_variant_dict_insert(&args, "seconds", "d", seconds);
  g_variant_dict_insert(&args, "frameBytes", "d", static_cast<double>(frame_bytes));
  webkit_web_view_call_async_javascript_function(
      static_cast<WebKitWebView*>(g_shell.web_view("main")), kRound, -1, g_variant_dict_end(&args),
      nullptr, nullptr, nullptr, on_done, &r);
  while (!r.done) g_main_context_iteration(nullptr, TRUE);
  if (!r.error.empty()) {
    std::fprintf(stderr, "bench_app: %s\n", r.error.c_str());
    return json::Value();
  }
  return json::parse(r.result);
}

std::vector<double> numbers(const json::Value& list) {
  std::vector<double> out;
  for (const auto& v : list.items()) out.push_back(v.number());
  std::sort(out.begin(), out.end());
  return out;
}

double quantile(const std::vector<double>& sorted, double q) {
  if (sorted.empty()) return 0;
  std::size_t i =
      std::min(sorted.size() - 1, static_cast<std::size_t>(q * static_cast<double>(sorted.size())));
  return sorted[i];
}

const json::Value& field(const json::Value& v, std::string_view key) {
  for (const auto& m : v.as_object().members)
    if (m.key == key) return m.value;
  static const json::Value none;
  return none;
}

void snapshot_round_trip(benchmark::State& state, std::size_t frame_bytes) {
  std::vector<double> single, batched;
  double frames_per_s = 0, skipped = 0;
  for (auto _ : state) {
    json::Value r = run_round(5.0, frame_bytes);
    if (!r.is_object()) {
      state.SkipWithError("the page round failed");
      return;
    }
    double ms = field(r, "ms").number();
    state.SetIterationTime(ms / 1000.0);
    auto s = numbers(field(r, "single")), b = numbers(field(r, "batched"));
    single.insert(single.end(), s.begin(), s.end());
    batched.insert(batched.end(), b.begin(), b.end());
    frames_per_s = field(r, "framesSent").number() / (ms / 1000.0);
    skipped += field(r, "skipped").number();
  }
  std::sort(single.begin(), single.end());
  std::sort(batched.begin(), batched.end());
  state.counters["median_ms"] = quantile(single, 0.5);
  state.counters["p99_ms"] = quantile(single, 0.99);
  state.counters["batch_median_ms"] = quantile(batched, 0.5);
  state.counters["batch_p99_ms"] = quantile(batched, 0.99);
  state.counters["samples"] = static_cast<double>(single.size());
  state.counters["frames_per_s"] = frames_per_s;
  state.counters["skipped_frames"] = skipped;
}

void BM_SnapshotRoundTrip(benchmark::State& state) { snapshot_round_trip(state, 0); }
BENCHMARK(BM_SnapshotRoundTrip)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

// A RendererFrame of 1280x720: 48-byte header and RGBA pixels.
void BM_SnapshotRoundTripWhileFramesArrive(benchmark::State& state) {
  snapshot_round_trip(state, 48 + 1280 * 720 * 4);
}
BENCHMARK(BM_SnapshotRoundTripWhileFramesArrive)
    ->UseManualTime()
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!std::getenv("DISPLAY")) {
    std::fprintf(stderr, "bench_app needs an X display (run it under Xvfb)\n");
    return 1;
  }
  brindlecast_base::testing::TempDir xdg;
  setenv("XDG_DATA_HOME", xdg.path().c_str(), 1);
  unsetenv("VC_RENDERER");
  auto built = brindlecast_lib::Application::build(brindlecast_lib::shell_context::make_config(),
                                                   brindlecast_lib::logs::LogBuffer(),
                                                   brindlecast_lib::native_parts());
  if (!built) {
    std::fprintf(stderr, "bench_app: %s\n", built.error().c_str());
    return 1;
  }
  auto& app = built.value();
  g_shell = app.shell();
  // Once the main window has loaded its page, the benchmarks run on the main thread.
  std::thread([] {
    auto loaded = std::make_shared<std::atomic<bool>>(false);
    while (!*loaded) {
      g_shell.post([loaded] {
        auto* view = static_cast<WebKitWebView*>(g_shell.web_view("main"));
        const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
        if (view && !webkit_web_view_is_loading(view) && uri &&
            std::string_view(uri).starts_with("brindlecast://"))
          *loaded = true;
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    g_shell.post([] {
      benchmark::RunSpecifiedBenchmarks();
      benchmark::Shutdown();
      g_shell.quit(0);
    });
  }).detach();
  return app.run();
}
