// The renderer and overlay windows of the whole application under X, seen from outside: the
// window attributes as the X server holds them (xprop, xwininfo, the input shape), the frames the
// renderer page sends into the ingest and on to the default virtual camera, the stall fallback,
// the overlay, VC_RENDERER, the start-up thread over a first and a second start, and the idle
// inhibitor on a private D-Bus session.
//
// The in-process tests build the real application (generated configuration, embedded pages,
// setup, engine, kit) with a camera extension serving a private media folder; the main window
// shows a page that opens no window itself (the control UI opens a thumbnail renderer on a first
// run), and the test sends the commands from it. Their renderer page draws the greybox room (the
// built-in studio's scene module is left out), which software GL draws at a usable rate. The other
// tests run the real brindlecast.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "base/testing/temp_dir.h"
#include "json/json.h"
#include "lib/app_state.h"
#include "lib/renderer.h"
#include "mediaio/consumer.h"
#include "mediaio/service.h"
#include "support/e2e_harness.h"

namespace json = brindlecast_core::json;
using namespace brindlecast_e2e;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kOneShellPerProcess =
    "another shell application is alive in this process";

// A private data folder, media-service folder with a camera extension on it, and session bus
// for one test; the environment of this process points at them.
struct Sandbox {
  brindlecast_base::testing::TempDir dir;
  std::filesystem::path xdg = dir.path() / "xdg";
  std::filesystem::path media = dir.path() / "media";
  std::filesystem::path data = xdg / "marrowfieldsoft.brindlecast";
  SessionBus bus;
  std::unique_ptr<Child> extension;

  explicit Sandbox(bool with_extension = true) {
    std::filesystem::create_directories(xdg);
    std::filesystem::create_directories(media);
    ::chmod(media.c_str(), 0700);
    setenv("XDG_DATA_HOME", xdg.c_str(), 1);
    setenv("BRINDLECAST_MEDIAIO_DIR", media.c_str(), 1);
    if (bus.ok()) setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
    unsetenv("VC_RENDERER");
    setenv("NO_AT_BRIDGE", "1", 1);  // no accessibility bus on the private session
    if (with_extension) {
      extension = std::make_unique<Child>(std::vector<std::string>{extension_binary()});
      wait_for(
          [&] {
            return std::filesystem::exists(media / brindlecast_platform::mediaio::kSocketName);
          },
          20s);
    }
  }
  // The environment a child brindlecast gets.
  std::map<std::string, std::string> env() const {
    return {{"XDG_DATA_HOME", xdg.string()},
            {"BRINDLECAST_MEDIAIO_DIR", media.string()},
            {"DBUS_SESSION_BUS_ADDRESS", bus.address()},
            {"VC_RENDERER", ""},
            {"NO_AT_BRIDGE", "1"}};
  }
};

std::uint64_t uint_of(const json::Value& v, std::string_view key) {
  const json::Value* m = member(v, key);
  return m && m->is_number() ? m->as_integer().as_unsigned() : 0;
}

struct RendererSample {
  std::chrono::steady_clock::time_point at;
  std::uint64_t accepted = 0;
  std::uint64_t stall_events = 0;
  bool stalled = false;
};

std::optional<RendererSample> sample(InProcessApp& app) {
  Reply r = app.invoke("renderer_stats");
  if (!r.ok || r.value == "null") return std::nullopt;
  json::Value v = r.json();
  return RendererSample{std::chrono::steady_clock::now(), uint_of(v, "accepted"),
                        uint_of(v, "stall_events"), member(v, "stalled")->as_bool()};
}

// Waits until the ingest has taken `more` frames beyond what it has now.
bool frames_flow(InProcessApp& app, std::uint64_t more, std::chrono::milliseconds limit = 90s) {
  auto first = sample(app);
  const std::uint64_t base = first ? first->accepted : 0;
  return wait_for(
      [&] {
        auto s = sample(app);
        return s && s->accepted >= base + more;
      },
      limit);
}

// Frames per second the ingest accepted over a span of at least `least` that holds at least
// `frames` new frames (the page renders slowly with software GL on a loaded machine).
double accepted_rate(InProcessApp& app, std::uint64_t frames, std::chrono::milliseconds least,
                     std::chrono::milliseconds limit = 150s) {
  auto a = sample(app);
  if (!a) return 0;
  std::optional<RendererSample> b;
  wait_for(
      [&] {
        b = sample(app);
        return b && b->accepted >= a->accepted + frames && b->at - a->at >= least;
      },
      limit);
  if (!b) return 0;
  const double seconds = std::chrono::duration<double>(b->at - a->at).count();
  return static_cast<double>(b->accepted - a->accepted) / seconds;
}

