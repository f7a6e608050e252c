// Screen and window capture over the scripted display server: size rules, finding displays and
// windows, the supervisor, restarts, timeouts and stop.

#include "x11/screen_capture.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "recording_sink.h"
#include "x11/content.h"
#include "x11/fake_server.h"

namespace brindlecast_platform::capture::x11 {
namespace {

using namespace std::chrono_literals;
using testing::RecordingSink;

// Opaque colours as 0xAARRGGBB words, compared directly with the pixels the sink copied.
constexpr std::uint32_t kRed = 0xFFFF0000u, kGreen = 0xFF00FF00u;

// The longer side is brought down to 2560 and the other follows in proportion, cut to an even
// number: 3024x1964 scales by 2560/3024, so 1964 becomes 1662.6 and then 1662. Small sizes are not
// enlarged except to the minimum of 2, which zero and negative sides get as well.
TEST(Fitted, KeepsSidesEvenAndAtMost2560) {
  struct Case {
    std::int64_t w, h;
    std::uint32_t want_w, want_h;
  };
  for (const Case& c : {Case{3024, 1964, 2560, 1662}, Case{5120, 2880, 2560, 1440},
                        Case{1, 1, 2, 2}, Case{1001, 601, 1000, 600}, Case{1920, 1080, 1920, 1080},
                        Case{2560, 3000, 2184, 2560}, Case{0, -5, 2, 2}}) {
    EXPECT_EQ(fitted(c.w, c.h), std::make_pair(c.want_w, c.want_h)) << c.w << "x" << c.h;
  }
}

// Builds a window that passes the listing rules by default. Its pid differs from the 777 used as
// the capturing process's own, so a test has to change a field to get it left out.
WindowDesc window(std::uint32_t id, std::string app, std::string title, std::uint32_t w = 400,
                  std::uint32_t h = 300) {
  WindowDesc d;
  d.id = id, d.app = std::move(app), d.title = std::move(title), d.width = w, d.height = h;
  d.on_screen = true;
  d.pid = 4242;
  return d;
}

// Windows 4 and 5 miss the minimum of 80x60 by one pixel, while window 6 meets it exactly and
// stays. Order is by application, then title, with upper case before lower case.
TEST(ListedWindows, LeavesOutSmallHiddenForeignLayerOwnAndNamelessWindows) {
  std::vector<WindowDesc> all = {window(1, "Beta", "B"),
                                 window(2, "Beta", "A"),
                                 window(3, "Alpha", "Z"),
                                 window(4, "Narrow", "x", 79, 200),
                                 window(5, "Short", "x", 200, 59),
                                 window(6, "Edge", "x", 80, 60),
                                 window(7, "Menu", "bar"),
                                 window(8, "Mini", "x"),
                                 window(9, "Own", "x"),
                                 window(10, "", "no app"),
                                 window(11, "beta", "lower"),
                                 window(12, "Beta", "A")};
  // The index is the id less one, so these lines change windows 7, 8 and 9.
  all[6].layer = 3;
  all[7].on_screen = false;
  all[8].pid = 777;
  const auto listed = listed_windows(all, 777);
  std::vector<std::uint32_t> ids;
  for (const auto& w : listed) ids.push_back(w.id);
  // Alpha Z, Beta A (twice, in the system's order), Beta B, Edge, then the lower-case name.
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{3, 2, 12, 1, 6, 11}));
}

DisplayDesc display(std::uint32_t id, std::uint32_t w = 1920, std::uint32_t h = 1080) {
  DisplayDesc d;
  d.id = id, d.width = w, d.height = h;
  return d;
}

// Short times keep the tests quick: a scripted hang ends after 300 ms, and the supervisor runs
// every 40 ms, which the sleeps below are measured against.
CaptureSettings quick() {
  CaptureSettings s;
  s.supervisor_interval = 40ms;
  s.content_timeout = 300ms;
  s.start_timeout = 300ms;
  s.own_pid = 777;
  return s;
}

