// The whole application under X: the real window shell with the generated configuration and the
// embedded pages, the real setup, engine and state file in a temporary data folder.
//
// In process: the main window's page invokes "platform" and "snapshot", and an inline script it
// adds is blocked by the policy the page was served with. As a separate process: the real
// brindlecast starts, shows its main window, writes its state file and log lines, and ends when the
// window is closed; a second start over a corrupt state file moves it aside and keeps the defaults,
// and an invalid VC_RENDERER is logged and ignored.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <thread>
#include <tuple>

#include "app/shell/shell_context.h"
#include "base/testing/temp_dir.h"
#include "json/json.h"
#include "lib/app_state.h"
#include "lib/entry.h"
#include "lib/logs.h"
#include "lib/native_parts.h"
#include "support/e2e_harness.h"
#include "support/trickle_server.h"
#include "lib/sinks.h"
#include "log/log.h"
#include "models/models.h"

namespace sh = brindlecast_platform::shell;
namespace json = brindlecast_core::json;
using namespace std::chrono_literals;

namespace {

using brindlecast_e2e::find_by_id;
using brindlecast_e2e::find_window;
using brindlecast_e2e::member;
using brindlecast_e2e::read_file;
using brindlecast_e2e::request_close;
using brindlecast_e2e::wait_for;
using brindlecast_e2e::wait_for_page;
using brindlecast_e2e::xwininfo;

// Runs in the main window's page: both commands, then the policy of its own page.
const char* kPageScript = R"JS(
const core = window.__BRINDLECAST__.core;
const platform = await core.invoke('platform');
let snapshot = null;
for (let i = 0; i < 400; i++) {
  snapshot = await core.invoke('snapshot');
  if (snapshot.cameras.some((c) => c.id === 'default') && snapshot.sources.some((s) => s.id === 'test-pattern')) break;
  await new Promise((r) => setTimeout(r, 25));
}
// An inline script the policy does not admit is blocked; the report carries the served policy.
const csp = await new Promise((resolve) => {
  document.addEventListener('securitypolicyviolation', (e) => resolve(e.originalPolicy), {once: true});
  const s = document.createElement('script');
  s.textContent = 'window.__inlineRan = true;';
  document.head.appendChild(s);
});
return JSON.stringify({platform, snapshot, csp, inlineRan: window.__inlineRan === true, title: document.title});
)JS";

struct PageRun {
  explicit PageRun(sh::App s) : shell(std::move(s)) {}
  sh::App shell;
  std::mutex m;
  std::condition_variable cv;
  bool done = false;  // guarded by m, with result and error
  std::string result;
  std::string error;
};

void on_script_done(GObject* view, GAsyncResult* res, gpointer data) {
  auto* run = static_cast<PageRun*>(data);
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), res, &error);
  std::lock_guard lk(run->m);
  if (value) {
    char* text = jsc_value_to_string(value);
    run->result = text;
    g_free(text);
    g_object_unref(value);
  } else {
    run->error = error ? error->message : "no result";
    if (error) g_error_free(error);
  }
  run->done = true;
  run->cv.notify_all();
}

// The shell's refusal of a second application in one process; the application stays alive (its
// threads and shared state hold it) once it has run.
constexpr std::string_view kOneShellPerProcess =
    "another shell application is alive in this process";

// Builds the application over `xdg`, runs `script` in the main window's page once it has loaded,
// and returns when the event loop has ended (the script's end quits it).
struct PageOutcome {
  int code = -1;
  std::string result, error;
  sh::App shell;
};

