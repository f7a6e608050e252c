// A small synchronous command ("snapshot") round trip through the real application: the real
// window shell with the generated configuration and pages, the real setup, router and engine.
// The main window's page measures each round trip with its own clock while, in one case, raw
// 1280x720 "renderer_frame" bodies arrive at 30 per second (each skipped while its predecessor is
// in flight, as the studio renderer does). Then the two picture pulls of the studio renderer's
// frame loop, "display_frame" (the start-up's test pattern as the display source, 1280x720) and
// "presenter_frame" (a 1280x720 colour + 256x144 mask packet), each asked with `since` 0 so that
// every call answers the whole packet: the page's round trip and the main thread's CPU time per
// call (the command runs there, and the copy into the page's reply). Needs an X display (Xvfb is
// fine).

#include <benchmark/benchmark.h>
#include <gtk/gtk.h>
#include <time.h>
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
#include "lib/app_state.h"
#include "lib/entry.h"
#include "lib/native_parts.h"
#include "presenter/packet.h"
#include "presenter/presenter.h"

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

// Arguments: seconds, command, args (JSON text). Answers the round trips in milliseconds and the
// bytes received.
const char* kPull = R"JS(
const core = window.__BRINDLECAST__.core;
const a = JSON.parse(args);
const single = [];
let bytes = 0;
const t0 = performance.now();
while (performance.now() - t0 < seconds * 1000) {
  const t = performance.now();
  const r = await core.invoke(command, a);
  single.push(performance.now() - t);
  bytes += r.byteLength;
}
return JSON.stringify({ms: performance.now() - t0, single, bytes});
)JS";

// Gives the start-up's test pattern the display role (the start-up thread makes it on a first
// run, so this waits for it).
const char* kDisplayRole = R"JS(
const core = window.__BRINDLECAST__.core;
for (let i = 0; i < 200; i++) {
  try {
    await core.invoke('set_role', {role: 'display', sourceId: 'test-pattern'});
    const p = await core.invoke('display_frame', {since: 0, maxW: 1920});
    if (p.byteLength > 32) return 'ok';
  } catch (e) {}
  await new Promise((r) => setTimeout(r, 50));
}
return 'no display picture';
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

// Runs `script` in the main window's page with `args`; the main loop is pumped meanwhile.
// Answers the script's text, empty on failure.
std::string run_script(const char* script, GVariantDict* args) {
  Round r;
  webkit_web_view_call_async_javascript_function(
      static_cast<WebKitWebView*>(g_shell.web_view("main")), script, -1, g_variant_dict_end(args),
      nullptr, nullptr, nullptr, on_done, &r);
  while (!r.done) g_main_context_iteration(nullptr, TRUE);
  if (!r.error.empty()) {
    std::fprintf(stderr, "bench_app: %s\n", r.error.c_str());
    return {};
  }
  return r.result;
}

// Runs one round in the main window's page.
json::Value run_round(double seconds, std::size_t frame_bytes) {
  GVariantDict args;
  g_variant_dict_init(&args, nullptr);
  g_variant_dict_insert(&args, "seconds", "d", seconds);
  g_variant_dict_insert(&args, "frameBytes", "d", static_cast<double>(frame_bytes));
  std::string text = run_script(kRound, &args);
  return text.empty() ? json::Value() : json::parse(text);
}

double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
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

// Pulls `command` with `args` for 5 s per iteration from the main window's page.
void pull_round_trip(benchmark::State& state, const char* command, const char* args) {
  std::vector<double> single;
  double bytes = 0, cpu_ms = 0, seconds = 0;
  for (auto _ : state) {
    GVariantDict d;
    g_variant_dict_init(&d, nullptr);
    g_variant_dict_insert(&d, "seconds", "d", 5.0);
    g_variant_dict_insert(&d, "command", "s", command);
    g_variant_dict_insert(&d, "args", "s", args);
    const double cpu0 = thread_cpu_ms();
    std::string text = run_script(kPull, &d);
    cpu_ms += thread_cpu_ms() - cpu0;
    if (text.empty()) {
      state.SkipWithError("the page round failed");
      return;
    }
    json::Value r = json::parse(text);
    const double ms = field(r, "ms").number();
    state.SetIterationTime(ms / 1000.0);
    seconds += ms / 1000.0;
    auto s = numbers(field(r, "single"));
    single.insert(single.end(), s.begin(), s.end());
    bytes += field(r, "bytes").number();
  }
  std::sort(single.begin(), single.end());
  const double calls = static_cast<double>(single.size());
  state.counters["median_ms"] = quantile(single, 0.5);
  state.counters["p99_ms"] = quantile(single, 0.99);
  state.counters["calls_per_s"] = seconds > 0 ? calls / seconds : 0;
  state.counters["bytes_per_call"] = calls > 0 ? bytes / calls : 0;
  state.counters["main_cpu_ms_per_call"] = calls > 0 ? cpu_ms / calls : 0;
  state.counters["main_busy_share"] = seconds > 0 ? cpu_ms / 1000.0 / seconds : 0;
}

void BM_DisplayFramePull(benchmark::State& state) {
  GVariantDict d;
  g_variant_dict_init(&d, nullptr);
  if (std::string ok = run_script(kDisplayRole, &d); ok != "ok") {
    state.SkipWithError(("no display source: " + ok).c_str());
    return;
  }
  pull_round_trip(state, "display_frame", R"({"since":0,"maxW":1920})");
}
BENCHMARK(BM_DisplayFramePull)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

// The presenter's newest packet: 1280x720 colour and a 256x144 mask, published here (there is no
// presenter-role source in this run).
void BM_PresenterFramePull(benchmark::State& state) {
  namespace presenter = brindlecast_core::presenter;
  auto app = g_shell.state<brindlecast_lib::App>();
  if (!app) {
    state.SkipWithError("no App");
    return;
  }
  presenter::PresenterPacket h;
  h.colour_width = 1280;
  h.colour_height = 720;
  h.mask_width = 256;
  h.mask_height = 144;
  h.status = presenter::Status::Keyed;
  h.sequence = app->presenter->latest_sequence() + 1;
  auto head = presenter::header(h);
  auto bytes = std::make_shared<std::vector<std::uint8_t>>(head.begin(), head.end());
  bytes->resize(head.size() + 1280 * 720 * 4 + 256 * 144, 0x5a);
  app->presenter->publish(presenter::Packet{bytes, h.sequence, presenter::Status::Keyed});
  pull_round_trip(state, "presenter_frame", R"({"since":0})");
}
BENCHMARK(BM_PresenterFramePull)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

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
