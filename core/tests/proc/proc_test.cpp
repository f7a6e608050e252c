/*
 * Starts real short-lived programs and checks what `run` and `Child` report about them: exact
 * output or error text, log lines, elapsed time and whether the process has been reaped. Children
 * often write their own pid to a file in a temporary folder, so a test can look that pid up after
 * the call has returned. The later tests lay out files in such a folder and check which path
 * `find_tool` picks and when `use_metal` adds a variable. Signal handling and environment
 * variables belong to the whole process, so tests that change them do so only for their own
 * duration.
 */
#include "proc/proc.h"

#include "log/log.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/scoped.h"

namespace brindlecast_core::proc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using testing::EnvVar;

// A temporary folder; `file` writes a file below it.
struct TempDir : testing::TempDir {
  // The one-byte default text serves the lookup tests, where only the presence and kind of a file
  // matter.
  fs::path file(const std::string& rel, const std::string& text = "x") const {
    return write(rel, text);
  }
};

// The shell is the direct child, so `$$` in a script is the pid that `run` itself started. A
// script that ends in `exec` keeps that pid for the program that replaces the shell.
Command sh(const std::string& script) { return Command("/bin/sh", {"-c", script}); }

// Signal 0 delivers nothing and only checks that the pid exists. A zombie still exists, so true
// means ended and reaped; a refusal for lack of permission counts as still there.
bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Gone, or ended and waiting for a parent that is not us to reap it.
bool not_running(pid_t pid) {
  if (process_gone(pid)) return true;
  // If the process vanishes after the check above, the file can't be read and `line` stays empty.
  // The result is then false, and a caller that polls gets true from `process_gone` on its next
  // try.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The program name stands in parentheses and may itself hold spaces or a `)`, so the last `)` is
  // the reliable mark. In `123 (sh) Z 1` it is at index 7 and the state letter at index 9, which
  // is `close + 2`.
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// ---- run: results and error texts ----------------------------------------------------------

struct RunCase {
  // Also used as the suffix of the generated test's name, so it must be unique within the table
  // and hold only letters, digits and underscores.
  const char* name;
  Command command;
  bool ok;
  std::string text;  // the output when ok, else the error
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in place of the
// raw bytes of the struct.
void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

class RunTable : public ::testing::TestWithParam<RunCase> {};

TEST_P(RunTable, GivesOutputOrExactError) {
  const RunCase& c = GetParam();
  auto r = run(c.command, 10s);
  // This has to stop the test on a mismatch: the next line reads the value or the error according
  // to `c.ok`, and the one that `r` doesn't hold must not be touched.
  ASSERT_EQ(r.has_value(), c.ok) << (r ? *r : r.error());
  EXPECT_EQ(c.ok ? *r : r.error(), c.text);
}

// `cat` ends at once with no output only if its input is at end of file. In the UTF-8 case, octal
// 377 is a byte that never occurs in UTF-8 and 303 is a lead byte with nothing after it; each
// becomes U+FFFD, the bytes EF BF BD. The expected literal is split because `\xBD` followed
// directly by `b` would be read as one longer hex escape.
INSTANTIATE_TEST_SUITE_P(
    Proc, RunTable,
    ::testing::Values(
        RunCase{"output", sh("printf 'hello\\nworld'"), true, "hello\nworld"},
        RunCase{"empty_output", Command("/bin/true"), true, ""},
        RunCase{"stdin_is_null_device", Command("/bin/cat"), true, ""},
        RunCase{"stderr_is_not_output", sh("echo err >&2; echo out"), true, "out\n"},
        RunCase{"invalid_utf8_replaced", sh("printf 'a\\377b\\303'"), true,
                "a\xEF\xBF\xBD"
                "b\xEF\xBF\xBD"},
        RunCase{"output_dropped_on_failure", sh("echo some text; exit 1"), false, "exited with 1"},
        RunCase{"exit_code", sh("exit 42"), false, "exited with 42"},
        RunCase{"killed_by_signal", sh("kill -9 $$"), false, "exited with signal 9 (KILL)"},
        RunCase{"missing_program", Command("/nonexistent/whisper-cli"), false,
                "spawn: No such file or directory"},
        RunCase{"not_executable", Command("/dev/null"), false, "spawn: Permission denied"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ProcRun, ReturnsSeveralMegabytesWhole) {
  // Far more than a pipe buffer holds, so the child can finish only if `run` reads while it is
  // still running. The pipeline's exit status is that of `head`, so `yes` being cut off doesn't
  // count as a failure.
  auto r = run(sh("yes 0123456789abcdef | head -c 6000000"), 30s);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 6000000u);
  // The repeated line is 17 bytes with its newline. 6000000 is 352941 whole lines and 3 bytes
  // more, so the last comparison is against just `012`.
  for (size_t i = 0; i < r->size(); i += 17)
    ASSERT_EQ(r->substr(i, std::min<size_t>(17, r->size() - i)),
              std::string("0123456789abcdef\n").substr(0, std::min<size_t>(17, r->size() - i)));
}

// ---- run: output cap ------------------------------------------------------------------------

struct SizeCase {
  const char* name;
  std::size_t bytes;
  bool ok;
};

// The cap is inclusive: exactly `kMaxOutputBytes` is returned whole, and a single byte more turns
// the entire result into an error, not a shortened output.
TEST(ProcRun, OutputUpToTheCapIsWholeAndBeyondItIsRefused) {
  const std::vector<SizeCase> cases = {
      {"exactly the cap", kMaxOutputBytes, true},
      {"one byte more", kMaxOutputBytes + 1, false},
      {"a megabyte more", kMaxOutputBytes + (1u << 20), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Zero bytes are valid UTF-8, so replacement of invalid text can't alter the size being
    // compared.
    auto r = run(sh("head -c " + std::to_string(c.bytes) + " /dev/zero"), 60s);
    ASSERT_EQ(r.has_value(), c.ok) << (r ? "ok" : r.error());
    if (c.ok) {
      EXPECT_EQ(r->size(), c.bytes);
    } else {
      EXPECT_EQ(r.error(), "output too large");
    }
  }
}

TEST(ProcRun, EndlessOutputKillsAndReapsTheChildLongBeforeTheLimit) {
  TempDir dir;
  const fs::path pidfile = dir.path() / "pid";
  log::ScopedCapture cap(log::Level::Warn);
  const auto start = Clock::now();
  // `exec` lets `cat` take over the shell's pid, so the file names the very process that floods
  // the pipe. The 120 s limit is twice the 60 s allowed below, so a pass can't come from the time
  // limit.
  auto r = run(sh("echo $$ > '" + pidfile.string() + "'; exec cat /dev/zero"), 120s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "output too large");
  EXPECT_LT(Clock::now() - start, 60s);
  std::ifstream in(pidfile);
  pid_t pid = 0;
  ASSERT_TRUE(in >> pid);
  // Checked once without polling, because the child must already be reaped when `run` returns.
  EXPECT_TRUE(process_gone(pid)) << pid << " still there (running or a zombie)";
  const auto lines = cap->lines();
  // Exactly one warning is expected, so ending a child for its output must not also log a
  // time-limit kill.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with(
      "WARN brindlecast_core::proc: child output too large program=\"/bin/sh\""))
      << lines[0];
  EXPECT_TRUE(lines[0].ends_with(" max_bytes=16777216")) << lines[0];
}

TEST(ProcRun, TheReaderEndsWithTheRunAlsoWhenALeftProcessStillWrites) {
  // The shell exits at once; the process it leaves behind keeps writing into the output. Once
  // run has given up on it, nobody reads the pipe any more, so that writer gets a broken pipe.
  TempDir dir;
  const fs::path pidfile = dir.path() / "pid";
  // The single quotes keep the outer shell from expanding `$$`, so the inner shell writes its own
  // pid. `|| exit 1` ends the loop also where the broken pipe shows up as a failed write and not
  // as a fatal signal.
  auto r = run(sh("sh -c 'echo $$ > \"" + pidfile.string() +
                  "\"; while :; do echo x || exit 1; sleep 0.02; done' & exit 0"),
               300ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "timed out after 300 ms");
  std::ifstream in(pidfile);
  pid_t writer = 0;
  ASSERT_TRUE(in >> writer);
  // The writer is not our child, so we can't reap it and its end comes a little after `run`
  // returns. Hence the polling, and `not_running` in place of `process_gone`.
  const auto until = Clock::now() + 10s;
  while (!not_running(writer) && Clock::now() < until) std::this_thread::sleep_for(10ms);
  // The answer is stored before the kill, so a failing test still cleans up the writer without
  // hiding the failure.
  const bool gone = not_running(writer);
  if (!gone) ::kill(writer, SIGKILL);
  EXPECT_TRUE(gone) << "the left writer " << writer << " is still being read";
}

TEST(ProcRun, EnvironmentAdditionsReachTheChildAndWinOverTheParent) {
  EnvVar parent("BC_PROC_TEST_A", "parent");
  Command c = sh("printf '%s %s' \"$BC_PROC_TEST_A\" \"$BC_PROC_TEST_B\"");
  c.set_env("BC_PROC_TEST_A", "first");
  c.set_env("BC_PROC_TEST_B", "b");
  c.set_env("BC_PROC_TEST_A", "child");  // replaces the earlier addition
  // Three calls leave two entries: setting a name again overwrites its entry and doesn't append a
  // second one.
  EXPECT_EQ(c.env.size(), 2u);
  auto r = run(c, 10s);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "child b");
  EXPECT_STREQ(::getenv("BC_PROC_TEST_A"), "parent");  // our own environment is untouched
}

TEST(ProcRun, SearchesPathForAPlainName) {
  auto r = run(Command("echo", {"plain"}), 10s);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "plain\n");
}

