// Window attributes as the X server and window manager see them, the stealth window that keeps
// rendering WebGL, the file dialog and global shortcuts.

#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <string_view>
#include <thread>
#include <vector>

#include "harness.h"
#include "x11_helpers.h"

// X11 last: its macros clash with GoogleTest
#include <gdk/gdkx.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/shape.h>
#include <X11/keysym.h>

namespace shell_test {
namespace {

using nlohmann::json;

// One run takes two windows through their whole life: creation, properties, position, size,
// minimise, close and destroy. The order matters, since later steps reuse the overlay and main
// windows made at the start. State that the window manager sets is polled with pump_until, because
// it arrives some time after the request.
TEST(ShellWindows, AttributesReachTheXServerAndWindowManager) {
  REQUIRE_DISPLAY();
  REQUIRE_WINDOW_MANAGER();
  Harness h;
  h.files["/index.html"] = page("/main.js");
  h.files["/overlay.html"] = page("/overlay.js");
  h.files["/main.js"] = "";
  h.files["/overlay.js"] =
      "S.event.listen('grow', () => S.window.getCurrentWindow().setSize({width: 300, height: 140})"
      ".catch(e => report('grow-failed', e))); report('overlay-ready');";
  ASSERT_TRUE(h.run([&](sh::App& app) {
    sh::WindowOptions main;
    main.label = "main";
    main.title = "BrindleCast";
    main.width = 1280;
    main.height = 860;
    main.min_size = std::make_pair(900.0, 620.0);
    ASSERT_TRUE(app.create_window(main));
    sh::WindowOptions o;
    o.label = "overlay";
    o.page = "overlay.html";
    o.title = "Presenter shortcuts";
    o.width = 300;
    o.height = 52;
    o.resizable = false;
    o.decorations = false;
    o.transparent = true;
    o.always_on_top = true;
    o.all_workspaces = true;
    o.shadow = false;
    ASSERT_TRUE(app.create_window(o));
    // Labels are unique: a second window with a label in use is refused with an error, and the
    // first one stays.
    auto dup = app.create_window(o);
    ASSERT_FALSE(dup.ok());
    EXPECT_NE(dup.error().find("already exists"), std::string::npos);

    auto xid = app.native_handle("overlay");
    auto main_xid = app.native_handle("main");
    ASSERT_TRUE(xid && main_xid);
    EXPECT_EQ(*xid,
              gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(app.gtk_window("overlay")))));
    EXPECT_TRUE(pump_until(
        [&] {
          auto p = xprop(*xid);
          // on all workspaces: the sticky state, or (openbox) the all-desktops desktop number
          return p.find("_NET_WM_STATE_ABOVE") != std::string::npos &&
                 (p.find("_NET_WM_STATE_STICKY") != std::string::npos ||
                  p.find("_NET_WM_DESKTOP(CARDINAL) = 4294967295") != std::string::npos);
        },
        std::chrono::seconds(10)))
        << xprop(*xid);
    std::string p = xprop(*xid);
    EXPECT_NE(p.find("_NET_WM_NAME(UTF8_STRING) = \"Presenter shortcuts\""), std::string::npos)
        << p;
    // The first number, 0x2, says that only the decorations field is set; the third is that field,
    // and 0x0 there asks for no frame.
    EXPECT_NE(p.find("_MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = 0x2, 0x0, 0x0"), std::string::npos)
        << p;  // no decorations
    // A fixed size reaches the window manager as equal minimum and maximum hints, here both the
    // created 300 by 52.
    EXPECT_NE(p.find("program specified minimum size: 300 by 52"), std::string::npos) << p;
    EXPECT_NE(p.find("program specified maximum size: 300 by 52"), std::string::npos)
        << p;  // not resizable
    std::string info = xwininfo(*xid);
    EXPECT_EQ(xwininfo_value(info, "Width"), 300);
    EXPECT_EQ(xwininfo_value(info, "Height"), 52);
    EXPECT_EQ(xwininfo_value(info, "Depth"), 32);  // transparent window: an RGBA visual
    std::string mp = xprop(*main_xid);
    EXPECT_NE(mp.find("program specified minimum size: 900 by 620"), std::string::npos) << mp;
    // The main window never asked to stay on top, so this shows that the overlay's option did not
    // leak to another window.
    EXPECT_EQ(mp.find("_NET_WM_STATE_ABOVE"), std::string::npos);
    EXPECT_EQ(xwininfo_value(xwininfo(*main_xid), "Width"), 1280);

    // monitor and position in logical pixels
    auto monitor = app.primary_monitor();
    ASSERT_TRUE(monitor);
    std::string dpy = capture("xdpyinfo 2>/dev/null");
    auto dims = dpy.find("dimensions:");
    ASSERT_NE(dims, std::string::npos);
    int screen_w = 0, screen_h = 0;
    ASSERT_EQ(std::sscanf(dpy.c_str() + dims, "dimensions: %dx%d", &screen_w, &screen_h), 2);
    EXPECT_EQ(monitor->width_px, screen_w);
    EXPECT_EQ(monitor->height_px, screen_h);
    EXPECT_EQ(monitor->scale, 1.0);
    // Centres the 300 wide overlay in logical pixels: on a 1920 pixel monitor at scale 1, (1920 -
    // 300) / 2 gives x = 810.
    int x = static_cast<int>((monitor->width_px / monitor->scale - 300) / 2);
    EXPECT_TRUE(app.set_window_position("overlay", x, 56));
    EXPECT_TRUE(pump_until(
        [&] {
          auto i = xwininfo(*xid);
          return xwininfo_value(i, "Absolute upper-left X") == x &&
                 xwininfo_value(i, "Absolute upper-left Y") == 56;
        },
        std::chrono::seconds(10)))
        << xwininfo(*xid);

    // the page sets its own inner size
    ASSERT_TRUE(
        pump_until([&] { return !h.reported("overlay-ready").empty(); }, std::chrono::seconds(20)));
    // The page's listener answers this event with setSize, so the height goes from 52 to 140
    // although the window is not resizable by the user.
    EXPECT_TRUE(app.emit_to("overlay", "grow", "null"));
    EXPECT_TRUE(pump_until([&] { return xwininfo_value(xwininfo(*xid), "Height") == 140; },
                           std::chrono::seconds(10)))
        << xwininfo(*xid);

    // minimise, then close request and immediate destroy
    EXPECT_TRUE(app.minimize_window("main"));
    EXPECT_TRUE(pump_until(
        [&] { return xprop(*main_xid).find("_NET_WM_STATE_HIDDEN") != std::string::npos; },
        std::chrono::seconds(10)))
        << xprop(*main_xid);
    // Closing is only a request, so the window's end is awaited; destroy_window below must have
    // taken effect by the time it returns.
    EXPECT_TRUE(app.close_window("overlay"));
    EXPECT_TRUE(pump_until([&] { return !app.has_window("overlay"); }, std::chrono::seconds(10)));
    EXPECT_FALSE(app.close_window("overlay").ok());  // gone: an error, not a crash
    // A third window stays open so that window_labels still has one entry to show once the other
    // two are gone.
    sh::WindowOptions keep;
    keep.label = "renderer";
    ASSERT_TRUE(app.create_window(keep));
    EXPECT_TRUE(app.destroy_window("main"));
    EXPECT_FALSE(app.has_window("main"));
    EXPECT_EQ(app.window_labels(), std::vector<std::string>{"renderer"});
    app.quit(0);
  }));
}