// Runs a real ScreenCapture against a scripted server and a recording sink. A test stores its
// capture in the member, so that TearDown() stops it even when an assertion ends the test early.
class ScreenCaptureTest : public ::testing::Test {
 protected:
  // Each display has its own colour, so a picture shows which one was captured.
  // StartFailuresGiveTheirTexts calls this again to get a fresh server.
  void SetUp() override {
    server = std::make_shared<FakeServer>();
    server->set_content({{display(66), display(67, 5120, 2880)}, {}});
    server->set_color(66, kRed);
    server->set_color(67, kGreen);
  }
  // Some tests have already called stop() and kept the pointer, so ScreenCapture::stop() has to
  // bear a second call.
  void TearDown() override {
    if (capture) stop();
  }

  Result<std::shared_ptr<ScreenCapture>> start(ScreenTarget t, int fps = 60,
                                               CaptureSettings s = quick()) {
    return ScreenCapture::start(server, std::move(t), fps, sink, s);
  }
  // The sink is marked closed once stop() has returned: calls during stop() are allowed, and those
  // after the mark count as late.
  void stop() {
    capture->stop();
    std::lock_guard lk(sink->m);
    sink->closed = true;
  }
  // Waits up to the sink's default of ten seconds for a picture of this size whose top left pixel
  // has this colour. The check for empty pixels must come before pixel(0, 0), as no frame may have
  // arrived yet.
  bool frames_of(std::uint32_t w, std::uint32_t h, std::uint32_t color) {
    return sink->wait([&](RecordingSink& s) {
      return s.width == w && s.height == h && !s.pixels.empty() && s.pixel(0, 0) == color;
    });
  }

  std::shared_ptr<FakeServer> server;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<ScreenCapture> capture;
};

ScreenTarget display_target(std::uint32_t id) { return {ScreenTarget::Kind::display, id, {}, {}}; }
ScreenTarget window_target(std::uint32_t id, std::string app = {}, std::string title = {}) {
  return {ScreenTarget::Kind::window, id, std::move(app), std::move(title)};
}

TEST_F(ScreenCaptureTest, CapturesTheDisplayAskedForAndLeavesOwnWindowsOut) {
  auto c = start(display_target(66));
  ASSERT_TRUE(c) << c.error();
  capture = *c;
  EXPECT_EQ(sink->statuses.front(), "running");
  EXPECT_TRUE(frames_of(1920, 1080, kRed));
  EXPECT_EQ(server->opened_ids(), std::vector<std::uint32_t>{66});
  // The pid from quick() must reach the server, which is how the capture asks for its own windows
  // to be left out.
  EXPECT_EQ(server->excluded_pids(), std::vector<pid_t>{777});
}

// 5120x2880 is halved so that its longer side is 2560.
TEST_F(ScreenCaptureTest, A5KDisplayIsCapturedAt2560x1440) {
  auto c = start(display_target(67));
  ASSERT_TRUE(c) << c.error();
  capture = *c;
  EXPECT_TRUE(frames_of(2560, 1440, kGreen));
}

// Id 99 is not in the content, so the first display listed, 66, takes its place. The status calls
// it Display 1, not by its id.
TEST_F(ScreenCaptureTest, ADisplayThatIsNotConnectedCapturesTheFirstAndSaysSo) {
  auto c = start(display_target(99));
  ASSERT_TRUE(c) << c.error();
  capture = *c;
  EXPECT_EQ(server->opened_ids(), std::vector<std::uint32_t>{66});
  EXPECT_EQ(sink->statuses.front(),
            "running \u00b7 display 99 is not connected, showing Display 1");
  EXPECT_TRUE(frames_of(1920, 1080, kRed));
}

TEST_F(ScreenCaptureTest, NoDisplayAtAllFails) {
  server->set_content({});
  auto c = start(display_target(66));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), "display not found");
}