// ---- run: time limit ------------------------------------------------------------------------

struct LimitCase {
  // Nanoseconds let a case use a limit that isn't a whole number of milliseconds.
  std::chrono::nanoseconds limit;
  const char* text;
};

void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.text; }

class RunLimit : public ::testing::TestWithParam<LimitCase> {};

TEST_P(RunLimit, KillsAndReapsTheChildAndNamesTheLimit) {
  TempDir dir;
  const fs::path pidfile = dir.path() / "pid";
  const auto start = Clock::now();
  // `sleep` inherits the shell's pid through `exec`, so the recorded pid is that of the process
  // which must be killed.
  auto r = run(sh("echo $$ > '" + pidfile.string() + "'; exec sleep 30"), GetParam().limit);
  const auto took = Clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), GetParam().text);
  EXPECT_LT(took, 20s);  // far below the child's 30 s
  // A limit of zero may kill the shell before it wrote its pid; otherwise the pid must be gone
  // (killed and reaped, not a zombie).
  std::ifstream in(pidfile);
  pid_t pid = 0;
  if (in >> pid)
    EXPECT_TRUE(process_gone(pid)) << pid;
  else
    EXPECT_EQ(GetParam().limit, 0ns);
}

// The limit is cut down to whole milliseconds in the text, not rounded: 2999 µs is reported as 2
// ms. A limit of zero is a real limit that expires at once, not a way to ask for none.
INSTANTIATE_TEST_SUITE_P(Proc, RunLimit,
                         ::testing::Values(LimitCase{1500ms, "timed out after 1500 ms"},
                                           LimitCase{0ns, "timed out after 0 ms"},
                                           LimitCase{std::chrono::microseconds(2999),
                                                     "timed out after 2 ms"}));

