// One run of the studio renderer in the real application, for bench/renderer/run.sh: the real
// window shell with the embedded pages, the real setup, engine, ingest and watchdog, the real
// virtual-camera bridge going live into the real camera extension (started here with a private
// media-service folder). Prints one JSON line with the figures. Needs an X display.
//
//   bench_renderer bench  --studio greybox|builtin --path readpixels|bitmap --size 1280x720
//   --frames N
//       The page's own benchmark (URL parameter bench=N): frames back to back, each waiting for
//       its send; the page's report plus the main thread's CPU time per frame.
//   bench_renderer live   --studio greybox|builtin --size 1280x720|1920x1080 --seconds S [--pulls]
//       The live renderer (hidden, off screen, driven by the watchdog's "renderer-tick"): ingest
//       rate, drops and stall fallbacks, the page's per-frame times, the spacing of the ticks as
//       the page receives them, the main thread's busy share and CPU time per frame. --pulls gives
//       the presenter and display roles to two test patterns and has the page pull the display
//       at 30/s and 1280 wide, so presenter_frame, display_frame and renderer_frame all run.
//   bench_renderer transport --seconds S
//       No renderer window: a script in the main window's page sends renderer_frame (1280 x 720
//       packets from a shared body buffer, as the renderer page does), presenter_frame and
//       display_frame (maxW 1280) at 30/s each, each skipped while its predecessor is in flight,
//       with the presenter and display roles as with --pulls. What the shell and the backend hold
//       without the page's drawing; answers the rates, round trips and the main thread's share.
//
// The greybox room: the built-in studio's scene module is left out of the served pages, so the
// page falls back to the greybox as it does whenever a scene module cannot be loaded.

#include <gtk/gtk.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "app/shell/shell_context.h"
#include "base/testing/temp_dir.h"
#include "extension_process.h"
#include "json/json.h"
#include "lib/app_state.h"
#include "lib/entry.h"
#include "lib/logs.h"
#include "lib/native_parts.h"
#include "lib/renderer.h"
#include "mac/backend.h"
#include "mediaio/consumer.h"
#include "mediaio/service.h"
#include "sources/test_pattern.h"

namespace {

namespace sh = brindlecast_platform::shell;
namespace mediaio = brindlecast_platform::mediaio;
namespace core = brindlecast_core;
namespace json = brindlecast_core::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Options {
  std::string mode = "live";
  std::string studio = "greybox";
  std::string path = "readpixels";
  std::uint32_t width = 1280, height = 720;
  std::uint32_t frames = 300;
  std::uint32_t seconds = 30;
  bool pulls = false;
};

bool parse(int argc, char** argv, Options& o) {
  if (argc < 2) return false;
  o.mode = argv[1];
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--studio")
      o.studio = value();
    else if (a == "--path")
      o.path = value();
    else if (a == "--frames")
      o.frames = static_cast<std::uint32_t>(std::stoul(value()));
    else if (a == "--seconds")
      o.seconds = static_cast<std::uint32_t>(std::stoul(value()));
    else if (a == "--pulls")
      o.pulls = true;
    else if (a == "--size") {
      const std::string s = value();
      const auto x = s.find('x');
      if (x == std::string::npos) return false;
      o.width = static_cast<std::uint32_t>(std::stoul(s.substr(0, x)));
      o.height = static_cast<std::uint32_t>(std::stoul(s.substr(x + 1)));
    } else {
      return false;
    }
  }
  return (o.mode == "bench" || o.mode == "live" || o.mode == "transport") &&
         (o.studio == "greybox" || o.studio == "builtin");
}

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// CPU time of the process's main thread (the shell's event loop) in nanoseconds.
std::uint64_t main_thread_cpu_ns() {
  std::ifstream in("/proc/self/task/" + std::to_string(::getpid()) + "/schedstat");
  std::uint64_t ns = 0;
  in >> ns;
  return ns;
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs an async function body in a window's page and waits for its text answer.
std::string run_js(const sh::App& shell, const std::string& label, const std::string& body) {
  struct Call {
    std::promise<std::string> done;
  };
  auto* call = new Call;
  auto answer = call->done.get_future();
  shell.post([shell, label, body, call] {
    auto* view = static_cast<WebKitWebView*>(shell.web_view(label));
    if (!view) {
      call->done.set_value("error: no view");
      delete call;
      return;
    }
    webkit_web_view_call_async_javascript_function(
        view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* v, GAsyncResult* res, gpointer data) {
          auto* c = static_cast<Call*>(data);
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
              WEBKIT_WEB_VIEW(v), res, &error);
          if (value) {
            char* text = jsc_value_to_string(value);
            c->done.set_value(text);
            g_free(text);
            g_object_unref(value);
          } else {
            c->done.set_value(std::string("error: ") + (error ? error->message : "no result"));
            if (error) g_error_free(error);
          }
          delete c;
        },
        call);
  });
  if (answer.wait_for(300s) != std::future_status::ready) return "error: no answer";
  return answer.get();
}