const brindlecast_core::engine::CameraInfo* camera_of(const brindlecast_core::engine::Snapshot& s,
                                                      std::string_view id) {
  for (const auto& c : s.cameras)
    if (c.id == id) return &c;
  return nullptr;
}

const brindlecast_core::engine::SourceInfo* source_of(const brindlecast_core::engine::Snapshot& s,
                                                      std::string_view id) {
  for (const auto& src : s.sources)
    if (src.id == id) return &src;
  return nullptr;
}

bool has_default_camera(brindlecast_lib::App& lib) {
  return wait_for([&] { return camera_of(lib.engine->snapshot(), "default") != nullptr; }, 60s);
}

// _NET_WM_WINDOW_OPACITY of 0.01: the share of 0xffffffff.
constexpr unsigned long kStealthOpacity = static_cast<unsigned long>(0.01 * 0xffffffffu);

bool contains(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

// The window attributes of a stealth window as the X server holds them; empty when all hold,
// else the first that does not.
std::string stealth_fault(unsigned long window) {
  auto p = xprop(window);
  const unsigned long opacity = std::strtoul(p["_NET_WM_WINDOW_OPACITY"].c_str(), nullptr, 10);
  if (opacity < kStealthOpacity - 1 || opacity > kStealthOpacity + 1)
    return "opacity " + p["_NET_WM_WINDOW_OPACITY"];
  for (const char* state :
       {"_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER", "_NET_WM_STATE_BELOW"})
    if (!contains(p["_NET_WM_STATE"], state))
      return std::string("no ") + state + " in " + p["_NET_WM_STATE"];
  if (contains(p["_NET_WM_STATE"], "_NET_WM_STATE_ABOVE")) return "kept above";
  // On every workspace: the window manager's "all desktops" value.
  if (p["_NET_WM_DESKTOP"] != "4294967295") return "desktop " + p["_NET_WM_DESKTOP"];
  if (!contains(p["WM_HINTS"], "Client accepts input or input focus: False"))
    return "takes focus: " + p["WM_HINTS"];
  // Click-through: an empty input shape.
  if (input_shape_rectangles(window) != 0) return "input shape not empty";
  auto info = xwininfo(window);
  if (!info || info->map_state != "IsViewable") return "not mapped";
  return {};
}

// Reads the frame counter the renderer page's probe strip draws along the top of each frame: 32
// cells across the top 40 rows, white for a 1 bit, most significant first.
std::optional<std::uint32_t> probe_counter(
    const brindlecast_platform::mediaio::PixelBuffer& image) {
  const int w = image.width(), h = image.height();
  if (w < 64 || h < 80 || !image.data()) return std::nullopt;
  std::uint32_t value = 0;
  for (int column = 0; column < 32; ++column) {
    const int x = column * w / 32 + w / 64;
    const std::uint8_t* px =
        image.data() + static_cast<std::size_t>(20) * image.bytes_per_row() + x * 4;
    const int luma = (px[0] + px[1] + px[2]) / 3;
    if (luma > 40 && luma < 215) return std::nullopt;  // not a probe strip
    value = (value << 1) | (luma >= 215 ? 1u : 0u);
  }
  return value;
}

std::uint64_t host_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000'000ull +
         static_cast<std::uint64_t>(t.tv_nsec);
}

// Probe counters of the renderer's frames seen on the default camera's device, as a video
// application reads it, until two different ones have come or `limit` passed.
std::vector<std::uint32_t> camera_counters(std::chrono::milliseconds limit) {
  namespace mio = brindlecast_platform::mediaio;
  std::vector<std::uint32_t> seen;
  auto client = std::make_shared<mio::ServiceClient>();
  std::string uid;
  wait_for(
      [&] {
        for (const auto& d : mio::list_devices(*client))
          if (d.name == "BrindleCast Camera") uid = d.uid;
        return !uid.empty();
      },
      20s);
  if (uid.empty()) return seen;
  auto consumer = mio::Consumer::open(client, uid, 4);
  if (!consumer.ok()) return seen;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    auto sample = consumer.value()->next(host_ns() + 1'000'000'000ull);
    if (!sample || !sample->image) continue;
    auto counter = probe_counter(*sample->image);
    // The page counts from 1; a black fallback frame (the renderer fell behind) reads as 0.
    if (!counter || *counter == 0) continue;
    if (seen.empty() || seen.back() != *counter) seen.push_back(*counter);
    if (seen.size() >= 2) break;
  }
  return seen;
}

// The result of `document.visibilityState` in the renderer's page.
std::string renderer_visibility(InProcessApp& app) {
  Reply r = app.eval("renderer", "return JSON.stringify(document.visibilityState);");
  return r.ok ? r.json().as_string() : r.value;
}

