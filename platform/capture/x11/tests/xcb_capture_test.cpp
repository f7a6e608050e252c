// Capture from the test display (Xvfb with openbox): windows of a helper process with known
// colours and titles, the display, a covered window, a resize, and this process's own windows.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>

#include "recording_sink.h"
#include "test_windows.h"
#include "x11/content.h"
#include "x11/screen_capture.h"
#include "x11/xcb_server.h"

namespace brindlecast_platform::capture::x11 {
namespace {

using namespace std::chrono_literals;
using testing::RecordingSink;
using testing::TestWindows;
using testing::WindowHelper;
using testing::WindowSpec;

// Alpha bits of a fully opaque pixel; window colours are given as RGB, so the tests OR this in
// before comparing with captured pixels.
constexpr std::uint32_t kOpaque = 0xFF000000u;

// Each test gets a fresh fixture object, and with it its own helper process, server object and
// sink. `own` makes windows that carry this process's id, while `helper` makes windows that belong
// to another process.
class XcbCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    own = TestWindows::open();
    // Skipping in SetUp also skips the test body, so the tests can use `own` and `helper` without
    // checking them again.
    if (!own) GTEST_SKIP() << "no X display";
    helper = WindowHelper::start(WINDOW_HELPER);
    ASSERT_TRUE(helper);
    own->warp_pointer(1900, 1060);  // the cursor stays out of the pixels the tests compare
  }

  // Waits until the window manager lists `id` on screen (or, with `on_screen` false, not).
  std::optional<WindowDesc> wait_listed(std::uint32_t id, bool on_screen = true) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto content = fetch_shareable_content(*server);
      if (content) {
        for (const auto& w : content->windows) {
          // The window must be present in the listing in both cases: with `on_screen` false, a
          // window that is absent does not match. A failed fetch is simply tried again until the
          // deadline.
          if (w.id == id && w.on_screen == on_screen) return w;
        }
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }

  std::shared_ptr<ScreenCapture> start(ScreenTarget target) {
    CaptureSettings s;
    s.supervisor_interval = 100ms;
    auto c = ScreenCapture::start(server, std::move(target), 30, sink, s);
    // EXPECT is used because ASSERT needs a function returning void. Callers therefore get null on
    // failure and assert on it themselves.
    EXPECT_TRUE(c) << c.error();
    return c ? *c : nullptr;
  }

  std::unique_ptr<TestWindows> own;
  std::unique_ptr<WindowHelper> helper;
  std::shared_ptr<XcbServer> server = std::make_shared<XcbServer>();
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
};

TEST_F(XcbCaptureTest, ContentListsTheHelpersWindowsWithTheirFields) {
  const std::uint32_t id =
      helper->create({0x3366CC, 40, 60, 320, 200, "Helper", "Quarterly report \u00e9"});
  // Zero is what the helper client returns when the window could not be made or the reply was not
  // understood.
  ASSERT_NE(id, 0u);
  auto w = wait_listed(id);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->app, "Helper");
  EXPECT_EQ(w->title, "Quarterly report \u00e9");
  // The id travels through _NET_WM_PID, which the helper sets from its own getpid(), so it must
  // equal the child id that posix_spawn returned.
  EXPECT_EQ(w->pid, helper->pid());
  EXPECT_EQ(w->layer, 0);
  EXPECT_EQ(w->width, 320u);
  EXPECT_EQ(w->height, 200u);

  auto content = fetch_shareable_content(*server);
  ASSERT_TRUE(content) << content.error();
  ASSERT_FALSE(content->displays.empty());
  // The expected size ties this test to a display configured as 1920 x 1080.
  EXPECT_EQ(content->displays[0].width, 1920u);
  EXPECT_EQ(content->displays[0].height, 1080u);
}