// `window` is the label of the window whose page runs the script; a window other than "main" is
// opened first with the control UI page. `during` runs on its own thread once the script runs.
PageOutcome run_in_page(
    const std::filesystem::path& xdg, const char* script,
    const brindlecast_lib::logs::LogBuffer& ring, std::string window = "main",
    std::function<void(const sh::App&, const std::atomic<bool>& stop)> during = {}) {
  setenv("XDG_DATA_HOME", xdg.c_str(), 1);
  unsetenv("VC_RENDERER");
  PageOutcome out;
  auto built = brindlecast_lib::Application::build(brindlecast_lib::shell_context::make_config(),
                                                   ring, brindlecast_lib::native_parts());
  if (!built) {
    out.error = built.error();
    return out;
  }
  auto& app = built.value();
  PageRun run(app.shell());

  std::atomic<bool> stop{false};
  std::thread during_thread;
  std::thread driver([&] {
    // The program's own pages may open and close a window of another label (the control UI's
    // thumbnail renderer is a "renderer" window), so a script whose page went away runs again in
    // the window's next page.
    for (int attempt = 0; attempt < 3 && !stop; ++attempt) {
      if (window != "main") {
        wait_for([&] { return stop || run.shell.has_window("main"); }, 60s);
        sh::WindowOptions w;
        w.label = window;
        w.page = "index.html";
        w.width = 640;
        w.height = 400;
        if (!run.shell.has_window(window)) (void)run.shell.create_window(w);
      }
      // The page is ready once the window has loaded it from the app origin.
      if (!wait_for_page(run.shell, window, [&] { return stop.load(); }) || stop) {
        std::lock_guard lk(run.m);
        run.error = "the " + window + " window did not load its page";
        break;
      }
      {
        std::lock_guard lk(run.m);
        run.done = false;
        run.error.clear();
      }
      run.shell.post([&run, script, window] {
        webkit_web_view_call_async_javascript_function(
            static_cast<WebKitWebView*>(run.shell.web_view(window)), script, -1, nullptr, nullptr,
            nullptr, nullptr, on_script_done, &run);
      });
      if (during && !during_thread.joinable())
        during_thread = std::thread([&] { during(run.shell, stop); });
      std::unique_lock lk(run.m);
      run.cv.wait(lk, [&] { return run.done || stop.load(); });
      if (run.error.empty() || window == "main") break;
    }
    std::lock_guard lk(run.m);
    run.shell.quit(run.done && run.error.empty() ? 0 : 1);
  });
  std::thread guard([&] {
    if (!wait_for([&] { return stop.load(); }, 90s)) {
      {
        std::lock_guard lk(run.m);
        run.error = "timed out";
      }
      run.shell.quit(2);
    }
  });
  out.code = app.run();
  {
    std::lock_guard lk(run.m);
    stop = true;
  }
  run.cv.notify_all();
  driver.join();
  if (during_thread.joinable()) during_thread.join();
  guard.join();
  out.result = run.result;
  out.error = run.error;
  out.shell = run.shell;
  return out;
}

}  // namespace

TEST(E2eApp, PageInvokesPlatformAndSnapshot) {
  REQUIRE_DISPLAY();
  brindlecast_base::testing::TempDir xdg;
  brindlecast_lib::logs::LogBuffer ring;
  brindlecast_core::log::ScopedSink sink(std::make_shared<brindlecast_lib::logs::RingSink>(ring));
  PageOutcome run = run_in_page(xdg.path(), kPageScript, ring);
  if (run.error == kOneShellPerProcess)
    GTEST_SKIP() << "one shell per process: run each test on its own (ctest does)";
  ASSERT_EQ(run.code, 0) << run.error;
  ASSERT_TRUE(run.error.empty()) << run.error;

  json::Value got = json::parse(run.result);
  EXPECT_EQ(json::write_compact(*member(got, "platform")),
            R"({"os":"linux","native_capture":true,"fixed_default_camera":false})");
  const json::Value& snapshot = *member(got, "snapshot");
  const json::Value* camera = find_by_id(*member(snapshot, "cameras"), "default");
  ASSERT_NE(camera, nullptr) << run.result;
  EXPECT_EQ(member(*camera, "name")->as_string(), "BrindleCast Camera");
  EXPECT_EQ(member(*camera, "width")->as_integer().as_unsigned(), 1280u);
  EXPECT_EQ(member(*camera, "height")->as_integer().as_unsigned(), 720u);
  EXPECT_EQ(member(*camera, "fps")->as_integer().as_unsigned(), 30u);
  ASSERT_NE(find_by_id(*member(snapshot, "sources"), "test-pattern"), nullptr) << run.result;
  EXPECT_EQ(member(got, "csp")->as_string(),
            brindlecast_lib::shell_context::content_security_policy());
  EXPECT_FALSE(member(got, "inlineRan")->as_bool());
  EXPECT_EQ(member(got, "title")->as_string(), "BrindleCast");

  // The state file of the first run, and the shell's lines in the ring.
  const auto data = xdg.path() / "marrowfieldsoft.brindlecast";
  json::Value state = json::parse(read_file(data / "state.json"));
  EXPECT_NE(find_by_id(*member(state, "cameras"), "default"), nullptr);
  EXPECT_NE(find_by_id(*member(state, "sources"), "test-pattern"), nullptr);
  bool ready = false, created = false;
  for (const auto& line : ring.lines()) {
    ready |=
        line.target == "brindlecast_lib" && line.message == "engine ready" && line.level == "INFO";
    created |= line.target == "brindlecast_core::engine" &&
               line.message == "camera created camera=\"default\"";
  }
  EXPECT_TRUE(ready);
  EXPECT_TRUE(created);

  // The exit event shut the engine down.
  auto state_app = run.shell.state<brindlecast_lib::App>();
  ASSERT_TRUE(state_app);
  EXPECT_TRUE(state_app->engine->camera_states().empty());
  EXPECT_EQ(state_app->data_dir, data);
  EXPECT_EQ(state_app->profile_id.value, state_app->profiles.at(0).id);
}