TEST_F(ScreenCaptureTest, TheDisplayArrangementChangingRestartsTheCapture) {
  auto c = start(display_target(66));
  ASSERT_TRUE(c) << c.error();
  capture = *c;
  ASSERT_TRUE(frames_of(1920, 1080, kRed));
  server->set_displays({display(66, 1280, 720)});
  EXPECT_TRUE(frames_of(1280, 720, kRed));
  // The same display was opened a second time, and the count of live sources below shows that the
  // first stream was dropped.
  EXPECT_EQ(server->opened_ids(), (std::vector<std::uint32_t>{66, 66}));
  EXPECT_EQ(server->live_sources(), 1);
}

// Out-of-range rates are accepted, not refused: 0 runs as 1. Three frames at that rate span two
// intervals, about 2 s, and 1900 ms leaves some slack, while 120 has to finish well below it. Each
// round has a new sink because the frame count must start at zero.
TEST_F(ScreenCaptureTest, RateIsClampedTo1To60) {
  for (int fps : {0, 120}) {
    auto s = std::make_shared<RecordingSink>();
    auto c = ScreenCapture::start(server, display_target(66), fps, s, quick());
    ASSERT_TRUE(c) << c.error();
    const auto t0 = std::chrono::steady_clock::now();
    s->wait([](RecordingSink& r) { return r.frames >= 3; });
    const auto spent = std::chrono::steady_clock::now() - t0;
    (*c)->stop();
    if (fps == 0)
      EXPECT_GE(spent, 1900ms);  // three frames at 1 per second
    else
      EXPECT_LT(spent, 1900ms);
  }
}

// Window sizes are in points and are multiplied by the scale: 800x600 at 2.0 is captured at
// 1600x1200.
TEST_F(ScreenCaptureTest, AWindowOnA2xDisplayFollowsItsSize) {
  WindowDesc w = window(5, "Editor", "notes", 800, 600);
  w.scale = 2.0;
  server->put_window(w);
  server->set_color(5, kGreen);
  auto c = start(window_target(5, "Editor", "notes"));
  ASSERT_TRUE(c) << c.error();
  capture = *c;
  EXPECT_TRUE(frames_of(1600, 1200, kGreen));
  // 1 and 2 pixels more: no new size.
  w.width = 801;
  server->put_window(w);
  sink->wait([](RecordingSink& s) { return s.frames > 5; });
  // 801 points make 1602 pixels, a change of 2, which is too small to restart the stream for.
  EXPECT_EQ(capture->output_size(), std::make_pair(1600u, 1200u));
  w.width = 1200, w.height = 800;
  server->put_window(w);
  EXPECT_TRUE(frames_of(2400, 1600, kGreen));
}