// The run callback only starts a worker, which makes the window and asks for its handle from
// outside the main thread. The page's own report then ends the run.
TEST(ShellWindows, WindowCallsFromAnotherThreadRunOnTheMainThread) {
  REQUIRE_DISPLAY();
  Harness h;
  h.files["/index.html"] = page("/t.js");
  h.files["/t.js"] = "report('up')";
  // Starts as a failure, so the check at the end passes only if the worker really stored a
  // success.
  sh::Result<void> created = sh::Err("not run"), duplicate;
  std::optional<unsigned long> handle;
  std::thread worker;
  h.on_report = [&](const std::string& name, const std::string&) {
    if (name == "up") h.app.quit(0);
  };
  ASSERT_TRUE(h.run([&](sh::App& app) {
    // The app is captured by copy and the rest by reference. The captured locals belong to the
    // test body and stay alive until the join below.
    worker = std::thread([&, app] {
      sh::WindowOptions w;
      w.label = "main";
      w.visible = false;
      created = app.create_window(w);
      duplicate = app.create_window(w);
      handle = app.native_handle("main");
    });
  }));
  // The worker writes the results without a lock, so they may be read only after this join.
  worker.join();
  EXPECT_TRUE(created);
  EXPECT_FALSE(duplicate.ok());
  EXPECT_TRUE(handle.has_value());
  EXPECT_EQ(h.reported("up").size(), 1u);  // a hidden window still loads and runs its page
}