// A test body that needs the application, run on the driver thread; the test's own checks are
// made there too.
void run_app(InProcessApp& app,
             const std::function<void(InProcessApp&, brindlecast_lib::App&)>& body) {
  std::string failure;
  const int code = app.run(
      [&](InProcessApp& a) {
        auto lib = a.shell().state<brindlecast_lib::App>();
        ASSERT_TRUE(lib);
        body(a, *lib);
      },
      &failure);
  EXPECT_EQ(code, 0) << failure;
  EXPECT_TRUE(failure.empty()) << failure;
}

#define BUILD_APP(app)                                                              \
  InProcessApp app;                                                                 \
  if (app.build_error() == kOneShellPerProcess)                                     \
    GTEST_SKIP() << "one shell per process: run each test on its own (ctest does)"; \
  ASSERT_TRUE(app.build_error().empty()) << app.build_error()

// Software GL on a loaded machine renders the studio slowly; the lighter settings keep the page's
// rate up. They are the user's own performance settings.
constexpr const char* kLightPerf =
    R"({"prefs":{"antialias":false,"shadows":false,"displayHz":30,"displayMaxW":1280,"leanAi":true}})";

}  // namespace

TEST(E2eWindows, StealthRendererKeepsDrawingLikeAVisibleOne) {
  REQUIRE_DISPLAY();
  Sandbox box;
  BUILD_APP(app);
  run_app(app, [&](InProcessApp& a, brindlecast_lib::App& lib) {
    ASSERT_TRUE(has_default_camera(lib));
    ASSERT_TRUE(a.invoke("perf_set", kLightPerf).ok);

    // Visible: an ordinary window.
    Reply opened =
        a.invoke("renderer_open", R"({"opts":{"visible":true,"no_nap":false,"probe":true}})");
    ASSERT_TRUE(opened.ok) << opened.value;
    auto visible_id = a.shell().native_handle("renderer");
    ASSERT_TRUE(visible_id);
    ASSERT_TRUE(frames_flow(a, 2)) << "no frames from the visible renderer";
    {
      auto p = xprop(*visible_id);
      EXPECT_EQ(p["WM_NAME"], "\"Renderer (spike)\"");
      EXPECT_EQ(p.count("_NET_WM_WINDOW_OPACITY"), 0u);
      EXPECT_FALSE(contains(p["_NET_WM_STATE"], "BELOW")) << p["_NET_WM_STATE"];
      EXPECT_FALSE(contains(p["_NET_WM_STATE"], "SKIP_TASKBAR")) << p["_NET_WM_STATE"];
      EXPECT_NE(p["_NET_WM_DESKTOP"], "4294967295");
      EXPECT_TRUE(contains(p["WM_HINTS"], "Client accepts input or input focus: True"))
          << p["WM_HINTS"];
      EXPECT_GE(input_shape_rectangles(*visible_id).value_or(0), 1);
      auto info = xwininfo(*visible_id);
      ASSERT_TRUE(info);
      EXPECT_EQ(info->map_state, "IsViewable");
      EXPECT_EQ(info->width, 640);
      EXPECT_EQ(info->height, 360);
    }
    EXPECT_EQ(renderer_visibility(a), "visible");
    const double visible_rate = accepted_rate(a, 5, 8s);

    // Hidden: the same page in a window practically invisible, still drawing.
    opened = a.invoke(
        "renderer_open",
        R"({"opts":{"visible":false,"no_nap":true,"placement":"offscreen","probe":true}})");
    ASSERT_TRUE(opened.ok) << opened.value;
    auto stealth_id = a.shell().native_handle("renderer");
    ASSERT_TRUE(stealth_id);
    EXPECT_NE(*stealth_id, *visible_id);
    std::string fault;
    EXPECT_TRUE(wait_for([&] { return (fault = stealth_fault(*stealth_id)).empty(); }, 20s))
        << fault;
    // The first window is gone: only one renderer window.
    EXPECT_FALSE(xwininfo(*visible_id).has_value());
    const auto labels = a.shell().window_labels();
    EXPECT_EQ(std::count(labels.begin(), labels.end(), "renderer"), 1);
    ASSERT_TRUE(frames_flow(a, 2)) << "no frames from the stealth renderer";
    EXPECT_EQ(renderer_visibility(a), "visible");
    const double stealth_rate = accepted_rate(a, 5, 8s);
    std::printf("renderer frames per second: visible %.2f, stealth %.2f\n", visible_rate,
                stealth_rate);
    // A page the browser treats as hidden stops its animation frames and runs its timers once a
    // second at most; a stealth window must draw at the visible window's pace. The two rates are
    // taken one after the other on a machine shared with other tests, so half of the visible rate
    // is the bar: far above a throttled page, and clear of the load's swings.
    EXPECT_GT(visible_rate, 0);
    EXPECT_GE(stealth_rate, 0.5 * visible_rate);

    // On to the default camera: its composition shows the renderer, and a video application
    // reading the device sees the page's frames, their probe counter advancing.
    auto snap = lib.engine->snapshot();
    const auto* camera = camera_of(snap, "default");
    ASSERT_NE(camera, nullptr);
    ASSERT_EQ(camera->composition.layers.size(), 1u);
    EXPECT_EQ(camera->composition.layers[0].source_id, "renderer");
    Reply started = a.invoke("start_camera", R"({"id":"default"})");
    ASSERT_TRUE(started.ok) << started.value;
    auto counters = camera_counters(120s);
    ASSERT_EQ(counters.size(), 2u) << "the camera did not show two renderer frames";
    EXPECT_GT(counters[1], counters[0]);
    const auto later = lib.engine->snapshot();
    const auto* renderer = source_of(later, "renderer");
    ASSERT_NE(renderer, nullptr);
    EXPECT_GT(renderer->frames_in, 0u);
  });
}