namespace {

const char* kPlatformScript = R"JS(
return JSON.stringify(await window.__BRINDLECAST__.core.invoke('platform'));
)JS";

}  // namespace

TEST(E2eApp, SavedChoicesThatNoLongerExistFallBackToTheFirst) {
  REQUIRE_DISPLAY();
  brindlecast_base::testing::TempDir xdg;
  xdg.write(
      "marrowfieldsoft.brindlecast/state.json",
      R"({"schema_version": 4, "sources": [], "cameras": [], "roles": {"presenter": null, "display": null},
                "studio": {"easing": "smooth", "active": "gone", "placements": {}, "looks": {}, "display_fit": {}, "ai": {}},
                "director": {"enabled": true, "profile": "retired",
                             "transitions": {"style": "cut", "dissolve_ms": null, "track_ms": null}},
                "perf": null})");
  brindlecast_lib::logs::LogBuffer ring;
  PageOutcome run = run_in_page(xdg.path(), kPlatformScript, ring);
  if (run.error == kOneShellPerProcess)
    GTEST_SKIP() << "one shell per process: run each test on its own (ctest does)";
  ASSERT_EQ(run.code, 0) << run.error;
  auto app = run.shell.state<brindlecast_lib::App>();
  ASSERT_TRUE(app);
  ASSERT_FALSE(app->profiles.empty());
  EXPECT_EQ(app->profile_id.value, app->profiles.front().id);
  auto [studio, state, profile] = app->runner->with([](auto& director) {
    return std::tuple(director.studio().id, director.status().state, director.profile().id);
  });
  EXPECT_EQ(studio, app->engine->studios().front().id);
  EXPECT_EQ(profile, app->profiles.front().id);
  // The saved "enabled" preference sent the enable event.
  EXPECT_NE(state, brindlecast_core::director::DirectorState::Disabled);
  // Not a first run: the file was read, so no default camera was made.
  json::Value saved = json::parse(read_file(xdg.path() / "marrowfieldsoft.brindlecast/state.json"));
  EXPECT_EQ(find_by_id(*member(saved, "cameras"), "default"), nullptr)
      << json::write_compact(saved);
  EXPECT_FALSE(
      std::filesystem::exists(xdg.path() / "marrowfieldsoft.brindlecast/state.json.corrupt"));
}

namespace {

// Listens for "shot" in its window; answers the first payload and the window's label.
const char* kShotScript = R"JS(
const S = window.__BRINDLECAST__;
const payload = await new Promise((resolve) => { S.event.listen('shot', (e) => resolve(e.payload)); });
return JSON.stringify({payload, label: S.window.getCurrentWindow().label});
)JS";

}  // namespace