bool page_loaded(const sh::App& shell, const std::string& label) {
  auto loaded = std::make_shared<std::atomic<int>>(-1);
  shell.post([shell, label, loaded] {
    auto* view = static_cast<WebKitWebView*>(shell.web_view(label));
    const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
    *loaded = view && !webkit_web_view_is_loading(view) && uri &&
              std::string_view(uri).starts_with("brindlecast://");
  });
  wait_for([&] { return loaded->load() >= 0; }, 10s);
  return loaded->load() == 1;
}

const json::Value* member(const json::Value& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  for (const auto& m : v.as_object().members)
    if (m.key == key) return &m.value;
  return nullptr;
}

double number(const json::Value& v, std::string_view key) {
  const json::Value* m = member(v, key);
  return m && m->is_number() ? m->number() : 0.0;
}

// Records the arrival time of every "renderer-tick" in the renderer page.
const char* kTickRecorder = R"JS(
window.__benchTicks = [];
await window.__BRINDLECAST__.event.listen('renderer-tick', () => window.__benchTicks.push(performance.now()));
const r = window.__studioRenderer;
return JSON.stringify({studio: r.current ? r.current.def.id : null, fallback: r.current ? r.current.usedFallback : null,
  stats: r.statsLine()});
)JS";

// The tick spacings since the recorder started, and the page's statistics line.
const char* kTickReport = R"JS(
const t = window.__benchTicks;
const gaps = [];
for (let i = 1; i < t.length; i++) gaps.push(t[i] - t[i - 1]);
gaps.sort((a, b) => a - b);
const q = (p) => gaps.length ? gaps[Math.min(gaps.length - 1, Math.floor(p * gaps.length))] : 0;
return JSON.stringify({ticks: t.length, p50: q(0.5), p99: q(0.99), max: gaps.length ? gaps[gaps.length - 1] : 0,
  over40: gaps.filter((g) => g > 40).length, stats: window.__studioRenderer.statsLine()});
)JS";

// Three 30/s loops in the main window's page: frames up, presenter and display packets down.
const char* kTransport = R"JS(
const core = window.__BRINDLECAST__.core;
const w = 1280, h = 720;
const packet = core.allocBody ? core.allocBody(48 + w * h * 4) : new Uint8Array(48 + w * h * 4);
const dv = new DataView(packet.buffer, packet.byteOffset, 48);
dv.setUint32(0, 0x4D524656, true); dv.setUint16(4, 1, true); dv.setUint16(6, 1, true);
dv.setUint32(8, w, true); dv.setUint32(12, h, true);
for (let i = 48; i < packet.length; i += 4) { packet[i] = 90; packet[i + 1] = 120; packet[i + 2] = 150; packet[i + 3] = 255; }
const loops = {renderer_frame: {sent: 0, skipped: 0, rtt: [], bytes: 0},
               presenter_frame: {sent: 0, skipped: 0, rtt: [], bytes: 0},
               display_frame: {sent: 0, skipped: 0, rtt: [], bytes: 0}};