TEST(ProcRun, KillAtTheLimitIsLogged) {
  log::ScopedCapture cap(log::Level::Warn);
  auto r = run(Command("/bin/sleep", {"30"}), 50ms);
  ASSERT_FALSE(r);
  const auto lines = cap->lines();
  ASSERT_EQ(lines.size(), 1u);
  // The pid differs on every run, so the line is checked up to `pid=` and again from `limit_ms`
  // on.
  EXPECT_TRUE(lines[0].starts_with(
      "WARN brindlecast_core::proc: child killed at its time limit program=\"/bin/sleep\" pid="))
      << lines[0];
  EXPECT_TRUE(lines[0].ends_with(" limit_ms=50")) << lines[0];
}

TEST(ProcRun, LimitAppliesWhenTheChildLeavesAProcessHoldingItsOutput) {
  // The shell exits at once, but its background sleep keeps the output pipe open.
  const auto start = Clock::now();
  auto r = run(sh("sleep 5 & echo started"), 300ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "timed out after 300 ms");
  // Below the 5 s of the background `sleep`, so `run` can't have waited for the pipe to close. The
  // text `started` that was already written is not returned either.
  EXPECT_LT(Clock::now() - start, 4s);
}

// ---- descriptors ----------------------------------------------------------------------------

// Reads a descriptor until end of file, failing when that takes longer than `guard`.
bool reaches_eof(int fd, std::chrono::milliseconds guard) {
  const auto until = Clock::now() + guard;
  char buf[256];
  while (Clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    // The wait is kept at 1 ms or more, because `poll` takes a negative timeout as no limit at
    // all. With 0.4 ms left the cast gives 0, which becomes 1.
    const int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count());
    // A timeout and an interrupted call both go back to the deadline check. A closed pipe wakes
    // `poll` even though only `POLLIN` was asked for.
    if (::poll(&p, 1, std::max(left, 1)) <= 0) continue;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // Zero means that no process holds the write end any more. Data that does arrive is thrown
    // away and the loop goes on.
    if (n == 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
  return false;
}

TEST(ProcChild, OutputPipeIsCloseOnExec) {
  Command c("/bin/true");
  c.out = Stdio::Pipe;
  auto child = Child::spawn(c);
  ASSERT_TRUE(child) << child.error();
  // Taking the descriptor makes the caller its owner, which is why the test closes it itself.
  const int fd = child->take_stdout();
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
  EXPECT_EQ(child->take_stdout(), -1);  // handed over once
  ::close(fd);
}

TEST(ProcRun, FailedExitQueryIsReported) {
  // With SIGCHLD ignored the system reaps the child itself, so asking for its exit fails.
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  // The setting holds for the whole process, so the old one is put back right after `run` and
  // before the checks; an assertion that leaves early would otherwise pass the ignored signal on
  // to later tests.
  ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &old), 0);
  auto r = run(Command("/bin/true"), 10s);
  ::sigaction(SIGCHLD, &old, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "wait: No child processes");
}

