#pragma once
// Helpers for the tests of the whole application under X: child programs with their output,
// the application built in this process with a page that sends commands on behalf of the test,
// X window properties read the way xprop shows them, and small JSON accessors.

#include <sys/types.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "json/json.h"
#include "lib/entry.h"
#include "lib/logs.h"
#include "shell/app.h"
#include "support/require_display.h"

namespace brindlecast_e2e {

using namespace std::chrono_literals;

// Polls `done` every 20 ms until it holds or `limit` passes (the bound only guards against hangs).
bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit);

std::string read_file(const std::filesystem::path& p);

// A child program with its standard output and error collected line by line. The environment
// is this process's with `env` laid over it (an empty value removes the variable). The child is
// killed and reaped when the object goes.
class Child {
 public:
  Child(std::vector<std::string> argv, std::map<std::string, std::string> env = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  std::vector<std::string> lines();
  std::string output();
  // Lines that contain `part`.
  std::size_t count(std::string_view part);
  bool has(std::string_view part) { return count(part) > 0; }
  bool wait_for_line(std::string_view part, std::chrono::milliseconds limit);
  void signal(int sig);
  // The exit code (128 + signal when killed) once it has ended within `limit`, or none.
  std::optional<int> wait_exit(std::chrono::milliseconds limit);
  // Waits for the end (none to wait for when wait_exit saw it) and for all of its output (the
  // pipe closed); the output, or none when the program did not end within `limit`.
  std::optional<std::string> finish(std::chrono::milliseconds limit);

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::thread reader_;
  std::mutex mu_;
  std::string text_;
};

// The camera extension serving a private media-service folder.
std::string extension_binary();

// A private D-Bus session bus (dbus-daemon --session), ended with the object.
class SessionBus {
 public:
  SessionBus();
  const std::string& address() const { return address_; }
  bool ok() const { return !address_.empty(); }

 private:
  std::unique_ptr<Child> daemon_;
  std::string address_;
};

// One answer of a command sent from the driving page: the reply as JSON text, or the failure text.
struct Reply {
  bool ok = false;
  std::string value;  // JSON when ok, else the error text
  brindlecast_core::json::Value json() const;
};

// The application built in this process with the generated configuration, where the main window
// shows `driver_page` and sends the commands the test asks for. Construction builds it; run()
// runs the event loop on the calling (main) thread while `body` runs on a thread of its own, and
// quits it when `body` returns.
class InProcessApp {
 public:
  // Reads `driver_page` from the generated configuration; set XDG_DATA_HOME and the rest of the
  // environment before. With `greybox` the built-in studio's scene module is left out of the
  // served pages, so the renderer page falls back to its greybox room, as it does whenever a scene
  // module cannot be loaded: far cheaper to draw with software GL.
  explicit InProcessApp(std::string driver_page = "overlay.html", bool greybox = true);
  const std::string& build_error() const { return error_; }
  const brindlecast_platform::shell::App& shell() const { return shell_; }
  brindlecast_lib::logs::LogBuffer& logs() { return ring_; }

  // Sends `command` with `args` (JSON object text) from the driving page and waits for the reply
  // (the bound only guards against hangs).
  Reply invoke(std::string_view command, std::string_view args = "{}",
               std::chrono::milliseconds limit = 60s);
  // Runs `body` (an async function body that returns JSON text) in the page of window `label`.
  Reply eval(std::string_view label, std::string_view body, std::chrono::milliseconds limit = 30s);

  // The event loop's exit code; `failure` is set when the page never loaded or `body` hung.
  int run(const std::function<void(InProcessApp&)>& body, std::string* failure,
          std::chrono::seconds limit = 600s);

  // Lines of the ring whose message contains `part`.
  std::size_t log_count(std::string_view part);

 private:
  Reply call(std::string label, std::string script, std::map<std::string, std::string> args,
             std::chrono::milliseconds limit);

  brindlecast_lib::logs::LogBuffer ring_;
  std::optional<brindlecast_lib::Application> app_;
  brindlecast_platform::shell::App shell_;
  std::string driver_page_;
  std::atomic<bool> ended_{false};
  std::string error_;
};

// --- X: window properties as xprop prints them, the input shape, window lookup.

// Waits until window `label` of `shell` shows a page it loaded from the app origin; false when
// `stop` said to give up first or `limit` passed (the bound only guards against hangs). Any thread
// but the shell's main thread.
bool wait_for_page(const brindlecast_platform::shell::App& shell, const std::string& label,
                   const std::function<bool()>& stop, std::chrono::milliseconds limit = 60s);

// `xprop -id <window>` output, one property per entry: name -> value text ("" when absent).
std::map<std::string, std::string> xprop(unsigned long window);
// Rectangles of the window's input shape; none when the window has no input shape of its own
// (the whole window takes input).
std::optional<int> input_shape_rectangles(unsigned long window);
// `xwininfo -id <window>`: absolute x and y, width and height, map state.
struct WinInfo {
  int x = 0, y = 0, width = 0, height = 0;
  std::string map_state;
};
std::optional<WinInfo> xwininfo(unsigned long window);
// A client window of process `pid` titled `title`, viewable or not; 0 when none.
unsigned long find_window(const std::string& title, pid_t pid, bool viewable_only = true);
// A close request, as the window manager's close button sends it.
void request_close(unsigned long window);

// --- JSON

const brindlecast_core::json::Value* member(const brindlecast_core::json::Value& v,
                                            std::string_view key);
const brindlecast_core::json::Value* find_by_id(const brindlecast_core::json::Value& list,
                                                std::string_view id);

}  // namespace brindlecast_e2e