// Window 5 does not exist, but window 8 has the same application and title and is taken instead.
TEST_F(ScreenCaptureTest, AWindowIsFoundAgainByApplicationAndTitleOnlyWithAnApplication) {
  server->put_window(window(8, "Player", "movie"));
  auto c = start(window_target(5, "Player", "movie"));
  ASSERT_TRUE(c) << c.error();
  capture = *c;
  EXPECT_EQ(server->opened_ids(), std::vector<std::uint32_t>{8});
  stop();
  // Dropping the pointer keeps TearDown() from stopping this capture again.
  capture.reset();

  // Window 8 still has this title, yet a title without an application is not enough to match. The
  // empty name leaves two spaces in the error text.
  auto none = start(window_target(5, "", "movie"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "window not found, minimized or closed:  \u2013 movie");
}

TEST_F(ScreenCaptureTest, AMinimisedWindowIsReportedAndComesBack) {
  WindowDesc w = window(5, "Editor", "notes");
  server->put_window(w);
  auto c = start(window_target(5, "Editor", "notes"));
  ASSERT_TRUE(c) << c.error();
  capture = *c;
  ASSERT_TRUE(sink->wait([](RecordingSink& s) { return s.frames > 0; }));
  w.on_screen = false;
  server->put_window(w);
  const std::string gone =
      "unavailable: window not found, minimized or closed: Editor \u2013 notes";
  // Seeing the not-found text at least twice shows that the supervisor keeps trying and reports
  // each failure, instead of giving up after the first.
  ASSERT_TRUE(sink->wait([&](RecordingSink& s) {
    return s.saw("unavailable: window minimized, hidden or closed") &&
           std::count(s.statuses.begin(), s.statuses.end(), gone) >= 2;
  }));
  int frames_while_hidden = 0;
  {
    // The count is taken while the window is hidden, so the last wait needs a new picture and not
    // just the status.
    std::lock_guard lk(sink->m);
    frames_while_hidden = sink->frames;
  }
  w.on_screen = true;
  server->put_window(w);
  EXPECT_TRUE(sink->wait([&](RecordingSink& s) {
    return s.statuses.back() == "running" && s.frames > frames_while_hidden;
  }));
}

TEST_F(ScreenCaptureTest, AClosedWindowStopsTheStreamAndIsRetried) {
  server->put_window(window(5, "Editor", "notes"));
  auto c = start(window_target(5, "Editor", "notes"));
  ASSERT_TRUE(c) << c.error();
  capture = *c;
  server->close_window(5);
  // Closing may be reported with either text, so both are accepted. The wait after it then expects
  // the failed retry as the latest status.
  EXPECT_TRUE(sink->wait([](RecordingSink& s) {
    return s.saw("unavailable: window closed") ||
           s.saw("unavailable: window minimized, hidden or closed");
  }));
  EXPECT_TRUE(sink->wait([](RecordingSink& s) {
    return s.statuses.back() ==
           "unavailable: window not found, minimized or closed: Editor \u2013 notes";
  }));
  // The new window has another id, so it can only be found by application and title.
  server->put_window(window(9, "Editor", "notes"));
  EXPECT_TRUE(sink->wait([](RecordingSink& s) { return s.statuses.back() == "running"; }));
  EXPECT_EQ(server->opened_ids().back(), 9u);
}

TEST_F(ScreenCaptureTest, StartFailuresGiveTheirTexts) {
  struct Case {
    std::function<void(FakeServer&)> script;
    std::string error;
  };
  const std::vector<Case> cases = {
      {[](FakeServer& s) { s.hang_content(true); },
       "timed out enumerating windows (screen recording permission dialog pending?)"},
      {[](FakeServer& s) { s.fail_content("no reply"); }, "cannot enumerate windows: no reply"},
      {[](FakeServer& s) { s.fail_connect("cannot connect to the X display :5"); },
       "cannot enumerate windows: cannot connect to the X display :5"},
      {[](FakeServer& s) { s.hang_open(true); }, "capture start timed out"},
      {[](FakeServer& s) { s.fail_open("bad window"); }, "capture start failed: bad window"},
  };
  for (const Case& k : cases) {
    // A fresh server for each case, so that one scripted failure does not carry over to the next.
    // The sink stays the same, so its statuses must remain empty through all the cases.
    SetUp();
    k.script(*server);
    auto c = start(display_target(66));
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error(), k.error);
    EXPECT_TRUE(sink->statuses.empty());
    // Nothing may stay open after a failed start, including the case where opening timed out.
    EXPECT_EQ(server->live_sources(), 0);
  }
}

TEST_F(ScreenCaptureTest, StopDoesNotWaitOutARestartAndNothingFollowsIt) {
  auto c = start(display_target(66));
  ASSERT_TRUE(c) << c.error();
  capture = *c;
  ASSERT_TRUE(frames_of(1920, 1080, kRed));
  CaptureSettings slow = quick();
  // The restart after the arrangement change hangs in opening the stream.
  server->hang_open(true);
  const int opens = server->opens();
  server->set_displays({display(66, 1280, 720)});
  // The sink's wait tests its predicate at once, when the sink gets a call, and at the time limit.
  // A change on the server does not wake it by itself.
  ASSERT_TRUE(sink->wait([&](RecordingSink&) { return server->opens() > opens; }));
  const auto t0 = std::chrono::steady_clock::now();
  stop();
  // The limit is below the 300 ms start timeout, so stop() must have cut the hanging open short
  // and not waited for it to time out.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 200ms);
  EXPECT_GE(server->interrupts(), 1);
  // The interrupted restart ends, reports nothing, and the stream is dropped.
  EXPECT_TRUE(sink->wait([&](RecordingSink&) { return server->live_sources() == 0; }));
  std::this_thread::sleep_for(100ms);  // give a stray tick the chance to break the rule
  std::lock_guard lk(sink->m);
  EXPECT_EQ(sink->late, 0);
}

