// Camera capture over the scripted camera system with short timings: the format choice, the
// start failures, frames, stalls, unplugging and plugging back, reconnect failures, a withdrawn
// permission, and stop.
#include "v4l2/camera_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <mutex>

#include "base/testing/manual_clock.h"
#include "permission/fake_permissions.h"
#include "v4l2/fake_camera.h"

namespace brindlecast_platform::capture::v4l2 {
namespace {

using namespace std::chrono_literals;
using permission::Authorization;
using permission::FakePermissions;
using permission::Media;

// Builds a format of one size with a single rate range; equal bounds, as in the default 30 to 30,
// mean one fixed rate.
CameraFormat fmt(std::uint32_t w, std::uint32_t h, double min_fps = 30, double max_fps = 30,
                 PixelFormat p = PixelFormat::yuyv) {
  return CameraFormat{p, w, h, {RateRange{min_fps, max_fps}}};
}

// A non-empty `busy` makes opening the camera fail with that text, while an empty one lets it
// open.
FakeCameraSystem::Camera cam(CameraDesc desc, std::vector<CameraFormat> formats, bool listed = true,
                             std::string busy = "") {
  FakeCameraSystem::Camera c;
  c.desc = std::move(desc);
  c.formats = std::move(formats);
  c.listed = listed;
  c.busy = std::move(busy);
  return c;
}

TEST(FormatChoice, SizesAndRates) {
  // `w`, `h`, `fps` and `pixel` are what the camera should be run at; `out_w` and `out_h` are the
  // size of the delivered picture, which can differ.
  struct Case {
    const char* what;
    std::vector<CameraFormat> formats;
    std::uint32_t w, h;
    double fps;
    std::uint32_t out_w, out_h;
    PixelFormat pixel = PixelFormat::yuyv;
  };
  // Each row sets one rule against another. In the tie, 1300 and 1260 are both 20 away from 1280
  // and the narrower wins. In the range row, 800x600 runs only at 60, so the smaller 640x480 wins
  // because its 5 to 60 holds 30. In the MJPEG row both sizes are full HD and the rate decides
  // over the pixel format.
  const Case cases[] = {
      {"full HD when there",
       {fmt(640, 480), fmt(1280, 720), fmt(1920, 1080)},
       1920,
       1080,
       30,
       1920,
       1080},
      {"else 720p", {fmt(640, 480), fmt(1280, 720)}, 1280, 720, 30, 1280, 720},
      {"else the nearest at 30", {fmt(640, 480), fmt(1024, 768)}, 1024, 768, 30, 1280, 720},
      {"a tie goes to the narrower", {fmt(1300, 720), fmt(1260, 720)}, 1260, 720, 30, 1280, 720},
      {"a range that holds 30",
       {fmt(800, 600, 60, 60), fmt(640, 480, 5, 60)},
       640,
       480,
       30,
       1280,
       720},
      {"nothing at 30: the largest",
       {fmt(320, 240, 15, 15), fmt(640, 480, 15, 15)},
       640,
       480,
       15,
       1280,
       720},
      {"full HD at 30 in MJPEG beats 5 in YUYV",
       {fmt(1920, 1080, 5, 5), fmt(1920, 1080, 30, 30, PixelFormat::mjpeg)},
       1920,
       1080,
       30,
       1920,
       1080,
       PixelFormat::mjpeg},
      {"a driver's 30.0003 is 30",
       {fmt(1280, 720, 10000000.0 / 333333, 10000000.0 / 333333)},
       1280,
       720,
       30,
       1280,
       720},
  };
  for (const Case& c : cases) {
    const auto got = choose_format(c.formats);
    ASSERT_TRUE(got) << c.what;
    EXPECT_EQ(got->format.width, c.w) << c.what;
    EXPECT_EQ(got->format.height, c.h) << c.what;
    EXPECT_EQ(got->format.pixel, c.pixel) << c.what;
    // This comparison allows only rounding error, so the last row's 10000000 / 333333, about
    // 30.00003, has to come back as plain 30.
    EXPECT_DOUBLE_EQ(got->fps, c.fps) << c.what;
    EXPECT_EQ(got->out_width, c.out_w) << c.what;
    EXPECT_EQ(got->out_height, c.out_h) << c.what;
  }
  EXPECT_FALSE(choose_format({}));
  // Only formats that reach 30 count for best_format, so it finds nothing here, whereas
  // choose_format falls back to the largest size at a lower rate.
  EXPECT_FALSE(best_format({fmt(640, 480, 15, 15)}));
}

// Sink that keeps the latest frame's facts and every status text. Callbacks write under `m` and
// notify once it is released, so a woken test can take the mutex at once.
class Recorder final : public CameraSink {
 public:
  void frame(const BgraPicture& p, std::uint64_t ts) override {
    {
      std::lock_guard lk(m);
      ++frames;
      width = p.width, height = p.height, ts_ns = ts;
      // Only the first pixel is copied out, which is enough to check the colour and the alpha
      // without holding on to the picture's memory.
      first = {p.data[0], p.data[1], p.data[2], p.data[3]};
    }
    cv.notify_all();
  }
  void status(const std::string& text) override {
    {
      std::lock_guard lk(m);
      texts.push_back(text);
    }
    cv.notify_all();
  }
  // `pred` runs with `m` held, so it may read the fields directly but must not call all(), which
  // locks the same mutex. A predicate that is always false turns this into a pause of length
  // `bound`.
  template <class P>
  bool wait(P pred, std::chrono::milliseconds bound = 10s) {
    std::unique_lock lk(m);
    return cv.wait_for(lk, bound, [&] { return pred(); });
  }
  std::vector<std::string> all() {
    std::lock_guard lk(m);
    return texts;
  }
  std::mutex m;
  std::condition_variable cv;
  int frames = 0;
  std::uint32_t width = 0, height = 0;
  std::uint64_t ts_ns = 0;
  std::array<std::uint8_t, 4> first{};
  std::vector<std::string> texts;
};

constexpr const char* kId = "v4l2:usb-1";
// The status text names the size and rate the camera runs at, here those of the fixture's default
// camera.
constexpr const char* kRunning = "running 1280x720@30";

// Gives each test a scripted camera system, granted permission, a recording sink and a clock moved
// by hand. The settings are shared by every start in a test, so they must be changed before
// start() is called.
class CameraCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    system->add(
        cam({kId, "HD Webcam", "uvcvideo", "/dev/video0"}, {fmt(640, 480), fmt(1280, 720)}));
    permissions->set_status(Media::camera, Authorization::authorized);
    // The watchdog ticks in real time while stalls are measured on the manual clock, so tests
    // advance the clock and then wait a few real ticks.
    settings.watchdog_interval = 20ms;
    settings.stall_after = 100ms;
    settings.clock = clock;  // a stall happens only when a test moves time on
  }
  // Tests keep their running capture in `capture` so that it is stopped here even after a failed
  // assertion. A test may have stopped it already, so stop() has to bear a second call.
  void TearDown() override {
    if (capture) capture->stop();
  }
  Result<std::shared_ptr<CameraCapture>> start(bool prompt = false, const char* id = kId) {
    return CameraCapture::start(system, permissions, id, prompt, rec, settings);
  }
  void start_ok() {
    auto c = start();
    ASSERT_TRUE(c) << c.error();
    capture = *c;
  }
  // Sends frames until one has arrived (a frame is dropped while the one before waits).
  bool frame_arrives() {
    // The count is taken before anything is sent, so that only a new frame satisfies the wait.
    int before;
    {
      std::lock_guard lk(rec->m);
      before = rec->frames;
    }
    // Up to 500 tries of 20 ms each, about 10 s, before giving up.
    for (int i = 0; i < 500; ++i) {
      system->send(kId, 1234);
      if (rec->wait([&] { return rec->frames > before; }, 20ms)) return true;
    }
    return false;
  }
  // `n` counts from the start of the test and not from this call: start_ok() already brings one
  // running text, so a reconnect is awaited as the second.
  bool text_count(const std::string& text, std::size_t n) {
    return rec->wait([&] {
      return std::count(rec->texts.begin(), rec->texts.end(), text) >= static_cast<long>(n);
    });
  }