TEST(ProcChild, GetsNoDescriptorBeyondItsStandardStreams) {
  // A pipe some other code opened without close-on-exec must not leak into the child.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  Command c("/bin/sleep", {"30"});
  // None of the child's own streams refers to the test's pipe, so only a leaked copy could keep
  // the write end open.
  c.in = c.out = c.err = Stdio::Null;
  auto child = Child::spawn(c);
  ASSERT_TRUE(child) << child.error();
  ::close(fds[1]);
  // The write end in this process is now closed, so end of file comes at once unless the child
  // holds a copy. Its 30 s of sleep outlast the 5 s guard, so a leak can't go unnoticed.
  EXPECT_TRUE(reaches_eof(fds[0], 5000ms));
  ::close(fds[0]);
}

TEST(ProcRun, LongLivedChildDoesNotHoldAnotherRunsPipe) {
  // One thread keeps starting long-lived children (as the model server is) while another runs
  // short commands. A child started while a run's pipe is open in this process must not
  // inherit its write end, or that run would wait for the long-lived child to end.
  std::atomic<bool> done{false};
  // Only the starter thread touches this until `join`; after that the main thread reads and clears
  // it, so it needs no lock.
  std::vector<Child> long_lived;
  std::thread starter([&] {
    Command c("/bin/sleep", {"30"});
    c.in = c.out = c.err = Stdio::Null;
    // The bound keeps a slow series of runs from piling up processes without end.
    while (!done.load() && long_lived.size() < 200) {
      auto child = Child::spawn(c);
      // Failing to start a child, for instance at a process limit, just ends the supply. The check
      // after the join still demands that at least one was started.
      if (!child) break;
      long_lived.push_back(std::move(*child));
    }
  });
  std::vector<std::string> failures;
  auto slowest = Clock::duration::zero();
  for (int i = 0; i < 150; ++i) {
    const auto t0 = Clock::now();
    auto r = run(Command("/bin/echo", {"run", std::to_string(i)}), 5s);
    slowest = std::max(slowest, Clock::now() - t0);
    if (!r)
      failures.push_back(r.error());
    else if (*r != "run " + std::to_string(i) + "\n")
      failures.push_back("output " + *r);
  }
  // Must come before the join, or the starter would go on until it reached its bound.
  done = true;
  starter.join();
  EXPECT_GT(long_lived.size(), 0u);
  // The message is built only when the check fails, so `front()` is never called on an empty list.
  EXPECT_TRUE(failures.empty()) << failures.size() << " runs failed, first: " << failures.front();
  // Even the slowest run must stay under its own 5 s limit and well under the 30 s of the sleeping
  // children.
  EXPECT_LT(slowest, 4s);
  long_lived.clear();  // kills and reaps them
}

