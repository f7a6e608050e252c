#include "proc/proc.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <future>
#include <system_error>
#include <thread>

#include "base/clock.h"
#include "base/fd.h"
#include "base/os_error.h"
#include "log/log.h"
#include "util/utf8.h"

extern char** environ;

namespace brindlecast_core::proc {
namespace {

namespace fs = std::filesystem;
constexpr const char* kTarget = "brindlecast_core::proc";

using Fd = brindlecast_base::UniqueFd;
using brindlecast_base::os_error_text;

// posix_spawn's attribute and file-action objects, destroyed on every path.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  bool actions_ok = false;
  bool attr_ok = false;
  ~SpawnSetup() {
    if (actions_ok) posix_spawn_file_actions_destroy(&actions);
    if (attr_ok) posix_spawnattr_destroy(&attr);
  }
};

// The parent's environment with the command's additions applied.
std::vector<std::string> child_environment(const Command& command) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  for (const auto& [name, value] : command.env) {
    const std::string prefix = name + "=";
    bool replaced = false;
    for (auto& entry : env) {
      if (entry.compare(0, prefix.size(), prefix) == 0) {
        entry = prefix + value;
        replaced = true;
      }
    }
    if (!replaced) env.push_back(prefix + value);
  }
  return env;
}

bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);  // follows symbolic links; unreadable counts as absent
}

// What the reader collected: the output, and whether it stopped because the output grew past
// the cap.
struct Output {
  std::string bytes;
  bool too_large = false;
};

// Reads the pipe to its end on its own thread, or until the output passes `cap` bytes, or until
// `stop_fd` (an eventfd) is signalled because the run is over. The thread owns the pipe and the
// bytes; it hands the bytes over through the promise and closes the pipe when it stops. Until the
// run joins it, `over_cap` tells the run that the output has grown too large.
void read_capped(Fd fd, int stop_fd, std::size_t cap, std::atomic<bool>* over_cap,
                 std::promise<Output> done) {
  try {
    Output out;
    char chunk[64 * 1024];
    for (;;) {
      pollfd fds[2] = {{fd.get(), POLLIN, 0}, {stop_fd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents != 0) break;  // the run has ended: nobody wants the rest
      if (fds[0].revents == 0) continue;
      const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
      if (n > 0) {
        out.bytes.append(chunk, static_cast<size_t>(n));
        if (out.bytes.size() > cap) {
          out.too_large = true;
          over_cap->store(true);
          break;
        }
      } else if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
        continue;
      } else {
        break;  // end of output, or a read error: what was read so far is the output
      }
    }
    fd.reset();
    done.set_value(std::move(out));
  } catch (...) {
    fd.reset();
    done.set_exception(std::current_exception());
  }
}

// Ends the reader when the run returns, whatever the way out: wakes it and joins it, so that no
// reader goes on collecting a run's output after the run has given its result.
struct ReaderStop {
  int stop_fd;
  std::thread thread;
  ~ReaderStop() {
    if (!thread.joinable()) return;
    const std::uint64_t one = 1;
    while (::write(stop_fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
    thread.join();
  }
};

}  // namespace

void Command::set_env(std::string name, std::string value) {
  for (auto& [n, v] : env) {
    if (n == name) {
      v = std::move(value);
      return;
    }
  }
  env.emplace_back(std::move(name), std::move(value));
}

std::optional<std::string> Command::env_value(std::string_view name) const {
  for (const auto& [n, v] : env)
    if (n == name) return v;
  return std::nullopt;
}

bool ExitStatus::success() const { return WIFEXITED(status_) && WEXITSTATUS(status_) == 0; }

std::optional<int> ExitStatus::code() const {
  if (WIFEXITED(status_)) return WEXITSTATUS(status_);
  return std::nullopt;
}

std::optional<int> ExitStatus::signal() const {
  if (WIFSIGNALED(status_)) return WTERMSIG(status_);
  return std::nullopt;
}

std::string ExitStatus::text() const {
  if (auto c = code()) return std::to_string(*c);
  if (auto s = signal()) {
    std::string t = "signal " + std::to_string(*s);
    if (const char* abbrev = sigabbrev_np(*s)) t += std::string(" (") + abbrev + ")";
    return t;
  }
  return "wait status " + std::to_string(status_);
}

Result<Child> Child::spawn(const Command& command) {
  if (command.in == Stdio::Pipe || command.err == Stdio::Pipe)
    return Err(std::string("spawn: only standard output can be a pipe"));

  Fd read_end, write_end;
  if (command.out == Stdio::Pipe) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return Err("spawn: " + os_error_text(errno));
    read_end = Fd(fds[0]);
    write_end = Fd(fds[1]);
  }