TEST(E2eWindows, FrozenPageGetsTheFallbackFrameAndRunsAgain) {
  REQUIRE_DISPLAY();
  Sandbox box;
  BUILD_APP(app);
  run_app(app, [&](InProcessApp& a, brindlecast_lib::App& lib) {
    ASSERT_TRUE(has_default_camera(lib));
    ASSERT_TRUE(a.invoke("perf_set", kLightPerf).ok);
    // The page drops its GL context 4 s after it starts and gets it back 2 s later: no frames
    // in between.
    Reply opened =
        a.invoke("renderer_open", R"({"opts":{"visible":true,"no_nap":false,"lose_after_s":4}})");
    ASSERT_TRUE(opened.ok) << opened.value;
    auto slot = lib.engine->source_slot("renderer");
    auto status = lib.engine->source_status("renderer");
    ASSERT_TRUE(slot && status);

    // Watch the renderer source's cell: the page's frames carry their send time; the fallback is
    // black with none.
    std::uint64_t last_seq = 0, last_page_ns = 0;
    std::optional<std::uint64_t> fallback_gap_ms;
    bool fallback_black = false;
    std::string stalled_status, snapshot_status;
    brindlecast_core::ingest::IngestStats stalled_stats;
    std::shared_ptr<brindlecast_core::ingest::Ingest> ingest =
        brindlecast_lib::renderer::ingest_of(lib);
    ASSERT_TRUE(ingest);
    ASSERT_TRUE(wait_for(
        [&] {
          if (fallback_gap_ms) {
            // The fallback frame is published, and the status written, under the ingest's lock:
            // what the source and the statistics say while the fallback is on show.
            // A stall the page ended before it was read is passed over for the next one.
            stalled_status = status->get();
            stalled_stats = ingest->stats();
            const auto snap = lib.engine->snapshot();
            if (const auto* info = source_of(snap, "renderer")) snapshot_status = info->status;
            if (slot->seq() == last_seq)
              return stalled_status == brindlecast_core::ingest::kStatusStalled;
            fallback_gap_ms.reset();
          }
          if (slot->seq() == last_seq) return false;
          auto frame = slot->latest();
          last_seq = slot->seq();
          if (!frame) return false;
          if (frame->ts_ns != 0) {
            last_page_ns = frame->ts_ns;
            return false;
          }
          if (last_page_ns == 0) return false;
          const auto now_ns =
              static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                             std::chrono::system_clock::now().time_since_epoch())
                                             .count());
          fallback_gap_ms = (now_ns - last_page_ns) / 1'000'000;
          fallback_black = true;
          for (std::size_t i = 0; i < frame->data.size(); ++i)
            if (i % 4 != 3 && frame->data[i] != 0) fallback_black = false;
          EXPECT_EQ(frame->width, 1280u);
          EXPECT_EQ(frame->height, 720u);
          return false;
        },
        120s))
        << "no fallback frame, or its status never said so: " << stalled_status;
    ASSERT_TRUE(fallback_gap_ms);
    EXPECT_GE(*fallback_gap_ms, 750u) << "the fallback came too early";
    EXPECT_TRUE(fallback_black);
    EXPECT_EQ(stalled_status, brindlecast_core::ingest::kStatusStalled);
    EXPECT_EQ(snapshot_status, "renderer stalled (fallback frame)");
    EXPECT_TRUE(stalled_stats.stalled);
    EXPECT_GE(stalled_stats.stall_events, 1u);

    // The page draws again: "running", and the statistics (as the command reads them) say so.
    ASSERT_TRUE(
        wait_for([&] { return status->get() == brindlecast_core::ingest::kStatusRunning; }, 120s));
    auto running = sample(a);
    ASSERT_TRUE(running);
    EXPECT_FALSE(running->stalled);
    EXPECT_GT(running->accepted, stalled_stats.accepted);
    const auto snap = lib.engine->snapshot();
    ASSERT_NE(source_of(snap, "renderer"), nullptr);
    EXPECT_EQ(source_of(snap, "renderer")->status, "running");
  });
}