  std::shared_ptr<FakeCameraSystem> system = std::make_shared<FakeCameraSystem>();
  std::shared_ptr<FakePermissions> permissions = std::make_shared<FakePermissions>();
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
  std::shared_ptr<brindlecast_base::testing::ManualClock> clock =
      std::make_shared<brindlecast_base::testing::ManualClock>();
  CameraSettings settings;
  std::shared_ptr<CameraCapture> capture;
};

TEST_F(CameraCaptureTest, RunsTheChosenFormatAndDeliversBgraAtTheOutputSize) {
  start_ok();
  // Read without waiting, so the running status must have been reported before start() returned.
  EXPECT_EQ(rec->all(), std::vector<std::string>{kRunning});
  const auto started = system->started(kId);
  ASSERT_TRUE(started);
  EXPECT_EQ(started->first.width, 1280u);
  EXPECT_DOUBLE_EQ(started->second, 30);
  ASSERT_TRUE(frame_arrives());
  // The lock is needed because the capture may still be delivering while the test reads.
  std::lock_guard lk(rec->m);
  EXPECT_EQ(rec->width, 1280u);
  EXPECT_EQ(rec->height, 720u);
  EXPECT_EQ(rec->ts_ns, 1234u);
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(rec->first[k], 128, 2);  // mid grey
  EXPECT_EQ(rec->first[3], 255);
}