// The file is registered as /renderer.html without a query, so the page can load only if the text
// from '?' on is left out of the lookup, while location.search must still carry all of it.
TEST(ShellWindows, PageWithAQueryStringIsServedByItsPathAndReadsItsParameters) {
  REQUIRE_DISPLAY();
  Harness h;
  h.files["/renderer.html"] = page("/r.js");
  h.files["/r.js"] =
      "report('url', {path: location.pathname, search: location.search}).then(() => "
      "report('done'));";
  ASSERT_TRUE(h.run([](sh::App& app) {
    sh::WindowOptions w;
    w.label = "renderer";
    w.page = "renderer.html?w=1920&h=1080&loop=timer&path=readpixels&bench=0&lose=0&probe=1";
    ASSERT_TRUE(app.create_window(w));
  }));
  // Both sides are compared as JSON objects, so the order of the keys in the page's report does
  // not matter.
  EXPECT_EQ(json::parse(h.last("url")),
            json({{"path", "/renderer.html"},
                  {"search", "?w=1920&h=1080&loop=timer&path=readpixels&bench=0&lose=0&probe=1"}}));
}

// The renderer page draws one WebGL frame per backend tick (skipping a tick while its previous
// frame is still being sent, as the studio renderer does). It runs 45 ticks visible, then 45
// ticks as a stealth window under another window: the stealth phase must keep the visible
// phase's rate, for the tick-driven frames and for display-refresh callbacks (which stop in a
// hidden, unmapped view: about 1 against 90 when tried). Comparing the two phases keeps the
// check fair on a loaded machine.
TEST(ShellWindows, StealthWindowKeepsRenderingWebGLAtTheTimerRate) {
  REQUIRE_DISPLAY();
  REQUIRE_WINDOW_MANAGER();
  Harness h;
  h.files["/index.html"] = page("/cover.js");
  h.files["/cover.js"] = "report('cover')";
  h.files["/renderer.html"] = page("/renderer.js");
  // The pending flag allows one frame in flight: it is set before the pixels are sent and cleared
  // when the command settles, even on failure. A slow machine thus draws fewer frames instead of
  // queueing them. Ready is reported last, after the tick listener has been registered.
  h.files["/renderer.js"] = R"JS(
const canvas = document.createElement('canvas');
canvas.width = 320; canvas.height = 180;
document.body.appendChild(canvas);
const gl = canvas.getContext('webgl', {preserveDrawingBuffer: false});
const pixels = new Uint8Array(320 * 180 * 4);
let frame = 0, pending = false;
S.event.listen('renderer-tick', () => {
  if (pending) return;
  frame++;
  gl.clearColor((frame % 255) / 255, 0.5, 0.25, 1);
  gl.clear(gl.COLOR_BUFFER_BIT);
  gl.readPixels(0, 0, 320, 180, gl.RGBA, gl.UNSIGNED_BYTE, pixels);
  pending = true;
  S.core.invoke('frame', pixels).finally(() => pending = false);
});
// display-refresh callbacks, the other loop the renderer page can run on
let refreshes = 0;
const onRefresh = () => { refreshes++; requestAnimationFrame(onRefresh); };
requestAnimationFrame(onRefresh);
S.event.listen('phase-end', async () => { const n = refreshes; refreshes = 0; await report('refreshes', n); });
report('ready', !!gl);
)JS";
  // These are shared between the ticker thread, which sets the phase, and the router, which counts
  // each arriving frame under the phase of that moment.
  std::atomic<int> phase{0};
  std::atomic<int> frames[2] = {0, 0};
  std::atomic<int> bad{0};
  // Checks the first pixel of each frame, 320 * 180 * 4 = 230400 bytes in all. Half of 255 is
  // 127.5 and a quarter is 63.75, so either rounding is accepted. Red changes with every frame and
  // is left unchecked.
  h.router = [&](sh::Request& r) -> bool {
    if (r.name != "frame") return false;
    ++frames[phase.load()];
    // the page's WebGL clear colour: green 0.5, blue 0.25, alpha 1
    if (!(r.body.size() == 320 * 180 * 4 && r.body[1] >= 127 && r.body[1] <= 128 &&
          r.body[2] >= 63 && r.body[2] <= 64 && r.body[3] == 255))
      ++bad;
    return r.reply.null();
  };
  std::thread ticker;
  std::string stealth_props, map_state;
  int input_rects = -1;
  bool webgl = false;
  int ready = 0;
  h.on_report = [&](const std::string& name, const std::string& value) {
    // The page sends one refresh count per phase-end event, so the second one means that both
    // phases are over.
    if (name == "refreshes" && h.reported("refreshes").size() == 2) {
      h.app.quit(0);
      return;
    }
    if (name == "ready") webgl = value == "true";
    // Only the ready and cover reports raise the counter, and the ticker starts at the second of
    // them, whichever page is first. Ticks sent before the renderer listens would be lost from the
    // visible count.
    if ((name != "ready" && name != "cover") || ++ready != 2) return;
    // The clock needs its own thread, because its sleeps would otherwise hold up the main loop
    // that the windows depend on.
    ticker = std::thread([&, app = h.app] {
      // the backend's frame clock: one tick every 33 ms
      auto run_ticks = [&app] {
        // Sleeping until fixed times keeps the rate steady: one late tick does not push back the
        // following ones, and 45 ticks take about 1.5 seconds.
        auto next = std::chrono::steady_clock::now();
        for (int i = 0; i < 45; ++i) {
          app.emit_to("renderer", "renderer-tick", "null");
          next += std::chrono::milliseconds(33);
          std::this_thread::sleep_until(next);
        }
      };
      run_ticks();
      // The page reports its refresh count and sets it back to zero, so the two phases are counted
      // apart.
      app.emit_to("renderer", "phase-end", "null");
      EXPECT_TRUE(app.stealth_window("renderer"));
      // At 800 by 500 the cover now spans 50 to 850 across and 50 to 550 down, which encloses the
      // renderer's 100 to 740 and 100 to 460.
      EXPECT_TRUE(app.set_window_position("main", 50, 50));  // the cover now lies over the renderer
      auto xid = app.native_handle("renderer");
      std::atomic<bool> checked{false};
      // The posted function uses xid and checked by reference, so this thread must not move on
      // before it has finished; the flag is therefore set as its last step.
      app.post([&] {
        // the window manager applies each requested state on its own: wait for both
        pump_until(
            [&] {
              auto p = xprop(*xid);
              return p.find("_NET_WM_STATE_BELOW") != std::string::npos &&
                     p.find("_NET_WM_STATE_SKIP_TASKBAR") != std::string::npos;
            },
            std::chrono::seconds(10));
        stealth_props = xprop(*xid);
        map_state = xwininfo(*xid);
        Display* d = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
        int ordering = 0;
        // An empty input region has no rectangles, so clicks pass through to whatever lies below.
        // The count starts at -1, which tells a query that never ran from a real zero.
        XRectangle* rects = XShapeGetRectangles(d, *xid, ShapeInput, &input_rects, &ordering);
        if (rects) XFree(rects);
        checked = true;
      });
      while (!checked) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      // Switched only after the stealth state has been read, so frames that arrive during the
      // changeover still count for the visible phase.
      phase = 1;
      run_ticks();
      app.emit_to("renderer", "phase-end", "null");
    });
  };
  ASSERT_TRUE(h.run([](sh::App& app) {
    sh::WindowOptions r;
    r.label = "renderer";
    r.page = "renderer.html";
    r.width = 640;
    r.height = 360;
    r.position = std::make_pair(100, 100);
    ASSERT_TRUE(app.create_window(r));
    sh::WindowOptions cover;  // an ordinary window, first beside the renderer
    cover.label = "main";
    cover.width = 800;
    cover.height = 500;
    // The renderer ends at x = 740, so a cover starting at 1000 leaves it uncovered during the
    // visible phase.
    cover.position = std::make_pair(1000, 500);
    ASSERT_TRUE(app.create_window(cover));
  }));
  // The thread exists only if both pages reported; joining one that never started would throw.
  if (ticker.joinable()) ticker.join();
  EXPECT_TRUE(webgl);
  EXPECT_NE(stealth_props.find("_NET_WM_STATE_BELOW"), std::string::npos) << stealth_props;
  EXPECT_NE(stealth_props.find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos) << stealth_props;
  // Full opacity is 4294967295, so this value is one percent of it, rounded down: almost
  // invisible, yet still a mapped window.
  EXPECT_NE(stealth_props.find("_NET_WM_WINDOW_OPACITY(CARDINAL) = 42949672"), std::string::npos)
      << stealth_props;
  // IsViewable means mapped, whether or not other windows cover it. An unmapped window would lose
  // its refresh callbacks.
  EXPECT_NE(map_state.find("Map State: IsViewable"), std::string::npos) << map_state;
  EXPECT_EQ(input_rects, 0) << "the stealth window must not take input";
  int visible = frames[0].load(), stealth = frames[1].load();
  // A minimum for the visible phase keeps the ratio below meaningful: with no frames at all, 0
  // against 0 would pass.
  EXPECT_GE(visible, 15) << "visible phase: " << visible << " frames of 45 ticks";
  // Whole-number form of "at least 70 percent": 45 visible frames need 315, so 32 stealth frames
  // pass and 31 do not.
  EXPECT_GE(stealth * 10, visible * 7)
      << "stealth " << stealth << " vs visible " << visible << " frames";
  EXPECT_EQ(bad.load(), 0);
  auto refreshes = h.reported("refreshes");
  ASSERT_EQ(refreshes.size(), 2u);
  int visible_refreshes = std::stoi(refreshes[0]), stealth_refreshes = std::stoi(refreshes[1]);
  EXPECT_GE(visible_refreshes, 15);
  EXPECT_GE(stealth_refreshes * 10, visible_refreshes * 7)
      << "display refreshes: stealth " << stealth_refreshes << " vs visible " << visible_refreshes;
}

