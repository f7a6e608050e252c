/*
 * Turns the command line into either a self-test or the full application. For the application,
 * control passes through logging, the shell configuration built on its own large-stack thread, and
 * the assembly of router, setup step and exit handler, ending in the event loop. The router
 * callback and the build step share a host slot that is filled only once the shell exists. Every
 * path out of the program goes through an immediate exit, so cleanup that matters must happen in
 * the exit event rather than in destructors.
 */
#include "lib/entry.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "dispatch/queue.h"
#include "lib/app_state.h"
#include "lib/logs.h"
#include "lib/native_parts.h"
#include "lib/router.h"
#include "lib/setup.h"
#include "selftest/selftest.h"

namespace brindlecast_lib {

namespace sh = brindlecast_platform::shell;

namespace {

constexpr std::size_t kConfigStackBytes = 8u * 1024u * 1024u;

[[noreturn]] void stop_process(const std::string& text) {
  // _Exit runs no destructors or exit handlers and need not flush stdio, so the text is flushed by
  // hand first.
  std::fprintf(stderr, "brindlecast: %s\n", text.c_str());
  std::fflush(stderr);
  std::_Exit(101);
}

[[noreturn]] void exit_with(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

// Finds the first argument equal to the flag and returns a pointer into `args`, valid only as long
// as they are. Null has two meanings that `found` tells apart: for {"app", "--selftest"} it is
// true with no value, for {"app"} it is false.
const std::string* argument_after(std::span<const std::string> args, std::string_view flag,
                                  bool& found) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == flag) {
      found = true;
      return i + 1 < args.size() ? &args[i + 1] : nullptr;
    }
  }
  found = false;
  return nullptr;
}

// Carries the builder to the thread and its outcome back; an empty `config` after the join means
// failure, with the reason in `error`.
struct ConfigJob {
  std::function<sh::AppConfig()> make;
  std::optional<sh::AppConfig> config;
  std::string error;
};

// Exceptions are turned into text here because one leaving a thread's start function would end the
// process without reaching the caller's report.
void* build_config(void* arg) {
  auto* job = static_cast<ConfigJob*>(arg);
  try {
    job->config = job->make();
  } catch (const std::exception& e) {
    job->error = e.what();
  } catch (...) {
    job->error = "unknown exception";
  }
  return nullptr;
}

// Builds the configuration on a thread with an 8 MiB stack and waits for it.
sh::AppConfig config_on_big_stack(std::function<sh::AppConfig()> make) {
  ConfigJob job{std::move(make), std::nullopt, {}};
  pthread_attr_t attr;
  pthread_t thread;
  bool created = pthread_attr_init(&attr) == 0 &&
                 pthread_attr_setstacksize(&attr, kConfigStackBytes) == 0 &&
                 pthread_create(&thread, &attr, build_config, &job) == 0;
  pthread_attr_destroy(&attr);
  if (!created) stop_process("unable to create thread with 8MiB stack");
  // The job lives on this stack frame, so the join must come before it is read or goes out of
  // scope.
  pthread_join(thread, nullptr);
  if (!job.config) {
    std::fprintf(stderr,
                 "brindlecast: the generated shell configuration failed during creation: %s\n",
                 job.error.c_str());
    exit_with(101);
  }
  return std::move(*job.config);
}

void report_to_stderr(sh::DiagLevel, std::string_view text) {
  // The precision bounds the print to the view's length, since a string_view need not end in a
  // null byte.
  std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
}

}  // namespace