TEST_F(CameraCaptureTest, AScaledFormatStillArrivesAt720p) {
  system->add(
      cam({"small", "Old Cam", "uvcvideo", "/dev/video2"}, {fmt(640, 480), fmt(1024, 768)}));
  auto c = start(false, "small");
  ASSERT_TRUE(c) << c.error();
  capture = *c;
  // The status gives the camera's own size, while the frames checked below arrive scaled to
  // 1280x720.
  EXPECT_EQ(rec->all(), std::vector<std::string>{"running 1024x768@30"});
  // Waits before it sends, so a frame dropped on the way is simply followed by another. These
  // frames are sent without a time.
  for (int i = 0; i < 500 && !rec->wait([&] { return rec->frames > 0; }, 20ms); ++i)
    system->send("small");
  std::lock_guard lk(rec->m);
  EXPECT_EQ(rec->width, 1280u);
  EXPECT_EQ(rec->height, 720u);
  EXPECT_EQ(rec->ts_ns, 0u);  // no presentation time
}

TEST_F(CameraCaptureTest, StartFailuresSayWhy) {
  system->add(cam({"held", "Held Cam", "uvcvideo", "/dev/video4"}, {fmt(1280, 720)}, true,
                  "Device or resource busy"));
  // This camera exists but offers no format, so there is nothing to run it with.
  system->add(cam({"odd", "Odd Cam", "x", "/dev/video6"}, {}));
  struct Case {
    const char* id;
    std::string error;
  };
  for (const Case& c : {Case{"missing", kCameraNotFound},
                        Case{"held", std::string(kCameraBusy) + "Device or resource busy"},
                        Case{"odd", kCameraInputRefused}}) {
    auto r = start(false, c.id);
    ASSERT_FALSE(r) << c.id;
    EXPECT_EQ(r.error(), c.error);
  }
  // A failed start speaks only through its result; the sink hears nothing.
  EXPECT_TRUE(rec->all().empty());
}

TEST_F(CameraCaptureTest, WithoutPermissionTheStartFailsAndAsksOnlyWhenAllowed) {
  permissions->set_status(Media::camera, Authorization::not_determined);
  permissions->set_answer(Media::camera, FakePermissions::Answer::refuse);
  // The first pass may not ask and the second asks and is refused. Both end in the same error, and
  // only one prompt is counted.
  for (bool prompt : {false, true}) {
    auto r = start(prompt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kCameraPermissionError);
  }
  EXPECT_EQ(permissions->prompts(Media::camera), 1);
  // Permission is settled before the device is touched, so a refusal leaves the camera unopened.
  EXPECT_EQ(system->opens(kId), 0);
  // Back to undetermined, so that the next start has a question to put; its grant brings the count
  // to 2.
  permissions->set_status(Media::camera, Authorization::not_determined);
  permissions->set_answer(Media::camera, FakePermissions::Answer::grant);
  auto asked = start(true);
  ASSERT_TRUE(asked) << asked.error();
  capture = *asked;
  EXPECT_EQ(permissions->prompts(Media::camera), 2);
}

