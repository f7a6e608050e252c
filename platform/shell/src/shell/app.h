#pragma once
// The desktop web-view window shell: a GTK 3 main loop on the main thread with WebKitGTK windows
// addressed by label, an asset scheme, a command scheme with asynchronous replies, events,
// channels, a file dialog, global shortcuts and one persistent website-data folder. The shell
// knows nothing of the application's commands: it hands each request to the router.
//
// Threads: run() runs on the main thread. Every App member may be called from any thread; the
// ones that must touch GTK are carried out on the main thread. post(), emit_to(), emit_all(),
// has_window() and channel sends never wait for the main thread. create_window(),
// native_handle(), primary_monitor() and the window operations wait for it when called from
// another thread, so never call them while holding a lock that main-thread code takes.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <variant>
#include <vector>

#include "base/diagnostics.h"
#include "base/result.h"
#include "shell/assets.h"
#include "shell/request.h"
#include "shell/task_pool.h"

namespace brindlecast_platform::shell {

using brindlecast_base::DiagLevel;
using brindlecast_base::Diagnostics;
using brindlecast_base::Err;
using brindlecast_base::ok;
using brindlecast_base::Result;

struct WindowOptions {
  std::string label;
  std::string page = "index.html";  // path on the app origin, may carry a query string
  std::string title;
  double width = 800;  // inner size in logical pixels
  double height = 600;
  std::optional<std::pair<double, double>> min_size;  // logical pixels
  std::optional<std::pair<int, int>> position;        // logical pixels
  bool visible = true;
  bool focused = true;
  bool resizable = true;
  bool decorations = true;
  bool transparent = false;  // transparent window and web view
  bool always_on_top = false;
  bool all_workspaces = false;
  // X11 window managers draw server-side shadows themselves; the shell never adds one, so this
  // only records the wish.
  bool shadow = true;
  bool exit_on_close = false;  // closing this window ends the event loop
  // Whether WebKit composites the page with the GPU (needed for WebGL). Without it the page is
  // drawn in software, which also keeps it clear of the GPU compositor's faults.
  bool gpu_compositing = true;
};

struct Monitor {
  int x = 0, y = 0;                 // logical position
  int width_px = 0, height_px = 0;  // physical pixels
  double scale = 1.0;
};

enum class RunEvent { Ready, Exit };

struct ShellSettings {
  std::size_t channel_capacity = 8;  // queued messages per channel before the oldest is dropped
  std::size_t blocking_max_threads = 512;
  std::chrono::milliseconds blocking_keep_alive{10000};
  std::size_t async_threads = 4;
  bool console_to_stdout = false;  // page console messages on standard output (debugging)
  BodyLimits body_limits;  // largest request body of each command read over the command scheme
};

struct AppConfig {
  std::string identifier;              // e.g. "marrowfieldsoft.brindlecast"
  std::string scheme = "brindlecast";  // asset scheme; the app origin is <scheme>://localhost
  std::string ipc_scheme = "ipc";      // command scheme: <ipc_scheme>://localhost/<command>
  std::vector<WindowOptions> windows;  // created once setup has succeeded
  std::vector<Asset> assets;
  AssetPolicy policy;
  std::vector<std::string> ipc_windows;    // labels allowed to call commands and shell modules
  std::filesystem::path data_dir;          // empty: resolve_app_data_dir(identifier)
  std::filesystem::path website_data_dir;  // empty: <data_dir>/webview
  bool exit_on_last_window_closed = true;
  ShellSettings settings;
  // Where the shell reports what fails without a caller to answer (a failed setup or window,
  // a task that threw). Empty: nothing is reported.
  Diagnostics diagnostics;
};

// $XDG_DATA_HOME/<identifier>, or ~/.local/share/<identifier>. Error text when neither
// XDG_DATA_HOME nor HOME gives an absolute path.
Result<std::filesystem::path> resolve_app_data_dir(std::string_view identifier);

namespace detail {
class AppCore;
}

class App {
 public:
  App() = default;

  // Runs the GTK main loop on the calling thread (the process's main thread) until the app
  // quits; returns the exit code (1 when setup failed).
  int run();
  void quit(int code = 0) const;

  // --- threads
  bool on_main_thread() const;
  void post(std::function<void()> task) const;  // FIFO on the main thread, never waits
  TaskPool& blocking_pool() const;
  TaskPool& async_executor() const;

  // --- typed shared state; a second registration of a type is refused (returns false)
  template <class T>
  bool manage(std::shared_ptr<T> value) const {
    return manage_any(typeid(T), std::static_pointer_cast<void>(std::move(value)));
  }
  template <class T>
  std::shared_ptr<T> state() const {
    return std::static_pointer_cast<T>(state_any(typeid(T)));
  }

  // --- windows
  Result<void> create_window(const WindowOptions& options) const;  // duplicate label is an error
  bool has_window(std::string_view label) const;
  std::vector<std::string> window_labels() const;
  Result<void> close_window(std::string_view label) const;    // as the window's close button
  Result<void> destroy_window(std::string_view label) const;  // at once, no close request
  Result<void> minimize_window(std::string_view label) const;
  Result<void> set_window_visible(std::string_view label, bool visible) const;
  Result<void> set_window_position(std::string_view label, int x, int y) const;  // logical
  Result<void> set_window_inner_size(std::string_view label, double width, double height) const;
  // Keeps the window mapped so its page keeps running at full rate, but nearly transparent,
  // click-through, below other windows and out of the task bar.
  Result<void> stealth_window(std::string_view label) const;
  std::optional<unsigned long> native_handle(std::string_view label) const;  // X11 window id
  std::optional<Monitor> primary_monitor() const;

  // --- events (payload: JSON text). An event for a missing window is dropped (false).
  bool emit_to(std::string_view label, std::string_view event, std::string_view payload_json) const;
  bool emit_all(std::string_view event, std::string_view payload_json) const;

  std::filesystem::path data_dir() const;
  std::filesystem::path website_data_dir() const;
  std::string origin() const;  // "<scheme>://localhost"

  // Raw GTK objects for native helpers and tests (GtkWindow*, WebKitWebView*); main thread only.
  void* gtk_window(std::string_view label) const;
  void* web_view(std::string_view label) const;

  explicit operator bool() const { return static_cast<bool>(core_); }

 private:
  friend class AppBuilder;
  friend class detail::AppCore;
  explicit App(std::shared_ptr<detail::AppCore> core) : core_(std::move(core)) {}
  bool manage_any(std::type_index type, std::shared_ptr<void> value) const;
  std::shared_ptr<void> state_any(std::type_index type) const;

  std::shared_ptr<detail::AppCore> core_;
};

using SetupFn = std::function<Result<void>(App&)>;
using RunEventFn = std::function<void(App&, RunEvent)>;

class AppBuilder {
 public:
  AppBuilder& setup(SetupFn fn);
  AppBuilder& router(Router fn);
  AppBuilder& on_event(RunEventFn fn);
  AppBuilder& with_dialogs();           // file-open dialog for the pages
  AppBuilder& with_global_shortcuts();  // X11 global shortcuts for the pages

  // Initialises GTK (X11 backend) and the web context. Error text when there is no display, the
  // data folders cannot be made or another App is alive.
  Result<App> build(AppConfig config);

 private:
  SetupFn setup_;
  Router router_;
  RunEventFn on_event_;
  bool dialogs_ = false;
  bool shortcuts_ = false;
};

}  // namespace brindlecast_platform::shell