// ---- Child ----------------------------------------------------------------------------------

TEST(ProcChild, TryWaitThenKillAndReap) {
  Command c("/bin/sleep", {"30"});
  c.in = c.out = c.err = Stdio::Null;
  auto child = Child::spawn(c);
  ASSERT_TRUE(child) << child.error();
  // Two layers: the outer result tells whether the query worked, the inner optional is empty while
  // the child still runs.
  auto running = child->try_wait();
  ASSERT_TRUE(running);
  EXPECT_FALSE(*running);
  auto status = child->kill_and_reap();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal(), SIGKILL);
  EXPECT_FALSE(status->success());
  EXPECT_EQ(status->text(), "signal 9 (KILL)");
  EXPECT_TRUE(process_gone(child->pid()));
  auto again = child->try_wait();  // the status is kept
  ASSERT_TRUE(again);
  ASSERT_TRUE(*again);
  EXPECT_EQ((*again)->signal(), SIGKILL);
}

TEST(ProcChild, ReleasingARunningChildKillsAndReapsIt) {
  // Kept outside the block because both handles are gone by the time the pid is checked.
  pid_t pid;
  {
    Command c("/bin/sleep", {"30"});
    c.in = c.out = c.err = Stdio::Null;
    auto child = Child::spawn(c);
    ASSERT_TRUE(child) << child.error();
    pid = child->pid();
    // Locals are destroyed in reverse order, so `moved` goes first and ends the child; the emptied
    // `child` follows, when the pid may already belong to another process.
    Child moved = std::move(*child);  // the moved-from handle must not act on the pid
  }
  EXPECT_TRUE(process_gone(pid));
}

TEST(ProcChild, ExitStatusOfANormalExit) {
  Command c = sh("exit 3");
  auto child = Child::spawn(c);
  ASSERT_TRUE(child) << child.error();
  std::optional<ExitStatus> st;
  const auto until = Clock::now() + 10s;
  // `try_wait` doesn't block, so the test polls it; the deadline keeps a child that never ends
  // from hanging the suite.
  while (!st && Clock::now() < until) {
    auto r = child->try_wait();
    ASSERT_TRUE(r) << r.error();
    st = *r;
    if (!st) std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code(), 3);
  // The text is the bare code. The errors of `run` have the same form behind `exited with `, as in
  // `exited with 42` or `exited with signal 9 (KILL)`.
  EXPECT_EQ(st->text(), "3");
}