TEST(E2eApp, DirectorShotsReachTheRendererWindow) {
  REQUIRE_DISPLAY();
  brindlecast_base::testing::TempDir xdg;
  brindlecast_lib::logs::LogBuffer ring;
  // The runner's sink is the shell's EmitSink; shots are sent until the page has heard one (its
  // listener may not be registered when the first one goes out: events are fire-and-forget).
  PageOutcome run = run_in_page(
      xdg.path(), kShotScript, ring, "renderer", [](const sh::App& shell, const auto& stop) {
        brindlecast_lib::EmitSink sink(shell);
        while (!stop) {
          sink.emit(brindlecast_core::director::Shot::dissolve("closeup", 900));
          std::this_thread::sleep_for(50ms);
        }
      });
  if (run.error == kOneShellPerProcess)
    GTEST_SKIP() << "one shell per process: run each test on its own (ctest does)";
  ASSERT_EQ(run.code, 0) << run.error;
  EXPECT_EQ(run.result,
            R"({"payload":{"kind":"dissolve","camera":"closeup","ms":900},"label":"renderer"})");
}

namespace {

// Starts the program, waits for its window and "engine ready", checks the window's size, and
// closes it; returns the program's output.
std::string run_once(const std::filesystem::path& xdg, std::optional<std::string> renderer_env,
                     const std::string& also_wait_for = "") {
  // An empty value leaves VC_RENDERER out of the program's environment.
  brindlecast_e2e::Child p({BC_APP_BINARY}, {{"XDG_DATA_HOME", xdg.string()},
                                             {"VC_RENDERER", renderer_env.value_or("")}});
  EXPECT_TRUE(p.started());
  unsigned long win = 0;
  EXPECT_TRUE(wait_for(
      [&] {
        win = find_window("BrindleCast", p.pid());
        return win != 0 && p.has("INFO brindlecast_lib: engine ready") &&
               (also_wait_for.empty() || p.has(also_wait_for));
      },
      60s))
      << p.output();
  std::optional<int> code;
  if (win) {
    const std::optional<brindlecast_e2e::WinInfo> info = xwininfo(win);
    EXPECT_TRUE(info.has_value());
    if (info) {
      EXPECT_EQ(info->width, 1280);
      EXPECT_EQ(info->height, 860);
    }
    // A close that comes before the toolkit handles it is repeated until the program ends.
    for (int i = 0; i < 15 && !code; ++i) {
      request_close(win);
      code = p.wait_exit(2s);
    }
  }
  if (!code) code = p.wait_exit(30s);
  EXPECT_EQ(code, std::optional<int>(0)) << p.output();
  return p.finish(30s).value_or(p.output());
}

}  // namespace

TEST(E2eApp, RealProgramKeepsItsStateAndMovesACorruptFileAside) {
  REQUIRE_DISPLAY();
  brindlecast_base::testing::TempDir xdg;
  const auto data = xdg.path() / "marrowfieldsoft.brindlecast";

  std::string first = run_once(xdg.path(), std::nullopt);
  EXPECT_NE(first.find("INFO brindlecast_core::engine: camera created camera=\"default\""),
            std::string::npos)
      << first;
  json::Value state = json::parse(read_file(data / "state.json"));
  const json::Value* camera = find_by_id(*member(state, "cameras"), "default");
  ASSERT_NE(camera, nullptr);
  EXPECT_EQ(member(*camera, "name")->as_string(), "BrindleCast Camera");
  EXPECT_FALSE(std::filesystem::exists(data / "state.json.corrupt"));

  // A corrupt state file is moved aside; the start counts as a first run over the defaults. An
  // unreadable VC_RENDERER is logged and changes nothing.
  const std::string corrupt = "{\"schema_version\": 4, \"cameras\": [";
  std::ofstream(data / "state.json", std::ios::trunc) << corrupt;
  std::string second =
      run_once(xdg.path(), "{not json", "ERROR brindlecast_lib: VC_RENDERER json: ");
  EXPECT_NE(second.find("WARN brindlecast_core::engine: moved unreadable state file aside"),
            std::string::npos)
      << second;
  EXPECT_EQ(read_file(data / "state.json.corrupt"), corrupt);
  json::Value fresh = json::parse(read_file(data / "state.json"));
  EXPECT_NE(find_by_id(*member(fresh, "cameras"), "default"), nullptr);
  EXPECT_NE(find_by_id(*member(fresh, "sources"), "test-pattern"), nullptr);
  EXPECT_EQ(second.find("VC_RENDERER: "), std::string::npos) << "the options were not acted on";
}