let frame = 0, presenterSince = 0, displaySince = 0;
const call = {
  renderer_frame: () => {
    frame += 1;
    dv.setBigUint64(32, BigInt(frame), true);
    dv.setBigUint64(40, BigInt(Math.round((performance.timeOrigin + performance.now()) * 1000)), true);
    return core.invoke('renderer_frame', packet);
  },
  presenter_frame: () => core.invoke('presenter_frame', {since: presenterSince}).then((r) => {
    if (r && r.byteLength >= 56) presenterSince = Number(new DataView(r).getBigUint64(32, true));
    return r;
  }),
  display_frame: () => core.invoke('display_frame', {since: displaySince, maxW: 1280}).then((r) => {
    if (r && r.byteLength >= 32) displaySince = Number(new DataView(r).getBigUint64(16, true));
    return r;
  }),
};
const pending = {};
const timers = Object.keys(loops).map((name) => setInterval(() => {
  const l = loops[name];
  if (pending[name]) { l.skipped += 1; return; }
  pending[name] = true;
  const t0 = performance.now();
  call[name]().then((r) => { l.bytes += r && r.byteLength ? r.byteLength : 0; }, () => {}).then(() => {
    l.rtt.push(performance.now() - t0); l.sent += 1; pending[name] = false;
  });
}, 1000 / 30));
const t0 = performance.now();
await new Promise((r) => setTimeout(r, seconds * 1000));
timers.forEach(clearInterval);
const ms = performance.now() - t0;
const out = {ms};
for (const [name, l] of Object.entries(loops)) {
  l.rtt.sort((a, b) => a - b);
  out[name] = {per_s: l.sent / (ms / 1000), skipped: l.skipped, rtt_p50: l.rtt[Math.floor(l.rtt.length / 2)] || 0,
               rtt_p99: l.rtt[Math.min(l.rtt.length - 1, Math.floor(l.rtt.length * 0.99))] || 0,
               mb_per_s: l.bytes / ms / 1000};
}
return JSON.stringify(out);
)JS";

struct Sample {
  Clock::time_point at;
  std::uint64_t cpu_ns = 0;
  core::ingest::IngestStats ingest;
};

Sample sample(const core::ingest::Ingest& ingest) {
  return {Clock::now(), main_thread_cpu_ns(), ingest.stats()};
}

std::string fixed(double v, int digits = 2) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", digits, v);
  return buf;
}

// The capture provider of this build, with one webcam of our own: "bench-camera" is a 1280 x 720
// test pattern at 30 frames per second (this machine has no camera), so the presenter role, which
// only a webcam may hold, has a picture.
class BenchProvider final : public core::sources::CaptureProvider {
 public:
  explicit BenchProvider(std::shared_ptr<core::sources::CaptureProvider> real)
      : real_(std::move(real)) {}
  core::error::CameraResult<std::unique_ptr<core::sources::CaptureHandle>> start(
      const core::config::SourceSpec& spec, std::shared_ptr<core::frame::FrameSlot> slot,
      std::shared_ptr<core::sources::SourceStatus> status) override {
    if (const auto* cam = spec.kind.template get_if<core::config::SourceKind::Webcam>();
        cam && cam->device_id == "bench-camera") {
      auto started =
          core::sources::TestPattern::start(std::move(slot), std::move(status), 1280, 720, 30);
      if (!started) return started.error();
      return std::unique_ptr<core::sources::CaptureHandle>(std::move(*started));
    }
    return real_->start(spec, std::move(slot), std::move(status));
  }

 private:
  std::shared_ptr<core::sources::CaptureProvider> real_;
};

// The thread id of this process's thread named `name`, or 0.
pid_t thread_named(const std::string& name) {
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(e.path() / "comm");
    std::string comm;
    std::getline(in, comm);
    if (comm == name) return static_cast<pid_t>(std::stol(e.path().filename().string()));
  }
  return 0;
}