TEST(E2eWindows, OverlayTogglesWithItsWindowAttributes) {
  REQUIRE_DISPLAY();
  Sandbox box(false);
  BUILD_APP(app);
  run_app(app, [&](InProcessApp& a, brindlecast_lib::App&) {
    EXPECT_EQ(a.invoke("overlay_open").value, "false");
    Reply opened = a.invoke("overlay_toggle");
    ASSERT_TRUE(opened.ok) << opened.value;
    EXPECT_EQ(opened.value, "true");
    EXPECT_EQ(a.invoke("overlay_open").value, "true");

    auto id = a.shell().native_handle("overlay");
    ASSERT_TRUE(id);
    auto monitor = a.shell().primary_monitor();
    ASSERT_TRUE(monitor);
    const int want_x = static_cast<int>((monitor->width_px / monitor->scale - 300) / 2);
    std::map<std::string, std::string> p;
    std::optional<WinInfo> info;
    // The window manager maps and places the window after the reply.
    EXPECT_TRUE(wait_for(
        [&] {
          p = xprop(*id);
          info = xwininfo(*id);
          return info && info->map_state == "IsViewable" && info->x == want_x && info->y == 56 &&
                 contains(p["_NET_WM_STATE"], "_NET_WM_STATE_ABOVE");
        },
        20s))
        << (info ? std::to_string(info->x) + "," + std::to_string(info->y) + " " + info->map_state
                 : "no window")
        << " state " << p["_NET_WM_STATE"];
    EXPECT_EQ(p["WM_NAME"], "\"Presenter shortcuts\"");
    EXPECT_FALSE(contains(p["_NET_WM_STATE"], "_NET_WM_STATE_BELOW"));
    EXPECT_EQ(p["_NET_WM_DESKTOP"], "4294967295");  // every workspace
    // No decorations: the Motif hints say none, and the window manager put no frame around it.
    EXPECT_TRUE(p.count("_MOTIF_WM_HINTS")) << "no decoration hints";
    const std::string motif = p["_MOTIF_WM_HINTS"];
    EXPECT_TRUE(motif.starts_with("0x2, 0x0, 0x0") || motif.starts_with("0x3, 0x0, 0x0") ||
                motif.starts_with("0x2, 0, 0") || motif.starts_with("2, 0, 0"))
        << motif;
    EXPECT_EQ(p["_NET_FRAME_EXTENTS"], "0, 0, 0, 0");
    // Not resizable: the size hints pin the width to the 300-point panel.
    EXPECT_TRUE(contains(p["WM_NORMAL_HINTS"], "program specified minimum size: 300 by"))
        << p["WM_NORMAL_HINTS"];
    EXPECT_TRUE(contains(p["WM_NORMAL_HINTS"], "program specified maximum size: 300 by"))
        << p["WM_NORMAL_HINTS"];
    EXPECT_EQ(info->width, 300);
    EXPECT_TRUE(contains(p["WM_HINTS"], "Client accepts input or input focus: True"));

    Reply closed = a.invoke("overlay_toggle");
    ASSERT_TRUE(closed.ok) << closed.value;
    EXPECT_EQ(closed.value, "false");
    EXPECT_TRUE(wait_for([&] { return a.invoke("overlay_open").value == "false"; }, 20s));
    EXPECT_FALSE(xwininfo(*id).has_value());
    // And open again.
    EXPECT_EQ(a.invoke("overlay_toggle").value, "true");
    EXPECT_EQ(a.invoke("overlay_open").value, "true");
  });
}

namespace {

// The fake inhibit service's lines for one kind of call.
std::vector<std::string> calls(Child& service, std::string_view method) {
  std::vector<std::string> out;
  for (const auto& line : service.lines())
    if (line.starts_with(std::string(method) + " ")) out.push_back(line);
  return out;
}

constexpr const char* kStealthOpts =
    R"({"opts":{"visible":false,"no_nap":true,"placement":"offscreen"}})";

}  // namespace