namespace {

// Runs in the control UI's page: the commands it calls at start-up and in its poll, going live
// while snapshot is polled, then a preview of the default camera over a channel.
const char* kCommandsScript = R"JS(
const core = window.__BRINDLECAST__.core;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
for (let i = 0; i < 400; i++) {
  const s = await core.invoke('snapshot');
  if (s.cameras.some((c) => c.id === 'default')) break;
  await sleep(25);
}
const answers = {};
const startup = [['permissions', {}], ['list_available_sources', {}], ['studio_list', {}], ['studio_state', {}],
  ['director_status', {}], ['director_profiles', {}], ['brain_status', {}], ['brain_events', {since: 0}],
  ['driver_status', {}], ['perf_get', {}], ['perf_set', {prefs: {antialias: true, shadows: true, displayHz: 30,
  displayMaxW: 1280, leanAi: false}}], ['thumb_hash', {studio: 'ceo_office'}],
  ['thumb_get', {studio: 'ceo_office', camera: 'wide'}], ['director_lean_set', {on: false}], ['keying_get', {}],
  ['stt_engine_set', {engine: 'auto'}], ['presenter_stats', {}]];
for (const [name, args] of startup) {
  try { await core.invoke(name, args); answers[name] = 'ok'; } catch (e) { answers[name] = String(e); }
}
const times = [];
let polling = true;
const poll = (async () => {
  while (polling) {
    const t0 = performance.now();
    await core.invoke('snapshot');
    times.push(performance.now() - t0);
    await sleep(50);
  }
})();
let start = 'ok';
try { await core.invoke('start_camera', {id: 'default'}); } catch (e) { start = String(e); }
await sleep(500);
polling = false;
await poll;
const frames = [];
const channel = new core.Channel((m) => {
  const d = new DataView(m);
  frames.push([m.byteLength, d.getUint32(0, true), d.getUint32(4, true), new Uint8Array(m)[8 + 3]]);
});
await core.invoke('preview_start', {id: 'default', onFrame: channel});
for (let i = 0; i < 400 && frames.length < 3; i++) await sleep(25);
await core.invoke('preview_stop', {id: 'default'});
return JSON.stringify({answers, times, start, frames: frames.slice(0, 3)});
)JS";

}  // namespace

TEST(E2eApp, CommandsAnswerAndPreviewsStreamWhileGoingLive) {
  REQUIRE_DISPLAY();
  brindlecast_base::testing::TempDir xdg;
  brindlecast_lib::logs::LogBuffer ring;
  PageOutcome run = run_in_page(xdg.path(), kCommandsScript, ring);
  if (run.error == kOneShellPerProcess)
    GTEST_SKIP() << "one shell per process: run each test on its own (ctest does)";
  ASSERT_EQ(run.code, 0) << run.error;
  ASSERT_TRUE(run.error.empty()) << run.error;
  json::Value got = json::parse(run.result);
  for (const auto& m : member(got, "answers")->as_object().members)
    EXPECT_EQ(m.value.as_string(), "ok") << m.key;

  // Going live never holds the poll up; the times are printed for the record and only bounded
  // against a hang.
  double worst = 0;
  std::size_t count = 0;
  for (const auto& t : member(got, "times")->items()) {
    worst = std::max(worst, t.number());
    ++count;
  }
  std::printf("snapshot while going live: %zu replies, slowest %.1f ms; start_camera: %s\n", count,
              worst, member(got, "start")->as_string().c_str());
  EXPECT_GE(count, 1u);
  EXPECT_LT(worst, 2000.0);

  // Preview messages: [u32 width][u32 height][RGBA], the camera's 1280 x 720, alpha 255.
  const auto& frames = member(got, "frames")->items();
  ASSERT_GE(frames.size(), 1u) << run.result;
  for (const auto& f : frames) {
    EXPECT_EQ(f.items()[0].as_integer().as_unsigned(), 8u + 1280u * 720u * 4u);
    EXPECT_EQ(f.items()[1].as_integer().as_unsigned(), 1280u);
    EXPECT_EQ(f.items()[2].as_integer().as_unsigned(), 720u);
    EXPECT_EQ(f.items()[3].as_integer().as_unsigned(), 255u);
  }
}