TEST_F(CameraCaptureTest, AStallIsReportedOnceAndTheNextFrameEndsIt) {
  start_ok();
  ASSERT_TRUE(frame_arrives());
  const std::size_t before = rec->all().size();
  // With the limit at 100 ms the comparison is strict: 100 ms without a frame is still fine, and
  // the extra 1 ms below makes it a stall.
  clock->advance(settings.stall_after);  // exactly the limit: not a stall yet
  // Five watchdog periods, 100 ms of real time, give a premature report the chance to show up.
  rec->wait([] { return false; }, settings.watchdog_interval * 5);
  EXPECT_EQ(rec->all().size(), before);
  clock->advance(1ms);
  ASSERT_TRUE(rec->wait([&] { return rec->texts.size() > before; }));
  EXPECT_EQ(rec->all().back(), kCameraStalled);
  // Several watchdog periods later there is still one report.
  rec->wait([] { return false; }, settings.watchdog_interval * 10);
  EXPECT_EQ(rec->all().size(), before + 1);
  // The clock stands still from here, so the new frame counts as fresh; the running text follows
  // the stall report.
  ASSERT_TRUE(frame_arrives());
  const auto texts = rec->all();
  ASSERT_GE(texts.size(), before + 2);
  EXPECT_EQ(texts[before], kCameraStalled);
  EXPECT_EQ(texts[before + 1], kRunning);
}

TEST_F(CameraCaptureTest, UnpluggingAndPluggingBackWithNotices) {
  start_ok();
  system->unplug(kId);
  ASSERT_TRUE(text_count(kCameraDisconnected, 1));
  EXPECT_FALSE(system->streaming(kId));
  system->plug(kId);
  // The second running text is the reconnect, as the first came from the start.
  ASSERT_TRUE(text_count(kRunning, 2));
  ASSERT_TRUE(frame_arrives());
}

TEST_F(CameraCaptureTest, AStreamThatEndsIsADisconnectAndTheWatchdogReconnects) {
  start_ok();
  system->unplug(kId, false);  // no notice: only the stream says so
  ASSERT_TRUE(text_count(kCameraDisconnected, 1));
  // Plugged back without a notice, so the capture has to find the camera by trying again on its
  // own.
  system->plug(kId, false);
  ASSERT_TRUE(text_count(kRunning, 2));
  EXPECT_TRUE(system->streaming(kId));
}

TEST_F(CameraCaptureTest, ACameraHeldElsewhereAfterADisconnectFailsEveryTick) {
  start_ok();
  system->unplug(kId);
  ASSERT_TRUE(text_count(kCameraDisconnected, 1));
  // Set before plugging back, so no attempt can slip in while the camera is free.
  system->set_busy(kId, "Device or resource busy");
  system->plug(kId, false);
  // The reconnect text wraps the error a plain start would give: the reconnect prefix, then the
  // busy prefix, then the system's words.
  const std::string failed =
      std::string(kCameraReconnectFailed) + kCameraBusy + "Device or resource busy";
  // Three reports show that a failed attempt neither ends the retries nor silences later failures.
  ASSERT_TRUE(text_count(failed, 3));
  system->set_busy(kId, "");
  ASSERT_TRUE(text_count(kRunning, 2));
}

TEST_F(CameraCaptureTest, AWithdrawnPermissionStopsTheSessionAndAGrantReopensIt) {
  start_ok();
  permissions->set_status(Media::camera, Authorization::denied);
  // Only the permission status changed; the camera itself is still plugged in, yet its stream must
  // be closed.
  ASSERT_TRUE(text_count(kCameraRevoked, 1));
  EXPECT_FALSE(system->streaming(kId));
  permissions->set_status(Media::camera, Authorization::authorized);
  ASSERT_TRUE(text_count(kRunning, 2));
  EXPECT_TRUE(system->streaming(kId));
  EXPECT_EQ(std::count(rec->texts.begin(), rec->texts.end(), std::string(kCameraRevoked)), 1);
}

TEST_F(CameraCaptureTest, NothingArrivesAfterStop) {
  start_ok();
  ASSERT_TRUE(frame_arrives());
  capture->stop();
  EXPECT_FALSE(system->streaming(kId));
  // The texts and the frame count are noted after stop(), as frames delivered before it are
  // legitimate.
  const auto texts = rec->all();
  int frames;
  {
    std::lock_guard lk(rec->m);
    frames = rec->frames;
  }
  // On a running capture these notices would bring a disconnect and a new running text, so they
  // would reveal a listener or watchdog still at work.
  system->unplug(kId);
  system->plug(kId);
  rec->wait([] { return false; }, settings.watchdog_interval * 5);
  EXPECT_EQ(rec->all(), texts);
  std::lock_guard lk(rec->m);
  EXPECT_EQ(rec->frames, frames);
}

}  // namespace
}  // namespace brindlecast_platform::capture::v4l2