// strace on one thread, recording the times of its sleeps: the watchdog sleeps once per tick, so
// the spacing of its sleeps is its tick spacing, independent of how fast the page takes events.
class SleepTrace {
 public:
  SleepTrace(pid_t tid, std::filesystem::path out) : out_(std::move(out)) {
    pid_ = ::fork();
    if (pid_ == 0) {
      const std::string t = std::to_string(tid);
      ::execlp("strace", "strace", "-qq", "-ttt", "-e", "trace=clock_nanosleep,nanosleep", "-p",
               t.c_str(), "-o", out_.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  // Stops the trace and answers the spacings in milliseconds, sorted.
  std::vector<double> stop() {
    if (pid_ <= 0) return {};
    ::kill(pid_, SIGINT);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    std::ifstream in(out_);
    std::vector<double> at, gaps;
    for (std::string line; std::getline(in, line);) {
      if (line.find("nanosleep(") == std::string::npos || line.find("resumed") != std::string::npos)
        continue;
      at.push_back(std::stod(line) * 1000.0);
    }
    for (std::size_t i = 1; i < at.size(); ++i) gaps.push_back(at[i] - at[i - 1]);
    std::sort(gaps.begin(), gaps.end());
    return gaps;
  }
  ~SleepTrace() { (void)stop(); }

 private:
  std::filesystem::path out_;
  pid_t pid_ = -1;
};

double quantile(const std::vector<double>& sorted, double q) {
  if (sorted.empty()) return 0;
  return sorted[std::min(sorted.size() - 1,
                         static_cast<std::size_t>(q * static_cast<double>(sorted.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, o)) {
    std::fprintf(
        stderr,
        "usage: %s bench|live [--studio greybox|builtin] [--path readpixels|bitmap] [--size WxH] "
        "[--frames N] [--seconds S] [--pulls]\n",
        argv[0]);
    return 2;
  }
  if (!std::getenv("DISPLAY")) {
    std::fprintf(stderr, "needs an X display (DISPLAY)\n");
    return 2;
  }

  brindlecast_base::testing::TempDir service;
  ::chmod(service.path().c_str(), 0700);
  setenv(mediaio::kServiceDirVariable, service.path().c_str(), 1);
  brindlecast_extension::testing::Process extension({BC_EXTENSION_EXE}, service.path().string());
  mediaio::ServiceClient host(mediaio::ServiceSettings{service.path().string()});
  if (!wait_for(
          [&] {
            return mediaio::find_device(host, brindlecast_lib::mac::device_uid("default")).ok();
          },
          20s)) {
    std::fprintf(stderr, "the camera extension did not come up\n");
    return 1;
  }

  brindlecast_base::testing::TempDir xdg;
  setenv("XDG_DATA_HOME", xdg.path().c_str(), 1);
  unsetenv("VC_RENDERER");
  brindlecast_lib::logs::LogBuffer ring;
  sh::AppConfig config = brindlecast_lib::shell_context::make_config();
  if (o.studio == "greybox") brindlecast_lib::shell_context::leave_out_scene_module(config);
  brindlecast_lib::NativeParts parts = brindlecast_lib::native_parts();
  parts.make_provider = [real = parts.make_provider] {
    return std::make_shared<BenchProvider>(real());
  };
  auto built = brindlecast_lib::Application::build(std::move(config), ring, std::move(parts));
  if (!built) {
    std::fprintf(stderr, "%s\n", built.error().c_str());
    return 1;
  }
  auto& application = built.value();
  const sh::App shell = application.shell();

  std::string result, failure;
  std::atomic<bool> ended{false};
  std::thread driver([&] {
    auto fail = [&](std::string text) {
      failure = std::move(text);
      shell.quit(1);
    };
    std::shared_ptr<brindlecast_lib::App> app;
    if (!wait_for(
            [&] {
              app = shell.state<brindlecast_lib::App>();
              return ended || (app && app->engine->camera_state("default"));
            },
            90s) ||
        ended)
      return fail("no camera \"default\"");
    auto& engine = *app->engine;
    // Live first: the control UI opens a renderer of its own for missing studio thumbnails only
    // while the default camera is off, and that one would replace ours or send beside it. A new
    // size needs the camera stopped, so it is set before.
    if (auto camera = engine.camera_state("default")->config;
        camera.width != o.width || camera.height != o.height) {
      camera.width = o.width;
      camera.height = o.height;
      if (auto r = engine.update_camera(camera); !r)
        return fail("update_camera: " + r.error().message());
    }
    if (auto r = engine.start_camera("default"); !r)
      return fail("start_camera: " + r.error().message());
    if (!wait_for([&] { return ended || page_loaded(shell, "main"); }, 90s) || ended)
      return fail("no main window");
    // The pages' performance preferences live in their shared web storage: the defaults, with
    // the display pulled at 30/s and 1280 wide when the pulls are measured.
    const std::string perf =
        o.pulls
            ? R"({"antialias":true,"shadows":true,"displayHz":30,"displayMaxW":1280,"leanAi":false})"
            : R"({"antialias":true,"shadows":true,"displayHz":15,"displayMaxW":1920,"leanAi":false})";
    if (auto r =
            run_js(shell, "main", "localStorage.setItem('perf', '" + perf + "'); return 'ok';");
        r != "ok")
      return fail("perf: " + r);
    if (o.pulls || o.mode == "transport") {
      if (auto r = engine.add_source(
              {"display-pattern", "Display pattern", core::config::SourceKind::TestPattern{}});
          !r)
        return fail("add_source: " + r.error().message());
      if (auto r = engine.add_source(
              {"bench-camera", "Bench camera", core::config::SourceKind::Webcam{"bench-camera"}});
          !r)
        return fail("add_source: " + r.error().message());
      if (auto r = engine.set_role(core::config::Role::Presenter, "bench-camera"); !r)
        return fail("presenter role: " + r.error().message());
      if (auto r = engine.set_role(core::config::Role::Display, "display-pattern"); !r)
        return fail("display role: " + r.error().message());
    }
    if (o.mode == "transport") {
      auto made = brindlecast_lib::renderer::ensure_source(*app, shell);
      if (!made) return fail("renderer source: " + made.error());
      std::shared_ptr<core::ingest::Ingest> ingest = *made;
      std::this_thread::sleep_for(2s);  // the presenter's first packets
      const Sample a = sample(*ingest);
      const std::string answer = run_js(
          shell, "main", "const seconds = " + std::to_string(o.seconds) + ";\n" + kTransport);
      const Sample b = sample(*ingest);
      if (answer.starts_with("error")) return fail("transport: " + answer);
      const double secs = std::chrono::duration<double>(b.at - a.at).count();
      const double cpu_ms = static_cast<double>(b.cpu_ns - a.cpu_ns) / 1e6;
      result = "{\"mode\":\"transport\",\"size\":\"1280x720\",\"seconds\":" + fixed(secs, 1) +
               ",\"loops\":" + answer + ",\"ingest_fps\":" +
               fixed(static_cast<double>(b.ingest.accepted - a.ingest.accepted) / secs, 1) +
               ",\"rejected\":" + std::to_string(b.ingest.rejected - a.ingest.rejected) +
               ",\"presenter\":" + json::to_compact(app->presenter->stats()) +
               ",\"main_busy_share\":" + fixed(cpu_ms / (secs * 1000) * 100, 1) + "}";
      shell.quit(0);
      return;
    }
    brindlecast_lib::RendererOpts opts = brindlecast_lib::renderer::reopen_options();
    if (o.mode == "bench") {
      opts.bench_frames = o.frames;
      opts.path = o.path;
    }
    if (auto r = brindlecast_lib::renderer::open(*app, shell, opts); !r)
      return fail("open: " + r.error());
    std::shared_ptr<core::ingest::Ingest> ingest = brindlecast_lib::renderer::ingest_of(*app);
    if (!ingest) return fail("no ingest");
    if (!wait_for([&] { return ended || ingest->stats().accepted > 0; }, 120s) || ended)
      return fail("no frame reached the ingest");

    const double budget_ms = 1000.0 / 30;
    if (o.mode == "bench") {
      const Sample a = sample(*ingest);
      const auto report_file = app->data_dir / ("renderer-bench-" + o.path + "-timer.json");
      // Bounded only against a hang: a slow studio on a loaded machine may take a second a frame.
      auto next_note = Clock::now() + 30s;
      if (!wait_for(
              [&] {
                if (Clock::now() > next_note) {
                  next_note += 30s;
                  std::fprintf(stderr, "   %llu frames so far\n",
                               static_cast<unsigned long long>(ingest->stats().accepted));
                }
                return ended || std::filesystem::exists(report_file);
              },
              std::chrono::seconds(120 + 3 * o.frames)) ||
          ended)
        return fail("no benchmark report");
      const Sample b = sample(*ingest);
      std::this_thread::sleep_for(200ms);  // the report is written in one go; let it land
      json::Value report = json::parse(read_file(report_file));
      const double frames = static_cast<double>(b.ingest.accepted - a.ingest.accepted);
      const double rtt = number(report, "rtt");
      result = "{\"mode\":\"bench\",\"studio\":\"" + o.studio + "\",\"path\":\"" + o.path +
               "\",\"size\":\"" + std::to_string(o.width) + "x" + std::to_string(o.height) +
               "\",\"frames\":" + fixed(number(report, "frames"), 0) +
               ",\"fps\":" + fixed(number(report, "fps"), 1) +
               ",\"render_ms\":" + fixed(number(report, "render")) +
               ",\"readback_ms\":" + fixed(number(report, "readback")) +
               ",\"send_ms\":" + fixed(rtt) + ",\"send_share\":" + fixed(rtt / budget_ms * 100, 1) +
               ",\"mb_per_s\":" + fixed(number(report, "mb_per_s"), 0) +
               ",\"errors\":" + fixed(number(report, "errors"), 0) + ",\"main_cpu_ms_per_frame\":" +
               fixed(frames > 0 ? static_cast<double>(b.cpu_ns - a.cpu_ns) / 1e6 / frames : 0) +
               "}";
    } else {
      std::this_thread::sleep_for(3s);  // warm-up: shaders compiled, shadow maps drawn
      // A page too busy to answer (a studio that draws a frame in seconds) still gives the
      // backend's figures; its own are then left at 0.
      constexpr const char* kNoPage =
          R"({"studio":null,"fallback":null,"p50":0,"p99":0,"max":0,"over40":0,"stats":{"presenter":{},"display":{}}})";
      std::string recorder = run_js(shell, "renderer", kTickRecorder);
      const bool recorded = !recorder.starts_with("error");
      if (!recorded) {
        std::fprintf(stderr, "tick recorder: %s\n", recorder.c_str());
        recorder = kNoPage;
      }
      const pid_t watchdog = thread_named("renderer-tick");
      SleepTrace trace(watchdog, xdg.path() / "watchdog.strace");
      const Sample a = sample(*ingest);
      for (std::uint32_t s = 0; s < o.seconds && !ended; ++s) {
        std::this_thread::sleep_for(1s);
        if ((s + 1) % 60 == 0) {
          const auto st = ingest->stats();
          std::fprintf(stderr, "%u s: %llu accepted, %.1f frames/s, %llu stalls\n", s + 1,
                       static_cast<unsigned long long>(st.accepted), st.fps,
                       static_cast<unsigned long long>(st.stall_events));
        }
      }
      const Sample b = sample(*ingest);
      const std::vector<double> gaps = trace.stop();
      for (const auto& src : engine.source_states()) {
        std::fprintf(stderr, "source %s: %s%s\n", src.spec.id.c_str(), src.status.c_str(),
                     src.error ? (" (" + *src.error + ")").c_str() : "");
      }
      std::fprintf(stderr, "presenter: %s\n", json::to_compact(app->presenter->stats()).c_str());
      std::string ticks = recorded ? run_js(shell, "renderer", kTickReport) : "error: no recorder";
      const bool answered = !ticks.starts_with("error");
      if (!answered) {
        std::fprintf(stderr, "tick report: %s\n", ticks.c_str());
        ticks = kNoPage;
      }
      json::Value t = json::parse(ticks);
      const json::Value& stats = *member(t, "stats");
      json::Value page = json::parse(recorder);
      const json::Value& before = *member(page, "stats");
      const double secs = std::chrono::duration<double>(b.at - a.at).count();
      const double frames = static_cast<double>(b.ingest.accepted - a.ingest.accepted);
      const double cpu_ms = static_cast<double>(b.cpu_ns - a.cpu_ns) / 1e6;
      // Pulls per second of the presenter and display packets, and the presenter's empty replies.
      auto rate = [&](std::string_view what, std::string_view key) {
        return fixed(
            (number(*member(stats, what), key) - number(*member(before, what), key)) / secs, 1);
      };
      result = "{\"mode\":\"live\",\"studio\":\"" + o.studio +
               "\",\"page_answered\":" + (answered ? "true" : "false") +
               ",\"greybox_fallback\":" + json::write_compact(*member(page, "fallback")) +
               ",\"size\":\"" + std::to_string(o.width) + "x" + std::to_string(o.height) +
               "\",\"pulls\":" + (o.pulls ? "true" : "false") + ",\"seconds\":" + fixed(secs, 1) +
               ",\"ingest_fps\":" + fixed(frames / secs, 1) +
               ",\"dropped\":" + std::to_string(b.ingest.dropped - a.ingest.dropped) +
               ",\"stalls\":" + std::to_string(b.ingest.stall_events - a.ingest.stall_events) +
               ",\"rejected\":" + std::to_string(b.ingest.rejected - a.ingest.rejected) +
               ",\"render_ms\":" + fixed(number(stats, "render")) +
               ",\"readback_ms\":" + fixed(number(stats, "readback")) +
               ",\"send_ms\":" + fixed(number(stats, "rtt")) +
               ",\"send_share\":" + fixed(number(stats, "rtt") / budget_ms * 100, 1) +
               ",\"ipc_ms\":" + fixed(b.ingest.ipc_ms) +
               ",\"skipped\":" + fixed(number(stats, "skipped"), 0) +
               ",\"watchdog_ticks\":" + std::to_string(gaps.size()) +
               ",\"watchdog_p50_ms\":" + fixed(quantile(gaps, 0.5)) +
               ",\"watchdog_p99_ms\":" + fixed(quantile(gaps, 0.99)) +
               ",\"watchdog_max_ms\":" + fixed(gaps.empty() ? 0 : gaps.back()) +
               ",\"page_tick_p50_ms\":" + fixed(number(t, "p50")) +
               ",\"page_tick_p99_ms\":" + fixed(number(t, "p99")) +
               ",\"page_tick_max_ms\":" + fixed(number(t, "max")) +
               ",\"page_ticks_over_40ms\":" + fixed(number(t, "over40"), 0) +
               ",\"main_busy_share\":" + fixed(cpu_ms / (secs * 1000) * 100, 1) +
               ",\"main_cpu_ms_per_frame\":" + fixed(frames > 0 ? cpu_ms / frames : 0) +
               ",\"presenter_pulls_per_s\":" + rate("presenter", "pulls") +
               ",\"presenter_empty_per_s\":" + rate("presenter", "empty") +
               ",\"presenter_rtt_ms\":" + fixed(number(*member(stats, "presenter"), "rtt")) +
               ",\"presenter_status\":" + fixed(number(*member(stats, "presenter"), "status"), 0) +
               ",\"display_pulls_per_s\":" + rate("display", "pulls") +
               ",\"display\":" + json::write_compact(*member(stats, "display")) + "}";
    }
    shell.quit(0);
  });
  const int code = application.run();
  ended = true;
  driver.join();
  if (code != 0 || result.empty()) {
    std::fprintf(stderr, "run failed (%d): %s\n", code, failure.c_str());
    return 1;
  }
  std::printf("%s\n", result.c_str());
  return 0;
}