TEST_F(XcbCaptureTest, TheListingLeavesOutThisProcesssWindows) {
  const std::uint32_t theirs = helper->create({0x00AA00, 10, 10, 200, 150, "Helper", "theirs"});
  const std::uint32_t mine = own->create({0xAA0000, 300, 10, 200, 150, "BrindleCast", "mine"});
  ASSERT_TRUE(wait_listed(theirs));
  // Both windows are first found in the unfiltered content. At 200 x 150 they also pass the 80 x
  // 60 minimum, so only the process id can account for one being left out below.
  ASSERT_TRUE(wait_listed(mine));
  auto content = fetch_shareable_content(*server);
  ASSERT_TRUE(content) << content.error();
  const auto listed = listed_windows(content->windows, getpid());
  const auto has = [&](std::uint32_t id) {
    return std::any_of(listed.begin(), listed.end(),
                       [&](const WindowDesc& w) { return w.id == id; });
  };
  EXPECT_TRUE(has(theirs));
  EXPECT_FALSE(has(mine));
  own->destroy(mine);
}

TEST_F(XcbCaptureTest, ADisplayCaptureShowsTheWindowsButNotOurOwn) {
  // A place on the screen no other test uses: frames of windows that other tests closed may
  // linger for a moment while the window manager catches up.
  const std::uint32_t theirs = helper->create({0x10C040, 1200, 500, 400, 300, "Helper", "under"});
  ASSERT_TRUE(wait_listed(theirs));
  // Their window spans x 1200 to 1599 and y 500 to 799; ours lies inside it, x 1250 to 1449 and y
  // 550 to 699. Of the points checked below, (1550, 780) is clear of ours, (1255, 555) is 5 pixels
  // inside its corner and (1350, 650) is near its middle.
  const std::uint32_t mine = own->create({0xE000E0, 1250, 550, 200, 150, "BrindleCast", "over"});
  ASSERT_TRUE(wait_listed(mine));
  auto content = fetch_shareable_content(*server);
  ASSERT_TRUE(content);
  auto capture = start({ScreenTarget::Kind::display, content->displays[0].id, {}, {}});
  ASSERT_TRUE(capture);
  ASSERT_TRUE(sink->wait([](RecordingSink& s) { return s.frames >= 2; }));
  {
    // The capture is still running, so the sink's mutex is held across the size and pixel checks,
    // and the block releases it before stop().
    std::lock_guard lk(sink->m);
    EXPECT_EQ(sink->width, 1920u);
    EXPECT_EQ(sink->height, 1080u);
    // The helper's window where nothing covers it, where our window's frame and where our
    // window's inside lie over it (window-manager frames put titles above the positions given).
    for (auto [x, y] : {std::pair{1550u, 780u}, {1255u, 555u}, {1350u, 650u}}) {
      EXPECT_EQ(sink->pixel(x, y), kOpaque | 0x10C040) << x << "," << y;
    }
  }
  capture->stop();
  own->destroy(mine);
}

TEST_F(XcbCaptureTest, TheCursorIsDrawnIn) {
  const std::uint32_t id =
      helper->create({0x404040, 600, 300, 300, 300, "Helper", "under the cursor"});
  ASSERT_TRUE(wait_listed(id));
  // Undoes the parking done in SetUp. The window covers x 600 to 899 and y 300 to 599, so (750,
  // 450) is its centre and leaves grey on every side of the cursor.
  own->warp_pointer(750, 450);
  auto content = fetch_shareable_content(*server);
  ASSERT_TRUE(content);
  auto capture = start({ScreenTarget::Kind::display, content->displays[0].id, {}, {}});
  ASSERT_TRUE(capture);
  ASSERT_TRUE(sink->wait([](RecordingSink& s) { return s.frames >= 2; }));
  // Stopping first means the pixels are read after the capture has ended, not while it is running.
  capture->stop();
  std::lock_guard lk(sink->m);
  // Some pixel around the pointer is the cursor's, not the window's grey; away from it all are
  // grey.
  int cursor_pixels = 0;
  // Scans a 40 x 40 square centred on the pointer, 1600 pixels, adding 1 for each that is not the
  // window's grey. The cursor's shape depends on the theme, so only a minimum count is required.
  for (std::uint32_t y = 430; y < 470; ++y) {
    for (std::uint32_t x = 730; x < 770; ++x)
      cursor_pixels += sink->pixel(x, y) != (kOpaque | 0x404040);
  }
  EXPECT_GT(cursor_pixels, 10) << "pointer at " << own->pointer().first << ","
                               << own->pointer().second << " pixel " << std::hex
                               << sink->pixel(750, 450) << " " << sink->pixel(745, 445);
  // This point is 100 pixels from the pointer on both axes and still inside the window.
  EXPECT_EQ(sink->pixel(650, 550), kOpaque | 0x404040);
}

