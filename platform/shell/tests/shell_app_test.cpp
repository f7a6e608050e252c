// The app object: setup hook and run events, the typed state registry, posting to the main
// thread, and how the loop ends.

#include <signal.h>
#include <unistd.h>

#include <mutex>
#include <thread>
#include <vector>

#include "base/testing/processes.h"
#include "base/testing/temp_dir.h"
#include "dispatch/queue.h"

#include "harness.h"

namespace shell_test {
namespace {

struct Counter {
  int value = 0;
};
// Never registered, so that looking it up shows what a missing state gives: a null pointer.
struct Other {
  std::string text;
};

// The plain configuration of a test app whose data folder is `dir`.
sh::AppConfig app_config(const std::filesystem::path& dir) {
  sh::AppConfig config;
  config.identifier = "test.brindlecast.app";
  config.data_dir = dir;
  return config;
}

// Setup does most of the work here: it registers state, posts from three threads and queues the
// quit whose code run() must return. The checks after the loop then read what the callbacks
// recorded.
TEST(ShellApp, SetupRunsOnTheLoopThenReadyAndExitEventsFollow) {
  REQUIRE_DISPLAY();
  brindlecast_base::testing::TempDir dir;  // outlives the app below
  sh::AppConfig config = app_config(dir.path());
  std::vector<std::string> seen;
  bool setup_on_loop = false;
  // Needs no lock: the posted callbacks fill it on the loop's thread, and it is read after run()
  // has returned.
  std::vector<int> posted_order;
  sh::AppBuilder builder;
  builder.setup([&](sh::App& app) -> sh::Result<void> {
    seen.push_back("setup");
    // A main level above zero shows that gtk_main is already running, not merely that this is the
    // right thread.
    setup_on_loop = app.on_main_thread() && gtk_main_level() > 0;
    EXPECT_TRUE(app.manage(std::make_shared<Counter>(Counter{5})));
    EXPECT_FALSE(app.manage(std::make_shared<Counter>(Counter{9})));  // a second one is refused
    EXPECT_EQ(app.state<Counter>()->value, 5);
    EXPECT_EQ(app.state<Other>(), nullptr);
    // posts from several threads never wait and run in the order each thread posted them
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t)
      threads.emplace_back([app, t, &posted_order] {
        // Each value encodes thread and position: thread 2 at step 57 posts 2057, which the check
        // below splits into 2057 / 1000 = 2 and 2057 % 1000 = 57.
        for (int i = 0; i < 100; ++i)
          app.post([&posted_order, t, i] { posted_order.push_back(t * 1000 + i); });
      });
    // Joining blocks the loop's own thread, so a post that waited for its callback would hang
    // here.
    for (auto& th : threads) th.join();
    // Posted after all 300 others, so they have run by the time the loop is told to quit.
    app.post([app] { app.quit(3); });
    return sh::ok();
  });
  builder.on_event([&](sh::App& app, sh::RunEvent e) {
    seen.push_back(e == sh::RunEvent::Ready ? "ready" : "exit");
    if (e == sh::RunEvent::Exit) {
      EXPECT_EQ(app.state<Counter>()->value, 5);  // state lives to the end
    }
  });
  auto built = builder.build(config);
  ASSERT_TRUE(built) << built.error();
  sh::App app = built.value();
  auto second = sh::AppBuilder().build(config);  // only one app may be alive
  EXPECT_FALSE(second.ok());
  EXPECT_EQ(app.run(), 3);
  EXPECT_TRUE(setup_on_loop);
  EXPECT_EQ(seen, (std::vector<std::string>{"setup", "ready", "exit"}));
  ASSERT_EQ(posted_order.size(), 300u);
  // Starts at -1 so that step 0 of each thread counts as an increase. Order between threads is
  // left open; within one thread the steps must rise.
  int last[3] = {-1, -1, -1};
  for (int v : posted_order) {
    EXPECT_GT(v % 1000, last[v / 1000]);
    last[v / 1000] = v % 1000;
  }
  EXPECT_TRUE(std::filesystem::is_directory(app.website_data_dir()));
}

// The delayed item is the one that quits, so the loop ends by itself just when delayed work is
// really run.
TEST(ShellApp, TheLoopRunsTheDispatchMainQueueAlsoWhenWorkIsDelayed) {
  REQUIRE_DISPLAY();
  brindlecast_base::testing::TempDir dir;  // outlives the app below
  sh::AppConfig config = app_config(dir.path());
  std::vector<std::string> ran;
  bool on_loop = true;
  sh::AppBuilder builder;
  builder.setup([&](sh::App& app) -> sh::Result<void> {
    // Queued from another thread while the loop runs: one item now, one 50 ms later.
    std::thread([app, &ran, &on_loop] {
      auto main = brindlecast_platform::dispatch::main_queue();
      // The delayed item is queued first on purpose: the expected order "now", "later" then comes
      // from the delay and not from the order of queueing.
      main->after(std::chrono::milliseconds(50), [app, &ran, &on_loop] {
        // Combined with the earlier result, so one item on the wrong thread keeps the flag false.
        on_loop = on_loop && app.on_main_thread();
        ran.push_back("later");
        app.quit(0);
      });
      main->async([app, &ran, &on_loop] {
        on_loop = on_loop && app.on_main_thread();
        ran.push_back("now");
      });
    }).join();
    return sh::ok();
  });
  auto built = builder.build(config);
  ASSERT_TRUE(built) << built.error();
  sh::App app = built.value();
  EXPECT_EQ(app.run(), 0);
  EXPECT_TRUE(on_loop);
  EXPECT_EQ(ran, (std::vector<std::string>{"now", "later"}));
}

// A failing setup must give exit code 1 and exactly one error report, which puts a fixed prefix
// before the setup's text. The Exit event is still delivered.
TEST(ShellApp, SetupErrorStopsTheLoopWithItsText) {
  REQUIRE_DISPLAY();
  brindlecast_base::testing::TempDir dir;  // outlives the app below
  sh::AppConfig config = app_config(dir.path());
  sh::WindowOptions main;
  main.label = "main";
  // Configured here so that the has_window check in the event hook has a window that could wrongly
  // have opened.
  config.windows = {main};
  std::vector<std::pair<sh::DiagLevel, std::string>> reports;  // written on the loop's thread
  config.diagnostics = [&](sh::DiagLevel level, std::string_view text) {
    reports.emplace_back(level, text);
  };
  bool exit_seen = false;
  sh::AppBuilder builder;
  builder.setup([](sh::App&) -> sh::Result<void> { return sh::Err("no valid bundled studio"); });
  builder.on_event([&](sh::App& app, sh::RunEvent e) {
    if (e == sh::RunEvent::Exit) exit_seen = true;
    EXPECT_FALSE(app.has_window("main"));  // configured windows open only after a good setup
  });
  auto built = builder.build(config);
  ASSERT_TRUE(built);
  int code = built.value().run();
  EXPECT_EQ(code, 1);
  EXPECT_EQ(reports, (std::vector<std::pair<sh::DiagLevel, std::string>>{
                         {sh::DiagLevel::error, "Failed to setup app: no valid bundled studio"}}));
  EXPECT_TRUE(exit_seen);
}

// Nothing here calls quit or reports "done". If closing the window did not end the loop, the guard
// would fire and run() would return false.
TEST(ShellApp, ClosingTheLastWindowEndsTheLoop) {
  REQUIRE_DISPLAY();
  Harness h;
  h.files["/index.html"] = page("/t.js");
  h.files["/t.js"] = "report('up')";
  h.on_report = [&](const std::string& name, const std::string&) {
    if (name == "up") {
      EXPECT_TRUE(h.app.close_window("main"));
    }
  };
  ASSERT_TRUE(h.run([](sh::App& app) {
    sh::WindowOptions w;
    w.label = "main";
    ASSERT_TRUE(app.create_window(w));
  }));
  EXPECT_EQ(h.reported("up").size(), 1u);
}

// Every load reports and is then killed, which makes four loads and four kills. The first three
// kills each bring a warning and a reload, the fourth an error and no reload. The limit is reached
// by count; the passing of the minute is not exercised.
TEST(ShellApp, APageWhoseWebProcessCrashesIsLoadedAgainThreeTimesAMinute) {
  REQUIRE_DISPLAY();
  Harness h;
  h.files["/index.html"] = page("/t.js");
  h.files["/t.js"] = "report('loaded')";
  std::vector<std::pair<sh::DiagLevel, std::string>> said;
  std::mutex said_mu;
  h.config.diagnostics = [&](sh::DiagLevel level, std::string_view text) {
    std::lock_guard lock(said_mu);
    said.emplace_back(level, std::string(text));
    // The error is the last thing expected, and no page sends "done", so the loop is ended from
    // here.
    if (level == sh::DiagLevel::error) h.app.quit(0);
  };
  h.on_report = [&](const std::string& name, const std::string&) {
    if (name != "loaded") return;
    // The page is up: its web process dies as a crashing one does.
    for (pid_t pid : brindlecast_base::testing::children_named(::getpid(), "WebKitWebProcess"))
      ::kill(pid, SIGKILL);
  };
  ASSERT_TRUE(h.run([](sh::App& app) {
    sh::WindowOptions w;
    w.label = "main";
    ASSERT_TRUE(app.create_window(w));
  }));
  EXPECT_EQ(h.reported("loaded").size(), 4u) << "the first load and three after crashes";
  std::lock_guard lock(said_mu);
  ASSERT_EQ(said.size(), 4u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(said[i].first, sh::DiagLevel::warning);
    EXPECT_EQ(said[i].second,
              "window main: the page's web process crashed; loading the page again");
  }
  EXPECT_EQ(said[3].first, sh::DiagLevel::error);
  EXPECT_EQ(said[3].second,
            "window main: the page's web process crashed again; the page is not loaded again");
}

// Needs no display, since it calls the path function without building an app. It changes the
// environment of the whole process and puts it back at the end.
TEST(ShellApp, DataFolderFollowsXdgDataHome) {
  const char* old_home = std::getenv("HOME");
  const char* old_xdg = std::getenv("XDG_DATA_HOME");
  // Copied because setenv and unsetenv may invalidate the pointers from getenv. Those pointers are
  // later compared with null to tell an unset variable from an empty one.
  std::string home = old_home ? old_home : "", xdg = old_xdg ? old_xdg : "";
  setenv("XDG_DATA_HOME", "/tmp/xdg-data", 1);
  auto p = sh::resolve_app_data_dir("marrowfieldsoft.brindlecast");
  ASSERT_TRUE(p);
  EXPECT_EQ(p.value(), "/tmp/xdg-data/marrowfieldsoft.brindlecast");
  setenv("XDG_DATA_HOME", "relative", 1);  // not absolute: ignored, as the XDG rules say
  setenv("HOME", "/home/u", 1);
  EXPECT_EQ(sh::resolve_app_data_dir("x").value(), "/home/u/.local/share/x");
  unsetenv("XDG_DATA_HOME");
  // An empty HOME counts as no home: with XDG_DATA_HOME gone as well, no folder can be named and
  // the call must fail.
  setenv("HOME", "", 1);
  EXPECT_FALSE(sh::resolve_app_data_dir("x").ok());
  if (old_home)
    setenv("HOME", home.c_str(), 1);
  else
    unsetenv("HOME");
  // Needs no else branch, as the variable was already unset above.
  if (old_xdg) setenv("XDG_DATA_HOME", xdg.c_str(), 1);
}

}  // namespace
}  // namespace shell_test