TEST(ProcChild, RefusesPipesOtherThanStandardOutput) {
  Command c("/bin/true");
  c.in = Stdio::Pipe;
  // The refusal comes back as an ordinary error from `spawn`, and there is no child to wait for.
  auto child = Child::spawn(c);
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error(), "spawn: only standard output can be a pipe");
}

// ---- find_tool ------------------------------------------------------------------------------

TEST(ProcFindTool, OverrideVariableNames) {
  // The tool's name is put in upper case, each `-` becomes `_`, and `RURU_` goes in front.
  EXPECT_EQ(override_variable("whisper-cli"), "RURU_WHISPER_CLI");
  EXPECT_EQ(override_variable("llama-server"), "RURU_LLAMA_SERVER");
  EXPECT_EQ(override_variable("llama-completion"), "RURU_LLAMA_COMPLETION");
}

TEST(ProcFindTool, DefaultPlacesAreTheExecutableFolderThenTheFixedFolders) {
  ToolPlaces p = default_places();
  ASSERT_TRUE(p.exe_dir);
  // `canonical` resolves the link to the running test program, so the expected folder holds
  // wherever the tests were built.
  EXPECT_EQ(*p.exe_dir, fs::canonical("/proc/self/exe").parent_path());
  EXPECT_EQ(p.folders, (std::vector<fs::path>{"/usr/local/bin", "/usr/bin"}));
}

// Each case lays out files in three places ("exe", "brew", "local") and maybe an override.
struct FindCase {
  const char* name;
  const char* tool;
  std::vector<std::string> files;    // regular files, relative to the temp folder
  std::vector<std::string> folders;  // folders
  std::vector<std::pair<std::string, std::string>> links;  // link -> target (relative)
  std::optional<std::string> override_rel;  // RURU_… value relative to the temp folder
  // With no value the search must come back empty even when something of the right name exists,
  // such as a folder or a dangling link.
  std::optional<std::string> expect;        // expected result, relative; none = not found
};

void PrintTo(const FindCase& c, std::ostream* os) { *os << c.name; }

class FindTable : public ::testing::TestWithParam<FindCase> {};

TEST_P(FindTable, FindsTheFirstRegularFile) {
  const FindCase& c = GetParam();
  TempDir t;
  t.dir("exe");
  t.dir("brew");
  t.dir("local");
  for (auto& f : c.files) t.file(f);
  for (auto& d : c.folders) t.dir(d);
  // Links are made last, but their targets needn't exist: creating a symbolic link doesn't check
  // its target, which is how the dangling case is set up.
  for (auto& [link, target] : c.links) fs::create_symlink(t.path() / target, t.path() / link);
  std::optional<std::string> ov;
  if (c.override_rel) ov = (t.path() / *c.override_rel).string();
  EnvVar env(override_variable(c.tool), ov);
  // The order sets the precedence: the override first, then `exe`, then `brew`, then `local`.
  ToolPlaces places{t.path() / "exe", {t.path() / "brew", t.path() / "local"}};
  auto found = find_tool(c.tool, places);
  if (c.expect) {
    ASSERT_TRUE(found);
    // The path is compared as found, without resolving links, so the symlink case expects the
    // link's own place and not its target under `real`.
    EXPECT_EQ(*found, t.path() / *c.expect);
  } else {
    EXPECT_FALSE(found) << *found;
  }
}

