// Tests that synthesise keyboard and pointer input through XTest. They share the X server's
// input with the window manager, so CTest runs them one at a time (resource lock x11_input).

#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <thread>

#include "harness.h"
#include "x11_helpers.h"

// X11 last: its macros clash with GoogleTest
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace shell_test {
namespace {

using nlohmann::json;

TEST(ShellWindows, DragRegionMovesTheWindow) {
  REQUIRE_DISPLAY();
  REQUIRE_WINDOW_MANAGER();
  Harness h;
  h.files["/overlay.html"] =
      "<!doctype html><html><body style=\"margin:0\"><div data-drag-region "
      "style=\"position:fixed;inset:0\"></div>"
      "<script src=\"/prelude.js\"></script><script src=\"/t.js\"></script></body></html>";
  h.files["/t.js"] = "report('ready')";
  int start_x = -1, end_x = -1, start_y = -1, end_y = -1;
  ASSERT_TRUE(h.run([&](sh::App& app) {
    sh::WindowOptions o;
    o.label = "overlay";
    o.page = "overlay.html";
    o.width = 300;
    o.height = 52;
    o.decorations = false;
    o.resizable = false;
    o.position = std::make_pair(100, 100);
    o.always_on_top = true;  // nothing of a test running beside this one lies over it
    ASSERT_TRUE(app.create_window(o));
    ASSERT_TRUE(pump_until([&] { return !h.reported("ready").empty(); }, std::chrono::seconds(20)));
    auto xid = app.native_handle("overlay");
    ASSERT_TRUE(xid);
    ASSERT_TRUE(
        pump_until([&] { return xwininfo_value(xwininfo(*xid), "Absolute upper-left X") == 100; },
                   std::chrono::seconds(10)));
    start_x = xwininfo_value(xwininfo(*xid), "Absolute upper-left X");
    start_y = xwininfo_value(xwininfo(*xid), "Absolute upper-left Y");
    Display* d = XOpenDisplay(nullptr);
    ASSERT_TRUE(d);
    XTestFakeMotionEvent(d, -1, 150, 120, CurrentTime);
    XTestFakeButtonEvent(d, 1, True, CurrentTime);
    XFlush(d);
    // The move begins when the page's drag request has gone through the shell to the window
    // manager, which can take a while on a busy machine; motion before that moves nothing.
    // Nudge the pointer until the window follows, then drag from there.
    int nudge = 0;
    bool moving = pump_until(
        [&] {
          if (xwininfo_value(xwininfo(*xid), "Absolute upper-left X") != start_x) return true;
          nudge = nudge == 24 ? 12 : 24;  // beyond the window manager's 10-pixel edge resistance
          XTestFakeMotionEvent(d, -1, 150 + nudge, 120, CurrentTime);
          XFlush(d);
          pump_until([] { return false; }, std::chrono::milliseconds(20));
          return false;
        },
        std::chrono::seconds(20));
    ASSERT_TRUE(moving) << "the window never followed the pointer";
    const int px0 = 150 + nudge;
    for (int step = 1; step <= 10; ++step) {
      XTestFakeMotionEvent(d, -1, px0 + step * 30, 120 + step * 20, CurrentTime);
      XFlush(d);
      pump_until([] { return false; },
                 std::chrono::milliseconds(10));  // let the window manager follow
    }
    // The window follows the pointer while the button is held: 300 right and 200 down from where
    // the move began (the pointer stood at x 150, 162 or 174 then, y 120), give or take the
    // window manager's 10-pixel edge resistance against windows of tests running beside this one.
    // While it has not arrived, the pointer keeps twitching by a pixel at the end of the drag, so
    // a motion the busy window manager has missed is made up for.
    auto arrived = [](int x, int y) { return x >= 378 && x <= 434 && y >= 290 && y <= 310; };
    int twitch = 0;
    EXPECT_TRUE(pump_until(
        [&] {
          auto i = xwininfo(*xid);
          if (arrived(xwininfo_value(i, "Absolute upper-left X"),
                      xwininfo_value(i, "Absolute upper-left Y")))
            return true;
          twitch ^= 1;
          XTestFakeMotionEvent(d, -1, px0 + 300 + twitch, 320, CurrentTime);
          XFlush(d);
          pump_until([] { return false; }, std::chrono::milliseconds(20));
          return false;
        },
        std::chrono::seconds(10)))
        << xwininfo(*xid);
    XTestFakeButtonEvent(d, 1, False, CurrentTime);
    XFlush(d);
    XCloseDisplay(d);
    end_x = xwininfo_value(xwininfo(*xid), "Absolute upper-left X");
    end_y = xwininfo_value(xwininfo(*xid), "Absolute upper-left Y");
    app.quit(0);
  }));
  EXPECT_EQ(start_x, 100);
  EXPECT_EQ(start_y, 100);
  EXPECT_GE(end_x, 378);  // dragged about 300 right and 200 down
  EXPECT_LE(end_x, 434);
  EXPECT_GE(end_y, 290);
  EXPECT_LE(end_y, 310);
}

TEST(ShellShortcuts, GlobalShortcutReportsPressAndReleaseUntilUnregistered) {
  REQUIRE_DISPLAY();
  Harness h;
  h.files["/index.html"] = page("/t.js");
  h.files["/t.js"] = R"JS(
(async () => {
  await S.globalShortcut.unregisterAll();
  await S.globalShortcut.register(['CommandOrControl+Alt+D'], (e) => report('shortcut', e));
  await S.globalShortcut.register('CommandOrControl+Alt+1', (e) => report('shortcut', e));
  let again = 'registered twice';
  try { await S.globalShortcut.register('Ctrl+Alt+D', () => {}); } catch (e) { again = e; }
  let bad = 'accepted';
  try { await S.globalShortcut.register('Ctrl+Nope', () => {}); } catch (e) { bad = e; }
  await report('registered', {again, bad});
  S.event.listen('unregister', async () => { await S.globalShortcut.unregisterAll(); await report('unregistered'); });
})();
)JS";
  std::thread presser;
  std::atomic<bool> seen_pair{false};
  bool free_after = false;
  auto press = [](std::vector<KeySym> keys) {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return;
    for (KeySym k : keys) XTestFakeKeyEvent(d, XKeysymToKeycode(d, k), True, CurrentTime);
    for (auto it = keys.rbegin(); it != keys.rend(); ++it)
      XTestFakeKeyEvent(d, XKeysymToKeycode(d, *it), False, CurrentTime);
    XFlush(d);
    XCloseDisplay(d);
  };
  int events = 0;
  h.on_report = [&](const std::string& name, const std::string&) {
    if (name == "registered") {
      presser = std::thread([&] {
        press({XK_Control_L, XK_Shift_L, XK_d});  // Shift added: no match
        // pressed again until it is seen: a window manager's own grab (a move in another test)
        // can swallow a press; the guard of the harness bounds this
        for (int i = 0; i < 200 && !seen_pair; ++i) {
          press({XK_Control_L, XK_Alt_L, XK_d});
          for (int w = 0; w < 20 && !seen_pair; ++w)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      });
    }
    if (name == "shortcut" && ++events == 2) {
      seen_pair = true;
      h.app.emit_to("main", "unregister", "null");
    }
    if (name == "unregistered") {
      if (presser.joinable()) presser.join();
      // the grab is gone: another client can take the same key now
      Display* d = XOpenDisplay(nullptr);
      ASSERT_TRUE(d);
      static bool failed;
      failed = false;
      auto old = XSetErrorHandler([](Display*, XErrorEvent*) -> int {
        failed = true;
        return 0;
      });
      KeyCode kc = XKeysymToKeycode(d, XK_d);
      XGrabKey(d, kc, ControlMask | Mod1Mask, DefaultRootWindow(d), False, GrabModeAsync,
               GrabModeAsync);
      XSync(d, False);
      XUngrabKey(d, kc, ControlMask | Mod1Mask, DefaultRootWindow(d));
      XSync(d, False);
      XSetErrorHandler(old);
      XCloseDisplay(d);
      free_after = !failed;
      h.app.quit(0);
    }
  };
  bool finished = h.run([](sh::App& app) {
    sh::WindowOptions w;
    w.label = "main";
    ASSERT_TRUE(app.create_window(w));
  });
  seen_pair = true;
  if (presser.joinable()) presser.join();
  ASSERT_TRUE(finished);
  auto registered = json::parse(h.last("registered"));
  EXPECT_EQ(registered["again"], "shortcut already registered: Ctrl+Alt+D");
  EXPECT_NE(registered["bad"].get<std::string>().find("invalid shortcut"), std::string::npos);
  auto got = h.reported("shortcut");
  ASSERT_GE(got.size(), 2u);  // a press that raced the unregistering may add a pair
  EXPECT_EQ(json::parse(got[0]),
            json::parse(R"({"shortcut":"CommandOrControl+Alt+D","state":"Pressed"})"));
  EXPECT_EQ(json::parse(got[1]),
            json::parse(R"({"shortcut":"CommandOrControl+Alt+D","state":"Released"})"));
  EXPECT_TRUE(free_after);
}

}  // namespace
}  // namespace shell_test
