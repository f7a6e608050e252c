/*
 * Runs a real App on the GTK loop and collects what its pages report. A test fills files, config
 * and the hooks, then calls run(), which compresses the files into assets, builds the app and
 * blocks until the loop ends. Reports pass through the router into a list guarded by a mutex and
 * on to on_report. Free helpers build pages, pump the loop without run() and capture a command's
 * output.
 */
#pragma once
// Test harness for the shell under X: an App with an in-memory asset table built from test
// files, a router, a temporary data folder and a failure guard that ends a stuck loop.

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "shell/app.h"

namespace shell_test {

namespace sh = brindlecast_platform::shell;

// GTEST_SKIP returns from the enclosing function, so this belongs directly in a test body. An
// empty DISPLAY counts as unset.
#define REQUIRE_DISPLAY()                                                            \
  do {                                                                               \
    if (!std::getenv("DISPLAY") || !*std::getenv("DISPLAY"))                         \
      GTEST_SKIP() << "no X display: DISPLAY is not set (scripts/test starts Xvfb)"; \
  } while (0)

inline std::vector<std::uint8_t> brotli(const std::string& text) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  // Goes in as the buffer's capacity and comes back as the number of bytes written, which the
  // resize below trims to.
  std::size_t size = out.size();
  bool ok =
      BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                            reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data());
  if (!ok) std::abort();
  out.resize(size);
  return out;
}

// Script every test page loads first: report(name, value) sends a result to the router.
inline const char* kPrelude = R"JS(
const S = window.__BRINDLECAST__;
function report(name, value) { return S.core.invoke('report', {name, value: value === undefined ? null : value}); }
)JS";

// The prelude is loaded first so that report() exists when the test's script runs. The head text
// and the path are inserted without escaping.
inline std::string page(const std::string& script_path, const std::string& head = "") {
  return "<!doctype html><html><head>" + head +
         "</head><body><script src=\"/prelude.js\"></script><script src=\"" + script_path +
         "\"></script></body></html>";
}

class Harness {
 public:
  Harness() {
    // mkdtemp writes the final name into this array, so it cannot be a string literal.
    char tmpl[] = "/tmp/bc-shell-test-XXXXXX";
    dir = mkdtemp(tmpl);
    config.identifier = "test.brindlecast.shell";
    config.data_dir = dir / "data";
    config.ipc_windows = {"main", "overlay", "renderer"};
    config.policy.csp =
        "default-src 'self'; img-src 'self' data: blob:; style-src 'self' 'unsafe-inline'; "
        "connect-src ipc: ipc://localhost";
    config.policy.style_nonce_placeholder = "__STYLE_NONCE__";
    files["/prelude.js"] = kPrelude;
    config.settings.console_to_stdout = std::getenv("BC_SHELL_CONSOLE") != nullptr;
  }
  ~Harness() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    if (!keep_dir) std::filesystem::remove_all(dir, ec);
  }

  // Builds and runs the app; `ready` runs in the setup hook. Reports with the name "done" end the
  // loop. Returns false when the guard timeout fired.
  bool run(std::function<void(sh::App&)> ready,
           std::chrono::seconds guard = std::chrono::seconds(
               std::getenv("BC_SHELL_GUARD") ? std::atoi(std::getenv("BC_SHELL_GUARD")) : 40)) {
    // The compressed bytes live in a member so that they outlast the loop. When this outer vector
    // grows, the inner vectors are moved and their bytes stay at the same address.
    storage.clear();
    std::vector<sh::Asset> assets;
    for (auto& [path, text] : files) {
      storage.push_back(brotli(text));
      assets.push_back({path, storage.back()});
    }
    config.assets = assets;
    timed_out = false;
    sh::AppBuilder builder;
    builder.with_dialogs().with_global_shortcuts();
    builder.setup([this, ready, guard](sh::App& a) -> sh::Result<void> {
      // Gives on_report and the guard a handle to the app while run() is still blocked; it is
      // reset after the loop.
      app = a;
      guard_source = g_timeout_add_seconds(
          static_cast<guint>(guard.count()),
          [](gpointer data) -> gboolean {
            auto* self = static_cast<Harness*>(data);
            self->timed_out = true;
            // Returning G_SOURCE_REMOVE destroys the source, so the id is cleared to keep run()
            // from removing it a second time.
            self->guard_source = 0;
            self->app.quit(99);
            return G_SOURCE_REMOVE;
          },
          this);
      if (ready) ready(a);
      return sh::ok();
    });
    builder.router([this](sh::Request& r) -> bool {
      if (r.name == "report") {
        auto v = parse_report(r.json);
        {
          std::lock_guard lock(mutex);
          reports.emplace_back(v.first, v.second);
        }
        r.reply.null();
        if (on_report) on_report(v.first, v.second);
        if (v.first == "done") app.quit(0);
        return true;
      }
      // Requests other than reports go to the test's own router; without one they count as not
      // handled.
      return router ? router(r) : false;
    });
    auto built = builder.build(config);
    if (!built) {
      ADD_FAILURE() << "build failed: " << built.error();
      return false;
    }
    sh::App a = built.value();
    a.run();
    if (guard_source) g_source_remove(guard_source);
    guard_source = 0;
    app = sh::App();
    return !timed_out;
  }

  // All values reported under `name`, as JSON text, in arrival order.
  std::vector<std::string> reported(const std::string& name) {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (auto& [n, v] : reports)
      if (n == name) out.push_back(v);
    return out;
  }
  std::string last(const std::string& name) {
    auto all = reported(name);
    return all.empty() ? std::string("<none>") : all.back();
  }

  std::filesystem::path dir;
  bool keep_dir = false;
  sh::AppConfig config;
  // Maps a URL path such as "/index.html" to plain text; run() does the compression, so entries
  // may be changed until then.
  std::map<std::string, std::string> files;
  sh::Router router;
  std::function<void(const std::string&, const std::string&)> on_report;
  sh::App app;
  std::atomic<bool> timed_out{false};

 private:
  static std::pair<std::string, std::string> parse_report(const std::string& json);
  std::vector<std::vector<std::uint8_t>> storage;
  std::mutex mutex;
  // Not cleared by run(), so a second run on the same harness adds to the earlier reports.
  std::vector<std::pair<std::string, std::string>> reports;
  guint guard_source = 0;
};

// Iterates the main loop until `done` holds or `timeout` passes (a failure guard).
inline bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  // The condition is tested before the deadline, so one that already holds succeeds even with a
  // zero timeout.
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    // The iteration does not block, which keeps the deadline in reach when no event arrives; the 1
    // ms sleep avoids spinning on an idle loop.
    g_main_context_iteration(nullptr, FALSE);
    if (!g_main_context_pending(nullptr)) g_usleep(1000);
  }
  return true;
}

// Runs a command line and returns its standard output.
inline std::string capture(const std::string& command) {
  // Stays empty when the command cannot be started. The exit status is dropped and standard error
  // is not captured.
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

}  // namespace shell_test