namespace {

const char* kModelsScript = R"JS(
const core = window.__BRINDLECAST__.core;
const events = [];
await window.__BRINDLECAST__.event.listen('models', (e) => events.push(e.payload));
const id = '%ID%';
const first = core.invoke('models_install', {id}).then(() => 'ok', (e) => String(e));
await new Promise((r) => setTimeout(r, 100));
const second = await core.invoke('models_install', {id}).then(() => 'ok', (e) => String(e));
const firstAnswer = await first;
const unknown = await core.invoke('models_install', {id: 'no-such-model'}).then(() => 'ok', (e) => String(e));
return JSON.stringify({events, second, first: firstAnswer, unknown});
)JS";

}  // namespace

TEST(E2eApp, ModelInstallReportsProgressToThePage) {
  REQUIRE_DISPLAY();
  brindlecast_base::testing::TempDir xdg;
  brindlecast_lib::logs::LogBuffer ring;
  const auto model = brindlecast_core::models::manifest().at(0);
  brindlecast_e2e::TrickleServer server(std::string(200000, 'm'), 1200ms);
  // A download tool of our own on the search path: the real curl, pointed at the loopback server.
  const auto bin = xdg.path() / "bin";
  std::filesystem::create_directories(bin);
  {
    std::ofstream tool(bin / "curl");
    tool << "#!/bin/sh\nn=$#\ni=0\nfor a in \"$@\"; do i=$((i+1)); if [ $i -eq $n ]; then set -- "
            "\"$@\" "
         << "http://127.0.0.1:" << server.port()
         << "/model; else set -- \"$@\" \"$a\"; fi; done\nshift $n\n"
         << "exec /usr/bin/curl \"$@\"\n";
  }
  ::chmod((bin / "curl").c_str(), 0755);
  const std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  setenv("PATH", (bin.string() + ":" + saved_path).c_str(), 1);
  std::string script = kModelsScript;
  script.replace(script.find("%ID%"), 4, model.id);
  PageOutcome run = run_in_page(xdg.path(), script.c_str(), ring);
  setenv("PATH", saved_path.c_str(), 1);
  if (run.error == kOneShellPerProcess)
    GTEST_SKIP() << "one shell per process: run each test on its own (ctest does)";
  ASSERT_EQ(run.code, 0) << run.error;
  ASSERT_TRUE(run.error.empty()) << run.error;
  json::Value got = json::parse(run.result);
  EXPECT_EQ(member(got, "second")->as_string(), "already downloading");
  EXPECT_EQ(member(got, "unknown")->as_string(), "unknown model");
  // The served file is not the catalogue's: it is discarded.
  EXPECT_EQ(member(got, "first")->as_string(),
            model.file + ": checksum mismatch (200000 bytes); file discarded");
  const auto models = xdg.path() / "marrowfieldsoft.brindlecast" / "models";
  EXPECT_FALSE(std::filesystem::exists(models / (model.file + ".part")));
  EXPECT_FALSE(std::filesystem::exists(models / model.file));
  // Progress reached the page as {"done","id","total"} while the download ran.
  const auto& events = member(got, "events")->items();
  ASSERT_GE(events.size(), 2u) << run.result;
  for (const auto& e : events) {
    ASSERT_EQ(e.as_object().members.size(), 3u);
    EXPECT_EQ(e.as_object().members[0].key, "done");
    EXPECT_EQ(member(e, "id")->as_string(), model.id);
    EXPECT_EQ(member(e, "total")->as_integer().as_unsigned(), model.size);
    EXPECT_LE(member(e, "done")->as_integer().as_unsigned(), 200000u);
  }
}