  SpawnSetup s;
  int rc = posix_spawn_file_actions_init(&s.actions);
  if (rc != 0) return Err("spawn: " + os_error_text(rc));
  s.actions_ok = true;
  rc = posix_spawnattr_init(&s.attr);
  if (rc != 0) return Err("spawn: " + os_error_text(rc));
  s.attr_ok = true;

  // Standard output first, so a pipe that landed on descriptor 0 or 2 is moved before those are
  // replaced.
  if (command.out == Stdio::Pipe) {
    rc = posix_spawn_file_actions_adddup2(&s.actions, write_end.get(), STDOUT_FILENO);
  } else if (command.out == Stdio::Null) {
    rc = posix_spawn_file_actions_addopen(&s.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  if (rc == 0 && command.in == Stdio::Null)
    rc = posix_spawn_file_actions_addopen(&s.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (rc == 0 && command.err == Stdio::Null)
    rc = posix_spawn_file_actions_addopen(&s.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // The child keeps only its standard streams, whatever other code of this process opened
  // without close-on-exec.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&s.actions, STDERR_FILENO + 1);
  if (rc != 0) return Err("spawn: " + os_error_text(rc));

  // A clean signal state: nothing blocked, and dispositions (SIGPIPE ignored by us, say) reset.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  rc = posix_spawnattr_setsigmask(&s.attr, &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&s.attr, &all);
  if (rc == 0)
    rc = posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (rc != 0) return Err("spawn: " + os_error_text(rc));

  std::vector<std::string> env = child_environment(command);
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::string program = command.program;
  std::vector<std::string> args_copy = command.args;
  std::vector<char*> argv;
  argv.reserve(args_copy.size() + 2);
  argv.push_back(program.data());
  for (auto& a : args_copy) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  const bool search = program.find('/') == std::string::npos;
  rc = search ? posix_spawnp(&pid, program.c_str(), &s.actions, &s.attr, argv.data(), envp.data())
              : posix_spawn(&pid, program.c_str(), &s.actions, &s.attr, argv.data(), envp.data());
  if (rc != 0) return Err("spawn: " + os_error_text(rc));
  return Child(pid, read_end.release());
}

Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      stdout_fd_(std::exchange(o.stdout_fd_, -1)),
      reaped_(std::exchange(o.reaped_, true)),
      status_(o.status_) {}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    release();
    pid_ = std::exchange(o.pid_, -1);
    stdout_fd_ = std::exchange(o.stdout_fd_, -1);
    reaped_ = std::exchange(o.reaped_, true);
    status_ = o.status_;
  }
  return *this;
}

Child::~Child() { release(); }

void Child::release() {
  if (stdout_fd_ >= 0) ::close(stdout_fd_);
  stdout_fd_ = -1;
  if (pid_ > 0 && !reaped_) kill_and_reap();
}

int Child::take_stdout() { return std::exchange(stdout_fd_, -1); }

Result<std::optional<ExitStatus>> Child::try_wait() {
  if (status_) return std::optional<ExitStatus>(status_);
  if (reaped_) return Err("wait: " + os_error_text(ECHILD));
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    const int e = errno;
    // ECHILD: someone else reaped it (or SIGCHLD is ignored); the pid may already belong to
    // another process, so it must never be signalled again.
    if (e == ECHILD) reaped_ = true;
    return Err("wait: " + os_error_text(e));
  }
  if (r == 0) return std::optional<ExitStatus>();
  status_ = ExitStatus(st);
  reaped_ = true;
  return std::optional<ExitStatus>(status_);
}

std::optional<ExitStatus> Child::kill_and_reap() {
  if (pid_ <= 0 || reaped_) return status_;
  ::kill(pid_, SIGKILL);
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, 0);
  } while (r < 0 && errno == EINTR);
  reaped_ = true;
  if (r == pid_) status_ = ExitStatus(st);
  return status_;
}

ToolPlaces default_places() {
  ToolPlaces places;
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && exe.has_parent_path()) places.exe_dir = exe.parent_path();
  places.folders = {"/usr/local/bin", "/usr/bin"};
  return places;
}

std::string override_variable(std::string_view tool) {
  std::string name = "RURU_";
  for (char c : tool)
    name += c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name;
}

std::vector<fs::path> tool_candidates(std::string_view tool, const ToolPlaces& places) {
  std::vector<fs::path> out;
  if (const char* v = std::getenv(override_variable(tool).c_str())) out.emplace_back(v);
  if (places.exe_dir) out.push_back(*places.exe_dir / tool);
  for (const auto& folder : places.folders) out.push_back(folder / tool);
  return out;
}

