// Child processes for the outside tools (speech recogniser, model server, one-shot model tool):
// finding a tool, preparing its command, starting it safely and running it under a time limit.
//
// Every descriptor this module creates is close-on-exec, and a started child gets only its three
// standard streams (all other descriptors are closed in the child), so a long-lived child never
// holds another run's pipe open. A `Child` that is released while it still runs is killed with
// SIGKILL and reaped.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"

namespace brindlecast_core::proc {

// What a child's standard stream is connected to.
enum class Stdio {
  Inherit,  // the parent's stream
  Null,     // the null device
  Pipe,     // a pipe to the parent (standard output only; see Child::take_stdout)
};

// A prepared child command that has not been started yet.
struct Command {
  std::string program;                                   // path (a plain name is searched in PATH)
  std::vector<std::string> args;                         // arguments after the program
  std::vector<std::pair<std::string, std::string>> env;  // additions to the parent's environment
  Stdio in = Stdio::Inherit;
  Stdio out = Stdio::Inherit;
  Stdio err = Stdio::Inherit;

  Command() = default;
  explicit Command(std::string program_path, std::vector<std::string> arguments = {})
      : program(std::move(program_path)), args(std::move(arguments)) {}

  // Sets one environment addition, replacing an earlier addition of the same name.
  void set_env(std::string name, std::string value);
  // The value of an environment addition, if the command has one of that name.
  std::optional<std::string> env_value(std::string_view name) const;
};

// How a child ended, as returned by waitpid.
class ExitStatus {
 public:
  explicit ExitStatus(int wait_status) : status_(wait_status) {}
  bool success() const;
  std::optional<int> code() const;    // exit code when the child exited
  std::optional<int> signal() const;  // signal number when a signal ended it
  // "1" for exit code 1, "signal 9 (KILL)" for a child ended by SIGKILL.
  std::string text() const;

 private:
  int status_;
};

// A started child process. Move-only; releasing it while the child may still run kills the
// child with SIGKILL and reaps it.
class Child {
 public:
  // Starts the command. A failure to start gives "spawn: {}" with the system's error text.
  static Result<Child> spawn(const Command& command);

  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  // The read end of the standard-output pipe (Stdio::Pipe), handed over to the caller, who must
  // close it; -1 when there is none or it was taken already.
  int take_stdout();

  // Asks without blocking whether the child has ended: its status once it has, none while it
  // runs, or "wait: {}" when the query fails. Once known, the status is kept.
  Result<std::optional<ExitStatus>> try_wait();
  // Kills the child with SIGKILL unless its end is known already, then waits for it (retrying
  // interrupted waits). Failures are ignored. Returns the status when the wait gave one.
  std::optional<ExitStatus> kill_and_reap();

 private:
  Child(pid_t pid, int stdout_fd) : pid_(pid), stdout_fd_(stdout_fd) {}
  void release();

  pid_t pid_ = -1;
  int stdout_fd_ = -1;
  bool reaped_ = false;
  std::optional<ExitStatus> status_;
};

// Where find_tool looks besides the override variable: the folder of the running executable and
// fixed folders, in order. Tests give their own places so nothing depends on what is installed.
struct ToolPlaces {
  std::optional<std::filesystem::path> exe_dir;
  std::vector<std::filesystem::path> folders;
};

// The real places: the running executable's folder, then where self-built tools ("/usr/local/bin")
// and packaged tools ("/usr/bin") are installed on Linux.
ToolPlaces default_places();

// The override variable of a tool: "RURU_" + the name upper-cased with '-' as '_'.
std::string override_variable(std::string_view tool);

// Candidates in search order: the override variable's value (when set), then the tool name in
// each place.
std::vector<std::filesystem::path> tool_candidates(std::string_view tool, const ToolPlaces& places);

// The first candidate that is a regular file (links followed), or none. Looks again every call.
std::optional<std::filesystem::path> find_tool(std::string_view tool);
std::optional<std::filesystem::path> find_tool(std::string_view tool, const ToolPlaces& places);

// Points the tool's graphics back end at "libggml-metal.so" beside the tool when that is a
// regular file: sets GGML_BACKEND_PATH in the command's environment additions.
void use_metal(Command& command, const std::filesystem::path& tool);

// The most standard output that run collects: a tool's answer is a few kilobytes at most.
inline constexpr std::size_t kMaxOutputBytes = std::size_t{16} << 20;

// Runs the command with standard input and error on the null device and standard output on a
// pipe, waits for it under `limit` and returns its standard output (invalid UTF-8 replaced by
// U+FFFD). Errors: "spawn: {}", "no stdout", "reader: {}", "wait: {}", "timed out after {} ms",
// "output too large" (more than kMaxOutputBytes), "reader panicked", "exited with {}". On every
// error after the start the child is killed and reaped. When `cancel` is given and becomes true,
// the child is killed and reaped at once and the error is "cancelled". The reader of the output
// ends when run returns, also when a process the tool left behind still holds the pipe.
Result<std::string> run(Command command, std::chrono::nanoseconds limit,
                        const std::atomic<bool>* cancel = nullptr);

}  // namespace brindlecast_core::proc