TEST(E2eWindows, IdleInhibitorIsHeldWhileTheRendererIsOpen) {
  REQUIRE_DISPLAY();
  Sandbox box(false);
  ASSERT_TRUE(box.bus.ok());
  Child service({BC_FAKE_SCREENSAVER}, {{"DBUS_SESSION_BUS_ADDRESS", box.bus.address()}});
  ASSERT_TRUE(service.wait_for_line("ready", 20s)) << service.output();
  BUILD_APP(app);
  run_app(app, [&](InProcessApp& a, brindlecast_lib::App& lib) {
    ASSERT_TRUE(has_default_camera(lib));
    EXPECT_TRUE(calls(service, "Inhibit").empty());
    Reply opened = a.invoke("renderer_open", kStealthOpts);
    ASSERT_TRUE(opened.ok) << opened.value;
    // Opened again while it is held, which replaces the window: still the one inhibitor, and it
    // is not let go while the old window is gone and the new one not there yet.
    for (int i = 0; i < 3; ++i) {
      opened = a.invoke("renderer_open", kStealthOpts);
      ASSERT_TRUE(opened.ok) << opened.value;
    }
    ASSERT_TRUE(frames_flow(a, 1));
    auto inhibits = calls(service, "Inhibit");
    ASSERT_EQ(inhibits.size(), 1u) << service.output();
    const std::string cookie = inhibits[0].substr(8, inhibits[0].find(' ', 8) - 8);
    EXPECT_EQ(inhibits[0], "Inhibit " + cookie + " BrindleCast|Rendering virtual camera frames");
    EXPECT_TRUE(calls(service, "UnInhibit").empty()) << service.output();

    // Closing the window ends it; the ingest and its watchdog stay, the fallback frame follows
    // 750 ms after the last frame and the statistics keep coming.
    Reply closed = a.invoke("renderer_close");
    ASSERT_TRUE(closed.ok) << closed.value;
    EXPECT_TRUE(wait_for([&] { return !calls(service, "UnInhibit").empty(); }, 20s))
        << service.output();
    EXPECT_EQ(calls(service, "UnInhibit"), std::vector<std::string>{"UnInhibit " + cookie});
    EXPECT_FALSE(a.shell().has_window("renderer"));
    EXPECT_TRUE(wait_for(
        [&] {
          auto s = sample(a);
          return s && s->stalled;
        },
        20s));
    const auto stats_file = box.data / "renderer-stats.log";
    auto lines_of = [&] {
      const std::string text = read_file(stats_file);
      return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    };
    const std::size_t before = lines_of();
    EXPECT_TRUE(wait_for([&] { return lines_of() >= before + 2; }, 40s));
    EXPECT_EQ(calls(service, "Inhibit").size(), 1u);

    // Opened once more: a new inhibitor.
    ASSERT_TRUE(a.invoke("renderer_open", kStealthOpts).ok);
    EXPECT_EQ(calls(service, "Inhibit").size(), 2u) << service.output();
  });
  EXPECT_EQ(app.log_count("no idle inhibitor"), 0u);
}

TEST(E2eWindows, WithoutAnInhibitServiceRenderingGoesOnAndItIsLoggedOnce) {
  REQUIRE_DISPLAY();
  Sandbox box(false);
  ASSERT_TRUE(box.bus.ok());
  BUILD_APP(app);
  run_app(app, [&](InProcessApp& a, brindlecast_lib::App& lib) {
    ASSERT_TRUE(has_default_camera(lib));
    for (int i = 0; i < 2; ++i) {
      Reply opened = a.invoke("renderer_open", kStealthOpts);
      ASSERT_TRUE(opened.ok) << opened.value;
    }
    ASSERT_TRUE(a.invoke("renderer_close").ok);
    EXPECT_TRUE(wait_for([&] { return !a.shell().has_window("renderer"); }, 20s));
    Reply opened = a.invoke("renderer_open", kStealthOpts);
    ASSERT_TRUE(opened.ok) << opened.value;
    EXPECT_TRUE(frames_flow(a, 1));
  });
  EXPECT_EQ(app.log_count("no idle inhibitor on the session; rendering goes on without it"), 1u);
}

// ------------------------------------------------------------------ the real program

namespace {

namespace config = brindlecast_core::config;

std::uint64_t wall_ms_now() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// The wall-clock milliseconds of an output line "2026-01-02T03:04:05.678Z  LEVEL target: text".
std::optional<std::uint64_t> line_time_ms(const std::string& line) {
  std::tm tm{};
  int ms = 0;
  if (std::sscanf(line.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3dZ", &tm.tm_year, &tm.tm_mon,
                  &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &ms) != 7)
    return std::nullopt;
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return static_cast<std::uint64_t>(timegm(&tm)) * 1000 + static_cast<std::uint64_t>(ms);
}

std::optional<std::string> first_line(Child& p, std::string_view part) {
  for (const auto& line : p.lines())
    if (line.find(part) != std::string::npos) return line;
  return std::nullopt;
}

std::optional<config::PersistedState> saved_state(const std::filesystem::path& data) {
  auto read = json::try_read_text<config::PersistedState>(read_file(data / "state.json"),
                                                          json::Unknown::Skip);
  if (!read) return std::nullopt;
  return std::move(read).value();
}

const config::CameraSpec* saved_camera(const config::PersistedState& s, std::string_view id) {
  for (const auto& c : s.cameras)
    if (c.config.id == id) return &c;
  return nullptr;
}

bool saved_source(const config::PersistedState& s, std::string_view id) {
  for (const auto& src : s.sources)
    if (src.id == id) return true;
  return false;
}

// The real brindlecast in the sandbox, ended by closing its main window.
struct RealApp {
  std::uint64_t started_ms = wall_ms_now();
  Child process;
  RealApp(const Sandbox& box, std::map<std::string, std::string> extra = {})
      : process({BC_APP_BINARY}, [&] {
          auto env = box.env();
          for (auto& [k, v] : extra) env[k] = v;
          return env;
        }()) {}