std::optional<fs::path> find_tool(std::string_view tool, const ToolPlaces& places) {
  for (auto& candidate : tool_candidates(tool, places))
    if (is_regular(candidate)) return candidate;
  return std::nullopt;
}

std::optional<fs::path> find_tool(std::string_view tool) {
  return find_tool(tool, default_places());
}

void use_metal(Command& command, const fs::path& tool) {
  const fs::path folder = tool.parent_path();
  if (folder.empty()) return;
  const fs::path library = folder / "libggml-metal.so";
  if (is_regular(library)) command.set_env("GGML_BACKEND_PATH", library.string());
}

Result<std::string> run(Command command, std::chrono::nanoseconds limit,
                        const std::atomic<bool>* cancel) {
  command.in = Stdio::Null;
  command.err = Stdio::Null;
  command.out = Stdio::Pipe;
  auto spawned = Child::spawn(command);
  if (!spawned) {
    BC_DEBUG(kTarget, "child did not start", {"program", command.program},
             {"error", spawned.error()});
    return Err(std::move(spawned).error());
  }
  Child child = std::move(*spawned);  // killed and reaped on every return below unless it ended
  const pid_t pid = child.pid();

  Fd out(child.take_stdout());
  if (out.get() < 0) return Err(std::string("no stdout"));

  Fd stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!stop) return Err("reader: " + os_error_text(errno));
  std::atomic<bool> over_cap{false};
  std::promise<Output> done;
  std::future<Output> output = done.get_future();
  ReaderStop reader{stop.get(), {}};  // declared after what the reader borrows: joined first
  try {
    reader.thread = std::thread(read_capped, std::move(out), stop.get(), kMaxOutputBytes, &over_cap,
                                std::move(done));
  } catch (const std::system_error& e) {
    BC_WARN(kTarget, "output reader did not start", {"program", command.program},
            {"error", e.code().message()});
    return Err("reader: " + e.code().message());
  }
  const std::string too_large = "output too large";

  if (limit < std::chrono::nanoseconds::zero()) limit = std::chrono::nanoseconds::zero();
  const long long limit_ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
  const std::string timed_out = "timed out after " + std::to_string(limit_ms) + " ms";
  // The child runs in real time, so its limit is on the system's monotonic clock.
  const brindlecast_base::Clock& clock = brindlecast_base::system_clock();
  const auto start = clock.now();
  ExitStatus status(0);
  for (;;) {
    auto polled = child.try_wait();
    if (!polled) {
      BC_WARN(kTarget, "child wait failed", {"program", command.program}, {"pid", pid},
              {"error", polled.error()});
      return Err(std::move(polled).error());
    }
    if (*polled) {
      status = **polled;
      break;
    }
    if (cancel && cancel->load()) {
      BC_DEBUG(kTarget, "child killed on cancel", {"program", command.program}, {"pid", pid});
      return Err(std::string("cancelled"));
    }
    if (over_cap.load()) {
      BC_WARN(kTarget, "child output too large", {"program", command.program}, {"pid", pid},
              {"max_bytes", kMaxOutputBytes});
      return Err(too_large);
    }
    if (clock.now() - start >= limit) {
      BC_WARN(kTarget, "child killed at its time limit", {"program", command.program}, {"pid", pid},
              {"limit_ms", limit_ms});
      return Err(timed_out);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  // The child has ended; its output ends when every holder of the pipe has closed it. A
  // process the tool left behind could hold it for ever, so the wait stays within the limit
  // (and allows at least a second to drain what is buffered).
  const auto drain_until = std::max(start + limit, clock.now() + std::chrono::seconds(1));
  if (output.wait_until(drain_until) != std::future_status::ready) {
    BC_WARN(kTarget, "child output still open at its time limit", {"program", command.program},
            {"pid", pid}, {"limit_ms", limit_ms});
    return Err(timed_out);
  }
  Output collected;
  try {
    collected = output.get();
  } catch (...) {
    BC_WARN(kTarget, "output reader failed", {"program", command.program}, {"pid", pid});
    return Err(std::string("reader panicked"));
  }
  if (collected.too_large) {
    BC_WARN(kTarget, "child output too large", {"program", command.program}, {"pid", pid},
            {"max_bytes", kMaxOutputBytes});
    return Err(too_large);
  }
  const std::string& bytes = collected.bytes;
  BC_DEBUG(kTarget, "child ended", {"program", command.program}, {"pid", pid},
           {"status", status.text()}, {"output_bytes", bytes.size()});
  if (!status.success()) return Err("exited with " + status.text());
  return utf8::lossy(bytes);
}

}  // namespace brindlecast_core::proc