// The first widget of a type in a widget's tree, internal children included.
GtkWidget* find_widget_of_type(GtkWidget* widget, const char* type_name) {
  // Matches the exact type name, not subclasses. A name is used because GtkPathBar is private to
  // GTK and has no public type check.
  if (std::string_view(G_OBJECT_TYPE_NAME(widget)) == type_name) return widget;
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  // The GTK callback is a plain C function and cannot capture, so the wanted name and the result
  // travel through its data pointer.
  struct Search {
    const char* type_name;
    GtkWidget* found = nullptr;
  } search{type_name};
  // Unlike gtk_container_foreach, this also visits the internal children that composite widgets
  // hide. It cannot stop early, so the callback skips the remaining children once one is found.
  gtk_container_forall(
      GTK_CONTAINER(widget),
      [](GtkWidget* child, gpointer data) {
        auto* s = static_cast<Search*>(data);
        if (!s->found) s->found = find_widget_of_type(child, s->type_name);
      },
      &search);
  return search.found;
}

// Whether the chooser's path bar shows the home folder's button with its icon. GTK 3 looks the
// home icon up in the background when a bar first makes that button, and aborts the process in
// the lookup's callback when the button was thrown away meanwhile (the bar rebuilt for another
// folder). A user takes longer than that lookup to move elsewhere; a test must wait for it.
bool home_button_has_its_icon(GtkWidget* dialog) {
  GtkWidget* bar = find_widget_of_type(dialog, "GtkPathBar");
  if (!bar) return false;
  // The button's label is the folder's last path part, so /home/user gives "user". The string is
  // allocated and freed below.
  char* home = g_filename_display_basename(g_get_home_dir());
  bool found = false;
  GList* buttons = gtk_container_get_children(GTK_CONTAINER(bar));
  for (GList* b = buttons; b && !found; b = b->next) {
    GtkWidget* box = GTK_IS_BIN(b->data) ? gtk_bin_get_child(GTK_BIN(b->data)) : nullptr;
    if (!box || !GTK_IS_BOX(box)) continue;  // the home button holds an icon and a label
    bool named = false, icon = false;
    GList* parts = gtk_container_get_children(GTK_CONTAINER(box));
    for (GList* p = parts; p; p = p->next) {
      if (GTK_IS_LABEL(p->data))
        named = std::string_view(gtk_label_get_text(GTK_LABEL(p->data))) == home;
      // The image stays empty until the icon lookup has delivered, so any other storage type means
      // that the callback is done.
      if (GTK_IS_IMAGE(p->data))
        icon = gtk_image_get_storage_type(GTK_IMAGE(p->data)) != GTK_IMAGE_EMPTY;
    }
    g_list_free(parts);
    found = named && icon;
  }
  g_list_free(buttons);
  g_free(home);
  return found;
}

