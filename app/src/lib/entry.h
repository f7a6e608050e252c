#pragma once
// The process entry of brindlecast: a self-test when the command line asks for one, otherwise
// logging, the window shell with the generated configuration, the setup step and the router,
// and the shell's event loop on the main thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "lib/logs.h"
#include "lib/native_parts.h"
#include "shell/app.h"

namespace brindlecast_lib {

// What the command line asks for. The three switches are looked for in separate scans in this
// order, so "--selftest-ruru" wins over both others and "--selftest-segment" over "--selftest",
// wherever they stand. Only whole arguments match.
struct StartChoice {
  enum class Kind { App, Ruru, Segment, Capture };
  Kind kind = Kind::App;
  std::uint64_t seconds = 10;        // Segment
  std::optional<std::string> video;  // Capture
  bool operator==(const StartChoice&) const = default;
};

StartChoice choose_start(std::span<const std::string> args);

// The seconds of "--selftest-segment": an optional single leading "+", then decimal digits only,
// no overflow; anything else (absent, empty, "-7", "7s", above 2^64 - 1) gives 10.
std::uint64_t read_seconds(std::optional<std::string_view> text);

// The window shell of the application: the dialog and global-shortcut modules, the setup step
// with `parts`, the command router and the exit event that shuts the engine down. What the shell
// reports (a failed setup or window, a task that threw) goes to standard error, one line each,
// unless `config` names its own diagnostics.
class Application {
 public:
  static brindlecast_platform::shell::Result<Application> build(
      brindlecast_platform::shell::AppConfig config, logs::LogBuffer logs, NativeParts parts);
  const brindlecast_platform::shell::App& shell() const { return shell_; }
  // Runs the event loop on the calling (main) thread; the exit code.
  int run() { return shell_.run(); }

 private:
  explicit Application(brindlecast_platform::shell::App shell) : shell_(std::move(shell)) {}
  brindlecast_platform::shell::App shell_;
};

// Runs the program; ends the process with the self-test's or the event loop's exit code.
// `make_config` builds the generated shell configuration (on a thread with an 8 MiB stack).
[[noreturn]] void run(int argc, char** argv,
                      std::function<brindlecast_platform::shell::AppConfig()> make_config);

}  // namespace brindlecast_lib