  unsigned long wait_window(const std::string& title, std::chrono::milliseconds limit = 90s) {
    unsigned long id = 0;
    wait_for([&] { return (id = find_window(title, process.pid())) != 0; }, limit);
    return id;
  }
  // Closes the main window (repeated until the toolkit has taken it) and waits for the exit.
  std::optional<int> close() {
    const unsigned long main = wait_window("BrindleCast", 60s);
    std::optional<int> code;
    for (int i = 0; i < 15 && main && !code; ++i) {
      request_close(main);
      code = process.wait_exit(2s);
    }
    if (!code) code = process.wait_exit(30s);
    return code;
  }
};

}  // namespace

TEST(E2eWindows, VcRendererOpensTheRendererAfterThreeSecondsAndStartsTheDefaultCamera) {
  REQUIRE_DISPLAY();
  Sandbox box;
  ASSERT_TRUE(box.extension && box.extension->started());
  RealApp app(box, {{"VC_RENDERER", R"({"visible": true, "no_nap": false})"}});
  ASSERT_TRUE(app.process.wait_for_line("renderer window opened visible=true no_nap=false", 120s))
      << app.process.output();
  auto line = first_line(app.process, "renderer window opened visible=true no_nap=false");
  ASSERT_TRUE(line);
  auto opened_ms = line_time_ms(*line);
  ASSERT_TRUE(opened_ms) << *line;
  EXPECT_GE(*opened_ms, app.started_ms + 3000) << "opened before the 3 s had passed";
  EXPECT_NE(app.wait_window("Renderer (spike)"), 0u) << "no renderer window on the screen";

  // The default camera is started after the opening: saved as running, and its frames reach the
  // camera extension's sink.
  EXPECT_TRUE(wait_for(
      [&] {
        auto s = saved_state(box.data);
        const auto* c = s ? saved_camera(*s, "default") : nullptr;
        return c && c->running;
      },
      90s))
      << read_file(box.data / "state.json");
  EXPECT_TRUE(box.extension->wait_for_line("sink frames received", 90s)) << box.extension->output();
  EXPECT_FALSE(app.process.has("VC_RENDERER")) << app.process.output();
  EXPECT_EQ(app.close(), std::optional<int>(0)) << app.process.output();
}

TEST(E2eWindows, VcRendererWithoutNoNapIsLoggedAndTheCameraStaysStopped) {
  REQUIRE_DISPLAY();
  Sandbox box;
  RealApp app(box, {{"VC_RENDERER", R"({"visible": true})"}});
  ASSERT_TRUE(app.process.wait_for_line("ERROR brindlecast_lib: VC_RENDERER json: ", 120s))
      << app.process.output();
  EXPECT_TRUE(first_line(app.process, "VC_RENDERER json: ")->find("no_nap") != std::string::npos)
      << app.process.output();
  EXPECT_FALSE(app.process.has("renderer window opened visible=true")) << app.process.output();
  auto s = saved_state(box.data);
  ASSERT_TRUE(s);
  const auto* c = saved_camera(*s, "default");
  ASSERT_NE(c, nullptr);
  EXPECT_FALSE(c->running);
  EXPECT_EQ(app.close(), std::optional<int>(0)) << app.process.output();
}