// An unusable override is passed over and the search goes on, whether it names nothing or a
// folder. A usable one wins even under another file name, as `ovr/wc` does over `exe/whisper-cli`.
// The folder case puts a folder with the tool's name in all three places, so each place has to be
// rejected in turn.
INSTANTIATE_TEST_SUITE_P(
    Proc, FindTable,
    ::testing::Values(
        FindCase{"override_missing_falls_back_to_exe_dir",
                 "llama-server",
                 {"exe/llama-server"},
                 {},
                 {},
                 "nowhere/llama-server",
                 "exe/llama-server"},
        FindCase{"override_folder_skipped",
                 "llama-server",
                 {"local/llama-server"},
                 {"ovr"},
                 {},
                 "ovr",
                 "local/llama-server"},
        FindCase{"override_file_wins",
                 "whisper-cli",
                 {"ovr/wc", "exe/whisper-cli"},
                 {},
                 {},
                 "ovr/wc",
                 "ovr/wc"},
        FindCase{"symlink_to_file_found",
                 "llama-completion",
                 {"real/llama-completion"},
                 {},
                 {{"local/llama-completion", "real/llama-completion"}},
                 std::nullopt,
                 "local/llama-completion"},
        FindCase{"dangling_symlink_skipped",
                 "llama-completion",
                 {},
                 {},
                 {{"brew/llama-completion", "gone"}},
                 std::nullopt,
                 std::nullopt},
        FindCase{"folder_named_like_tool_skipped",
                 "whisper-cli",
                 {},
                 {"exe/whisper-cli", "brew/whisper-cli", "local/whisper-cli"},
                 {},
                 std::nullopt,
                 std::nullopt},
        FindCase{"exe_dir_beats_brew",
                 "whisper-cli",
                 {"exe/whisper-cli", "brew/whisper-cli"},
                 {},
                 {},
                 std::nullopt,
                 "exe/whisper-cli"},
        FindCase{"brew_beats_local",
                 "whisper-cli",
                 {"brew/whisper-cli", "local/whisper-cli"},
                 {},
                 {},
                 std::nullopt,
                 "brew/whisper-cli"},
        FindCase{"nothing_anywhere", "whisper-cli", {}, {}, {}, std::nullopt, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ProcFindTool, LooksAgainOnEveryCall) {
  TempDir t;
  // With no executable folder given, the search goes straight to the listed folders.
  ToolPlaces places{std::nullopt, {t.dir("bin")}};
  EnvVar env("RURU_WHISPER_CLI", std::nullopt);
  EXPECT_FALSE(find_tool("whisper-cli", places));
  t.file("bin/whisper-cli");
  // The file appeared after the first call had found nothing, so a remembered miss would fail
  // here.
  EXPECT_EQ(find_tool("whisper-cli", places), t.path() / "bin/whisper-cli");
}

// ---- use_metal ------------------------------------------------------------------------------

TEST(ProcUseMetal, SetsTheBackendPathOnlyForARegularLibraryBesideTheTool) {
  TempDir t;
  t.file("with/whisper-cli");
  t.file("with/libggml-metal.so");
  t.file("without/whisper-cli");
  t.file("folder/whisper-cli");
  t.dir("folder/libggml-metal.so");
  // The library must be a regular file in the tool's own folder, so a folder with its name gives
  // no variable. The last case is a bare name without a folder part, which leaves no place to look
  // in.
  struct Case {
    fs::path tool;
    std::optional<std::string> expect;
  } cases[] = {
      {t.path() / "with/whisper-cli", (t.path() / "with/libggml-metal.so").string()},
      {t.path() / "without/whisper-cli", std::nullopt},
      {t.path() / "folder/whisper-cli", std::nullopt},
      {"whisper-cli", std::nullopt},
  };
  for (const auto& c : cases) {
    Command cmd(c.tool.string());
    use_metal(cmd, c.tool);
    EXPECT_EQ(cmd.env_value("GGML_BACKEND_PATH"), c.expect) << c.tool;
    // At most the one variable may be added, so a case that expects a path also proves that
    // nothing else came along.
    EXPECT_LE(cmd.env.size(), 1u);
  }
  EXPECT_EQ(::getenv("GGML_BACKEND_PATH"), nullptr);  // our own environment is untouched
}

}  // namespace
}  // namespace brindlecast_core::proc