// The page opens the dialog twice in turn while the test plays the user from the C++ side: it
// finds the dialog among the toplevel windows, accepts a file the first time and cancels the
// second time.
TEST(ShellDialog, FileOpenDialogWithFiltersAnswersThePathOrNull) {
  REQUIRE_DISPLAY();
  // A portal would show the chooser from another process, where find_dialog could not reach it.
  setenv("GTK_USE_PORTAL", "0", 1);
  setenv("GSETTINGS_BACKEND", "memory", 1);  // the chooser saves its settings; keep them in memory
  Harness h;
  // The upper-case extension goes with a filter that lists only "mp4", so the name matches only if
  // case is ignored.
  std::string video = (h.dir / "clip.MP4").string();
  FILE* f = std::fopen(video.c_str(), "w");
  ASSERT_TRUE(f);
  std::fclose(f);
  h.files["/index.html"] = page("/t.js");
  h.files["/t.js"] = R"JS(
(async () => {
  const opts = {multiple: false, filters: [{name: 'Video', extensions: ['mp4', 'mov', 'm4v', 'avi', 'mkv', 'webm']}]};
  await report('picked', await S.dialog.open(opts));
  await report('cancelled', await S.dialog.open(opts));
  await report('done');
})();
)JS";
  std::vector<std::string> filter_names;
  bool accepts_upper = false, rejects_text = true;
  // Only visible dialogs count, so one that has been answered and hidden is not taken for the
  // next. The list is freed, but its windows are not owned here.
  auto find_dialog = []() -> GtkWidget* {
    GtkWidget* found = nullptr;
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next)
      if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data)))
        found = GTK_WIDGET(l->data);
    g_list_free(all);
    return found;
  };
  ASSERT_TRUE(h.run([&](sh::App& app) {
    sh::WindowOptions w;
    w.label = "main";
    ASSERT_TRUE(app.create_window(w));
    GtkWidget* dialog = nullptr;
    ASSERT_TRUE(
        pump_until([&] { return (dialog = find_dialog()) != nullptr; }, std::chrono::seconds(20)));
    GSList* filters = gtk_file_chooser_list_filters(GTK_FILE_CHOOSER(dialog));
    for (GSList* l = filters; l; l = l->next) {
      auto* filter = GTK_FILE_FILTER(l->data);
      filter_names.push_back(gtk_file_filter_get_name(filter));
      GtkFileFilterInfo info{};
      // Tells GTK which fields are filled in; a filter rule that needs any other field does not
      // match.
      info.contains = GTK_FILE_FILTER_DISPLAY_NAME;
      info.display_name = "CLIP.MP4";
      accepts_upper = gtk_file_filter_filter(filter, &info);
      info.display_name = "notes.txt";
      rejects_text = !gtk_file_filter_filter(filter, &info);
    }
    g_slist_free(filters);
    // Given no folder, it opens in the home folder (not on the Recent page).
    EXPECT_TRUE(pump_until(
        [&] {
          char* folder = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(dialog));
          bool home = folder && std::string(folder) == g_get_home_dir();
          g_free(folder);
          return home;
        },
        std::chrono::seconds(20)));
    // Must come before the file is chosen, since that moves the chooser to another folder and
    // rebuilds the path bar.
    EXPECT_TRUE(
        pump_until([&] { return home_button_has_its_icon(dialog); }, std::chrono::seconds(20)));
    // The chooser loads the folder and selects the file later, so the name is polled until it
    // matches; accepting sooner could answer without the file.
    gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(dialog), video.c_str());
    EXPECT_TRUE(pump_until(
        [&] {
          char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
          bool ok = name && video == name;
          g_free(name);
          return ok;
        },
        std::chrono::seconds(20)));
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    ASSERT_TRUE(
        pump_until([&] { return !h.reported("picked").empty(); }, std::chrono::seconds(20)));
    ASSERT_TRUE(
        pump_until([&] { return (dialog = find_dialog()) != nullptr; }, std::chrono::seconds(20)));
    // Cancelling also throws the path bar away, so the second dialog needs the same wait for its
    // icon.
    EXPECT_TRUE(
        pump_until([&] { return home_button_has_its_icon(dialog); }, std::chrono::seconds(20)));
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  }));
  EXPECT_EQ(filter_names, std::vector<std::string>{"Video"});
  EXPECT_TRUE(accepts_upper);
  EXPECT_TRUE(rejects_text);
  // Reports hold JSON text, so the path is compared in its quoted and escaped form, while a
  // cancelled dialog gives a bare null.
  EXPECT_EQ(h.last("picked"), json(video).dump());
  EXPECT_EQ(h.last("cancelled"), "null");
}

}  // namespace
}  // namespace shell_test