TEST_F(ScreenCaptureTest, NoFrameArrivesAfterStopReturns) {
  auto c = start(display_target(66), 60);
  ASSERT_TRUE(c) << c.error();
  capture = *c;
  // Several frames first, so that stop() meets a stream in full flow.
  ASSERT_TRUE(sink->wait([](RecordingSink& s) { return s.frames >= 5; }));
  stop();
  std::this_thread::sleep_for(100ms);  // six frame periods in which nothing may arrive
  std::lock_guard lk(sink->m);
  EXPECT_EQ(sink->late, 0);
}

TEST_F(ScreenCaptureTest, AfterStopNeitherTheSupervisorNorADisplayChangeRestarts) {
  auto c = start(display_target(66));
  ASSERT_TRUE(c) << c.error();
  capture = *c;
  ASSERT_TRUE(frames_of(1920, 1080, kRed));
  stop();
  // Noted after stop(), so that both a new connection and a new stream would show up as a
  // difference.
  const int opens = server->opens(), connects = server->connects();
  server->set_displays({display(66, 1280, 720)});
  std::this_thread::sleep_for(200ms);  // five supervisor periods in which nothing may start
  EXPECT_EQ(server->opens(), opens);
  EXPECT_EQ(server->connects(), connects);
  EXPECT_EQ(server->live_sources(), 0);
  std::lock_guard lk(sink->m);
  EXPECT_EQ(sink->late, 0);
}

// frame() runs on the capture's side, so stop() must not wait there for the very call it was made
// from to finish.
TEST_F(ScreenCaptureTest, ASinkMayStopItsCaptureFromInsideACall) {
  struct StoppingSink final : FrameSink {
    // A weak pointer, so the sink does not keep its own capture alive.
    std::weak_ptr<ScreenCapture> capture;
    std::atomic<int> frames{0};
    void frame(const Grab&) override {
      ++frames;
      if (auto c = capture.lock()) c->stop();
    }
    void status(const std::string&) override {}
  };
  auto stopping = std::make_shared<StoppingSink>();
  auto c = ScreenCapture::start(server, display_target(66), 60, stopping, quick());
  ASSERT_TRUE(c) << c.error();
  stopping->capture = *c;
  // The stream is dropped after the call that stopped it, and no second frame came.
  for (int i = 0; i < 1000 && server->live_sources() != 0; ++i) std::this_thread::sleep_for(5ms);
  // The loop above gives up after 1000 tries of 5 ms, about 5 s. The result c still holds the
  // capture, so the stream has to go because of stop() and not because the capture was destroyed.
  EXPECT_EQ(server->live_sources(), 0);
  EXPECT_EQ(stopping->frames, 1);
}

TEST(FetchShareableContent, NamesTheFailure) {
  FakeServer server;
  server.fail_connect("cannot connect to the X display :7");
  auto r = fetch_shareable_content(server, 100ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "cannot enumerate windows: cannot connect to the X display :7");
  // Without screen-capture permission the failure says so instead.
  r = fetch_shareable_content(server, 100ms, [] { return false; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kContentPermissionError);
  // The connection failure is cleared so that the next call gets as far as the content and fails
  // there. A missing permission replaces that cause too.
  server.fail_connect(std::nullopt);
  server.fail_content("refused");
  r = fetch_shareable_content(server, 100ms, [] { return false; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kContentPermissionError);
  // With the permission granted, the real cause comes through again.
  r = fetch_shareable_content(server, 100ms, [] { return true; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "cannot enumerate windows: refused");
  server.fail_content(std::nullopt);
  server.hang_content(true);
  // Without a permission check, the timeout gets its own text, which suggests the pending dialog
  // as a possible reason.
  r = fetch_shareable_content(server, 50ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "timed out enumerating windows (screen recording permission dialog pending?)");
}

}  // namespace
}  // namespace brindlecast_platform::capture::x11