TEST_F(XcbCaptureTest, ACoveredWindowStillShowsItsOwnPixelsAndFollowsAResize) {
  const std::uint32_t below = helper->create({0x2080F0, 100, 100, 301, 241, "Helper", "covered"});
  ASSERT_TRUE(wait_listed(below));
  // Spans x 80 to 479 and y 80 to 379, which encloses the first window's x 100 to 400 and y 100 to
  // 340 completely.
  const std::uint32_t above = helper->create({0xF08020, 80, 80, 400, 300, "Helper", "cover"});
  ASSERT_TRUE(wait_listed(above));
  // Both windows ask to be kept above, so that state does not order them between themselves; the
  // raise puts the cover on top.
  ASSERT_TRUE(helper->command("raise " + std::to_string(above)));

  auto capture = start({ScreenTarget::Kind::window, below, "Helper", "covered"});
  ASSERT_TRUE(capture);
  ASSERT_TRUE(sink->wait([](RecordingSink& s) { return s.frames >= 2; }));
  {
    std::lock_guard lk(sink->m);
    EXPECT_EQ(sink->width, 300u);  // 301 x 241 brought to even sides
    EXPECT_EQ(sink->height, 240u);
    // First pixel, centre and last pixel of the 300 x 240 picture.
    for (auto [x, y] : {std::pair{0u, 0u}, {150u, 120u}, {299u, 239u}}) {
      EXPECT_EQ(sink->pixel(x, y), kOpaque | 0x2080F0) << x << "," << y;
    }
  }
  ASSERT_TRUE(helper->command("resize " + std::to_string(below) + " 500 400"));
  // 500 x 400 is even and under the size limit, so it comes through unchanged. The size is tested
  // first, so the corner pixel is read only from a picture large enough to hold it; its colour
  // shows that the newly gained area is filled too.
  EXPECT_TRUE(sink->wait([](RecordingSink& s) {
    return s.width == 500 && s.height == 400 && s.pixel(499, 399) == (kOpaque | 0x2080F0);
  }));
  capture->stop();
}

TEST_F(XcbCaptureTest, AnUnmappedWindowIsReportedAndComesBack) {
  const std::uint32_t id = helper->create({0x808000, 50, 400, 240, 180, "Helper", "blinking"});
  ASSERT_TRUE(wait_listed(id));
  auto capture = start({ScreenTarget::Kind::window, id, "Helper", "blinking"});
  ASSERT_TRUE(capture);
  ASSERT_TRUE(sink->wait([](RecordingSink& s) { return s.frames >= 1; }));
  ASSERT_TRUE(helper->command("unmap " + std::to_string(id)));
  // Only the window is unmapped, not destroyed, so the same id can be mapped again and the running
  // capture can pick it up.
  EXPECT_TRUE(sink->wait(
      [](RecordingSink& s) { return s.saw("unavailable: window minimized, hidden or closed"); }));
  ASSERT_TRUE(helper->command("map " + std::to_string(id)));
  // The latest status must be running again with at least three recorded, which fits the sequence
  // running, unavailable, running.
  EXPECT_TRUE(sink->wait(
      [](RecordingSink& s) { return s.statuses.back() == "running" && s.statuses.size() >= 3; }));
  // The count is taken after recovery, so the wait below needs a newer frame and cannot be met by
  // a picture left from before the unmap.
  int frames = 0;
  {
    std::lock_guard lk(sink->m);
    frames = sink->frames;
  }
  EXPECT_TRUE(sink->wait([&](RecordingSink& s) {
    return s.frames > frames && s.pixel(10, 10) == (kOpaque | 0x808000);
  }));
  capture->stop();
}

}  // namespace
}  // namespace brindlecast_platform::capture::x11