TEST(E2eWindows, FirstRunCreatesTheDefaultsAndASecondStartRestoresThemAndTheLiveRenderer) {
  REQUIRE_DISPLAY();
  Sandbox box;
  ASSERT_TRUE(box.bus.ok());
  {
    RealApp first(box);
    ASSERT_TRUE(first.process.wait_for_line("INFO brindlecast_lib: engine ready", 90s))
        << first.process.output();
    EXPECT_EQ(first.close(), std::optional<int>(0)) << first.process.output();
  }
  auto s = saved_state(box.data);
  ASSERT_TRUE(s) << read_file(box.data / "state.json");
  const auto* camera = saved_camera(*s, "default");
  ASSERT_NE(camera, nullptr);
  EXPECT_EQ(camera->config.name, "BrindleCast Camera");
  EXPECT_EQ(camera->config.width, 1280u);
  EXPECT_EQ(camera->config.height, 720u);
  EXPECT_EQ(camera->config.fps, 30u);
  EXPECT_FALSE(camera->running);
  ASSERT_TRUE(saved_source(*s, "test-pattern"));
  for (const auto& src : s->sources)
    if (src.id == "test-pattern") {
      EXPECT_EQ(src.name, "Test pattern");
      EXPECT_TRUE(src.kind.is<config::SourceKind::TestPattern>());
    }

  // Second start: "default" was live on the renderer under another name. It is restored and
  // started, keeps its name for this run (an active camera is not renamed), the test pattern is
  // restored, and the renderer is reopened hidden and off screen with the inhibitor held.
  config::Layer layer;
  layer.id = "renderer";
  layer.source_id = "renderer";
  layer.rect = {0, 0, 1, 1};
  layer.crop = {0, 0, 1, 1};
  layer.fit = config::Fit::Stretch;
  for (auto& c : s->cameras)
    if (c.config.id == "default") {
      c.config.name = "Studio Cam";
      c.running = true;
      c.composition.layers = {layer};
    }
  const config::PersistedState live_state = *s;
  Child service({BC_FAKE_SCREENSAVER}, {{"DBUS_SESSION_BUS_ADDRESS", box.bus.address()}});
  ASSERT_TRUE(service.wait_for_line("ready", 20s)) << service.output();
  // Starting the camera waits at most 4 s for the extension's device; on a loaded machine that
  // can run out, and then the start is tried again from the same saved state.
  for (int attempt = 0;; ++attempt) {
    std::ofstream(box.data / "state.json", std::ios::trunc) << json::to_pretty(live_state);
    const std::size_t inhibits_before = calls(service, "Inhibit").size();
    RealApp second(box);
    ASSERT_TRUE(wait_for([&] { return second.process.has("engine ready"); }, 120s))
        << second.process.output();
    if (second.process.has("auto-start failed") && attempt < 2) {
      std::printf("the camera did not start in time, again: %s\n",
                  first_line(second.process, "auto-start")->c_str());
      EXPECT_EQ(second.close(), std::optional<int>(0)) << second.process.output();
      continue;
    }
    ASSERT_TRUE(
        second.process.wait_for_line("renderer window opened visible=false no_nap=true", 120s))
        << second.process.output();
    const unsigned long renderer = second.wait_window("Renderer (spike)");
    ASSERT_NE(renderer, 0u);
    std::string fault;
    EXPECT_TRUE(wait_for([&] { return (fault = stealth_fault(renderer)).empty(); }, 30s)) << fault;
    EXPECT_TRUE(wait_for([&] { return calls(service, "Inhibit").size() > inhibits_before; }, 30s));
    EXPECT_EQ(calls(service, "Inhibit").size(), inhibits_before + 1) << service.output();
    EXPECT_TRUE(box.extension->wait_for_line("sink frames received", 90s))
        << box.extension->output() << "\n"
        << second.process.output();
    auto restored = saved_state(box.data);
    ASSERT_TRUE(restored);
    const auto* live = saved_camera(*restored, "default");
    ASSERT_NE(live, nullptr);
    EXPECT_EQ(live->config.name, "Studio Cam") << second.process.output();
    EXPECT_TRUE(live->running);
    EXPECT_TRUE(saved_source(*restored, "test-pattern"));
    EXPECT_FALSE(second.process.has("launch renderer")) << second.process.output();
    EXPECT_EQ(second.close(), std::optional<int>(0)) << second.process.output();
    break;
  }

  // Third start: saved stopped under another name, so it gets its name back.
  s = saved_state(box.data);
  ASSERT_TRUE(s);
  for (auto& c : s->cameras)
    if (c.config.id == "default") {
      c.config.name = "Old name";
      c.running = false;
    }
  std::ofstream(box.data / "state.json", std::ios::trunc) << json::to_pretty(*s);
  {
    RealApp third(box);
    ASSERT_TRUE(third.process.wait_for_line("INFO brindlecast_lib: engine ready", 90s))
        << third.process.output();
    auto renamed = saved_state(box.data);
    ASSERT_TRUE(renamed);
    ASSERT_NE(saved_camera(*renamed, "default"), nullptr);
    EXPECT_EQ(saved_camera(*renamed, "default")->config.name, "BrindleCast Camera");
    EXPECT_EQ(std::count_if(renamed->cameras.begin(), renamed->cameras.end(),
                            [](const auto& c) { return c.config.id == "default"; }),
              1);
    EXPECT_TRUE(saved_source(*renamed, "test-pattern"));
    EXPECT_EQ(third.close(), std::optional<int>(0)) << third.process.output();
  }
}