sh::Result<Application> Application::build(sh::AppConfig config, logs::LogBuffer logs,
                                           NativeParts parts) {
  // Static, so the router callback can use it without a capture and it outlives every request.
  static const router::Table table = router::command_table();
  // The router needs the shell's handle, which exists once the app is built; no request can
  // arrive before the event loop runs.
  auto host = std::make_shared<std::unique_ptr<router::ShellHost>>();
  sh::AppBuilder builder;
  builder.with_dialogs()
      .with_global_shortcuts()
      .setup([logs = std::move(logs), parts = std::move(parts)](sh::App& app) {
        return setup(app, logs, parts);
      })
      .router([host](sh::Request& request) {
        // While the host slot is still empty this returns false without touching the table.
        return *host && router::dispatch(table, **host, request);
      })
      .on_event([](sh::App& app, sh::RunEvent event) {
        // Acts on the exit event alone, and the engine is shut down before the brain.
        if (event != sh::RunEvent::Exit) return;
        if (auto state = app.state<App>()) {
          state->engine->shutdown();
          // The process ends without destroying the state; its model server would outlive it.
          if (state->brain) state->brain->shutdown();
        }
      });
  // Only the studio renderer draws with WebGL. The control UI's window goes without GPU
  // compositing: with it, under software GL, WebKit crashed that page's web process every
  // minute or two during a live session.
  for (auto& w : config.windows)
    if (w.label == "main") w.gpu_compositing = false;
  if (!config.diagnostics) config.diagnostics = report_to_stderr;
  // Diagnostics and limits must be set before the next statement moves the configuration into the
  // shell.
  config.settings.body_limits = router::command_body_limits();
  auto built = builder.build(std::move(config));
  if (!built) return sh::Err(std::move(built).error());
  sh::App& app = built.value();
  *host = std::make_unique<router::ShellHost>(app);
  return Application(app);
}

std::uint64_t read_seconds(std::optional<std::string_view> text) {
  constexpr std::uint64_t kDefault = 10;
  if (!text) return kDefault;
  std::string_view s = *text;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return kDefault;
  std::uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return kDefault;
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so the value cannot wrap: after 1844674407370955161 a digit 5
    // still fits and gives 2^64 - 1, while a 6 falls back to 10.
    if (value > (UINT64_MAX - digit) / 10) return kDefault;
    value = value * 10 + digit;
  }
  return value;
}

StartChoice choose_start(std::span<const std::string> args) {
  bool found = false;
  argument_after(args, "--selftest-ruru", found);
  if (found) return {StartChoice::Kind::Ruru, 10, std::nullopt};
  const std::string* next = argument_after(args, "--selftest-segment", found);
  if (found) {
    return {StartChoice::Kind::Segment,
            read_seconds(next ? std::optional<std::string_view>(*next) : std::nullopt),
            std::nullopt};
  }
  next = argument_after(args, "--selftest", found);
  if (found)
    return {StartChoice::Kind::Capture, 10,
            next ? std::optional<std::string>(*next) : std::nullopt};
  return {};
}

void run(int argc, char** argv, std::function<sh::AppConfig()> make_config) {
  std::vector<std::string> args(argv, argv + argc);
  const StartChoice choice = choose_start(args);
  switch (choice.kind) {
    case StartChoice::Kind::Ruru: {
      selftest::prepare_ruru();  // before any other thread exists: setenv is not thread-safe
      try {
        // The self-test gets its own thread because the main one has to serve the main queue; the
        // detached thread ends the process itself with the test's result.
        std::thread([argc, argv] { exit_with(selftest::run_ruru(argc, argv)); }).detach();
      } catch (const std::system_error&) {
        stop_process("failed to spawn thread");
      }
      brindlecast_platform::dispatch::run_main_queue();
      // The self-test ends the process; should the main loop return, fall through to the app.
      break;
    }
    case StartChoice::Kind::Segment:
      // exit_with does not return, so this case and the next need no break.
      exit_with(selftest::run_segment(choice.seconds));
    case StartChoice::Kind::Capture:
      exit_with(selftest::run(choice.video));
    case StartChoice::Kind::App:
      break;
  }

  logs::LogBuffer logs = logs::init();
  sh::AppConfig config = config_on_big_stack(std::move(make_config));
  auto built = Application::build(std::move(config), std::move(logs), native_parts());
  if (!built) stop_process("error building BrindleCast: " + built.error());
  exit_with(built.value().run());
}

}  // namespace brindlecast_lib
