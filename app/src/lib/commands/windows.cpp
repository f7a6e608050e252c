// Renderer and overlay windows.

#include <fstream>

#include "lib/app_state.h"
#include "lib/commands/commands.h"
#include "lib/renderer.h"

namespace brindlecast_lib::commands {
namespace {

namespace sh = brindlecast_platform::shell;

constexpr std::string_view kRenderer = "renderer";
constexpr std::string_view kOverlay = "overlay";

// The shell, or a failure for router tests that run without one.
const sh::App& shell_of(const Call& c) {
  // Thrown while the arguments are still being read, so no work is created for a call that needs a
  // window.
  if (c.shell() == nullptr) throw router::ArgError("no window shell");
  return *c.shell();
}

// Dots and slashes are refused because the name becomes part of a file name: "run_2" passes, "a/b"
// and "a.b" do not.
bool good_report_name(std::string_view name) {
  for (const char ch : name) {
    const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                    (ch >= '0' && ch <= '9') || ch == '_' || ch == '-';
    if (!ok) return false;
  }
  return true;
}

sh::WindowOptions overlay_window() {
  sh::WindowOptions w;
  w.label = std::string(kOverlay);
  w.page = "overlay.html";
  w.title = "Presenter shortcuts";
  w.width = 300;
  w.height = 52;
  w.resizable = false;
  w.decorations = false;
  w.transparent = true;
  w.always_on_top = true;
  w.all_workspaces = true;
  w.shadow = false;
  w.visible = true;
  w.focused = true;
  return w;
}

}  // namespace

// The overlay's logical x on a primary monitor: centred for its 300-point width.
int overlay_x(int monitor_width_px, double scale) {
  // Pixels become points before the width is subtracted: 2880 px at scale 2 is 1440 points, giving
  // x = 570. A zero or negative scale counts as 1, so 1920 px then gives 810.
  return static_cast<int>((monitor_width_px / (scale > 0 ? scale : 1.0) - 300) / 2);
}

// Each handler reads its arguments from the call first and returns a closure that does the work
// later. The closures capture `shell` by value, which copies the App behind the reference, so they
// do not depend on the call for it.
void add_window_commands(Table& t) {
  t.add("renderer_open", Runs::Pool, [](Call& c) -> Work {
    auto app = c.app();
    auto opts = c.req<RendererOpts>("opts");
    const sh::App& shell = shell_of(c);
    return [app, opts, shell] {
      auto opened = renderer::open(*app, shell, opts);
      return opened ? Answer::nothing() : Answer::failure(opened.error());
    };
  });
  t.add("renderer_close", Runs::Sync, [](Call& c) -> Work {
    c.app();
    const sh::App& shell = shell_of(c);
    return [shell] {
      // Closing a renderer that is not open succeeds, so the caller need not know its state.
      if (!shell.has_window(kRenderer)) return Answer::nothing();
      auto closed = shell.close_window(kRenderer);
      return closed ? Answer::nothing() : Answer::failure(closed.error());
    };
  });
  t.add("renderer_frame", Runs::Sync, [](Call& c) -> Work {
    auto app = c.app();
    const auto body = c.raw_body();
    // Synchronous work runs before the request ends, so the body is read in place, not copied.
    return [app, body] {
      auto ingest = renderer::ingest_of(*app);
      if (!ingest) return Answer::failure("renderer not open");
      auto pushed = ingest->push(body, renderer::wall_clock_us());
      return pushed ? Answer::nothing() : Answer::failure(pushed.error());
    };
  });
  t.add("renderer_stats", Runs::Sync, [](Call& c) -> Work {
    auto app = c.app();
    return [app] {
      auto ingest = renderer::ingest_of(*app);
      // A closed renderer is an ordinary state here and answers null, whereas pushing a frame to
      // it is a failure.
      if (!ingest) return Answer::json_text("null");
      return Answer::json(ingest->stats());
    };
  });
  t.add("renderer_report", Runs::Sync, [](Call& c) -> Work {
    auto app = c.app();
    auto name = c.req<std::string>("name");
    auto text = c.req<std::string>("json");
    return [app, name, text] {
      if (!good_report_name(name)) return Answer::failure("bad report name");
      const auto path = app->data_dir / ("renderer-" + name + ".json");
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out << text;
      // Closing flushes the buffered text, so the one test after it catches a failed open, write
      // or flush.
      out.close();
      if (!out) return Answer::failure("cannot write " + path.string());
      return Answer::json(path.string());
    };
  });
  t.add("overlay_toggle", Runs::Async, [](Call& c) -> Work {
    const sh::App& shell = shell_of(c);
    return [shell] {
      // The answer is the overlay's new state: false after closing, true after opening.
      if (shell.has_window(kOverlay)) {
        auto closed = shell.close_window(kOverlay);
        return closed ? Answer::json(false) : Answer::failure(closed.error());
      }
      if (auto made = shell.create_window(overlay_window()); !made)
        return Answer::failure(made.error());
      // Placement is best effort: without a primary monitor, or if the move fails, the overlay
      // stays where the shell put it and the command still answers true.
      if (auto monitor = shell.primary_monitor()) {
        (void)shell.set_window_position(kOverlay, overlay_x(monitor->width_px, monitor->scale), 56);
      }
      return Answer::json(true);
    };
  });
  t.add("overlay_open", Runs::Sync, [](Call& c) -> Work {
    const sh::App& shell = shell_of(c);
    return [shell] { return Answer::json(shell.has_window(kOverlay)); };
  });
}

}  // namespace brindlecast_lib::commands
