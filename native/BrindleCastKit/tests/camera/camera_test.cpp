// Camera capture through the kit: frames and texts through the callback gate on the capture's
// queue, and, end to end, a BrindleCast camera of the real camera extension captured as a webcam
// source by the bridge's capture provider.

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "../capture/receiver.h"
#include "BrindleCastKit.h"
#include "base/testing/temp_dir.h"
#include "camera.h"
#include "dispatch/clock.h"
#include "extension_process.h"
#include "mac/capture.h"
#include "mediaio/consumer.h"
#include "mediaio/service.h"
#include "permission/fake_permissions.h"
#include "v4l2/fake_camera.h"

namespace brindlecast_kit {
namespace {

using namespace std::chrono_literals;
using testing::Receiver;
namespace v4l2 = brindlecast_platform::capture::v4l2;
namespace permission = brindlecast_platform::capture::permission;
namespace mediaio = brindlecast_platform::mediaio;

// Reads the calling thread's name into a 16-byte buffer, the Linux limit including the ending
// null, so a queue label can only be matched whole if it has at most 15 characters. The zeroed
// buffer gives an empty string if the call fails.
std::string thread_name() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

TEST(KitCamera, FramesAndTextsPassThroughTheGateOnTheCameraQueue) {
  auto system = std::make_shared<v4l2::FakeCameraSystem>();
  v4l2::FakeCameraSystem::Camera cam;
  cam.desc = {"v4l2:usb-1", "HD Webcam", "uvcvideo", "/dev/video0"};
  cam.formats = {v4l2::CameraFormat{v4l2::PixelFormat::nv12, 1920, 1080, {{30, 30}}}};
  system->add(cam);
  auto permissions = std::make_shared<permission::FakePermissions>();
  permissions->set_status(permission::Media::camera, permission::Authorization::authorized);
  CameraBackends backends{system, permissions, {}};
  Receiver rx;
  std::promise<std::string> frame_thread;
  rx.frame_hook = [&](std::uint64_t n) {
    // A promise takes one value only; setting it again on frame 2 would throw on the camera's
    // queue.
    if (n == 1) frame_thread.set_value(thread_name());
  };
  // The gate keeps a plain pointer to the receiver, so `rx` is declared before both the gate and
  // the capture and outlives them.
  auto gate = std::make_shared<CallbackGate>(&Receiver::on_frame, &Receiver::on_status, &rx);
  auto capture = start_camera_capture(backends, "v4l2:usb-1", false, gate);
  // Read without waiting: the running text must have been delivered by the time the start returns.
  EXPECT_EQ(rx.status_texts(), std::vector<std::string>{"running 1920x1080@30"});
  // Sends a frame each round until one is counted, for at most 500 rounds of 20 ms, about 10
  // seconds.
  for (int i = 0; i < 500 && rx.frame_count() == 0; ++i) {
    system->send("v4l2:usb-1", 42);
    rx.wait([](Receiver& r) { return r.frames > 0; }, 20ms);
  }
  ASSERT_GT(rx.frame_count(), 0u);
  {
    // More frames may still be arriving on the camera's queue, so the fields are read under the
    // receiver's mutex.
    std::lock_guard lk(rx.mu);
    EXPECT_EQ(rx.width, 1920u);
    EXPECT_EQ(rx.height, 1080u);
    EXPECT_EQ(rx.ts_ns, 42u);
  }
  // The receiver raises its frame count before it runs the hook, so a count above zero does not
  // yet mean the name is set; hence the bounded wait on the future.
  auto name = frame_thread.get_future();
  ASSERT_EQ(name.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(name.get(), kCameraQueue);
  EXPECT_FALSE(capture->control("pause", 1));  // cameras take no commands
  capture->stop();
  // Set only after stop has returned. The frame sent next must not reach the receiver, which would
  // count it in `late`.
  rx.stopped = true;
  system->send("v4l2:usb-1");
  EXPECT_EQ(rx.late.load(), 0);
  EXPECT_FALSE(system->streaming("v4l2:usb-1"));
}

TEST(KitCamera, WithoutTheCameraTheStartFails) {
  auto system = std::make_shared<v4l2::FakeCameraSystem>();
  auto permissions = std::make_shared<permission::FakePermissions>();
  permissions->set_status(permission::Media::camera, permission::Authorization::authorized);
  Receiver rx;
  try {
    start_camera_capture(
        {system, permissions, {}}, "nope", true,
        std::make_shared<CallbackGate>(&Receiver::on_frame, &Receiver::on_status, &rx));
    // Reached only if no exception was thrown; without it a start that wrongly succeeds would pass
    // unnoticed.
    ADD_FAILURE() << "started";
  } catch (const CaptureError& e) {
    EXPECT_EQ(e.description(), "camera not found or disconnected");
  }
}

// ---- End to end: the camera extension in its own process ----

constexpr const char* kDefaultUid = "8068CC6B-4E07-4652-B209-09CA6B99AAE5";

// Polls every 10 ms and checks the predicate before the deadline, so it runs at least once. The
// limit is not exact: a slow predicate or the last sleep can overrun it.
template <class F>
bool eventually(F pred, std::chrono::milliseconds limit = 15s) {
  const std::uint64_t deadline = brindlecast_platform::dispatch::deadline_after(limit);
  while (!pred()) {
    if (brindlecast_platform::dispatch::now_ns() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class WebcamOfOurCamera : public ::testing::Test {
 protected:
  void SetUp() override {
    ext = std::make_unique<brindlecast_extension::testing::Process>(
        std::vector<std::string>{BC_EXTENSION_EXE}, dir.path().string());
    ASSERT_TRUE(ext->started());
    ::setenv(mediaio::kServiceDirVariable, dir.path().string().c_str(), 1);
    client =
        std::make_shared<mediaio::ServiceClient>(mediaio::ServiceSettings{dir.path().string()});
    // A started process has not necessarily published its device yet, so the lookup is repeated
    // until it succeeds; only then is the value taken.
    ASSERT_TRUE(eventually([&] { return mediaio::find_device(*client, kDefaultUid).ok(); }));
    device = mediaio::find_device(*client, kDefaultUid).value();
    auto q = client->sink_queue(device.sink_stream);
    ASSERT_TRUE(q.ok());
    sink = q.value();
    ASSERT_TRUE(client->start_stream(device.id, device.sink_stream).ok());
    // Buffers take their size from the device's own format, so pushed frames match what the camera
    // declares.
    pool =
        mediaio::PixelBufferPool::create(device.format.video.width, device.format.video.height, 8);
    ASSERT_TRUE(pool);
  }
  void TearDown() override {
    ::unsetenv("RURU_INCLUDE_VIRTUAL");
    ::unsetenv(mediaio::kServiceDirVariable);
    // The client is released before the extension is told to end, and the wait makes sure that the
    // process is gone before the temporary folder is removed with the fixture.
    client.reset();
    if (ext) {
      ext->signal(SIGTERM);
      ext->wait();
    }
  }
  // Pushes one frame of one colour into the camera; false when the queue is full.
  bool push(std::uint8_t b, std::uint8_t g, std::uint8_t r) {
    auto buf = pool->take();
    if (!buf) return false;
    for (std::int32_t y = 0; y < buf->height(); ++y) {
      // Rows are found by the buffer's stride, which may be larger than width * 4. The cast makes
      // the product a size_t rather than a 32-bit int.
      std::uint8_t* row = buf->mutable_data() + static_cast<std::size_t>(y) * buf->bytes_per_row();
      for (std::int32_t x = 0; x < buf->width(); ++x)
        row[x * 4] = b, row[x * 4 + 1] = g, row[x * 4 + 2] = r, row[x * 4 + 3] = 255;
    }
    auto sample =
        mediaio::make_sample(std::move(buf), {1, 30}, brindlecast_platform::dispatch::now_ns());
    // The sample is moved out only if it was made; the && keeps value() from being called on an
    // error.
    return sample.ok() && sink->enqueue(std::move(sample).value()).ok();
  }

  // Declared first and so destroyed last: the folder outlasts the process and the client that use
  // it.
  brindlecast_base::testing::TempDir dir;
  std::unique_ptr<brindlecast_extension::testing::Process> ext;
  std::shared_ptr<mediaio::ServiceClient> client;
  mediaio::DeviceEntry device;
  std::shared_ptr<mediaio::SinkQueue> sink;
  std::shared_ptr<mediaio::PixelBufferPool> pool;
};

TEST_F(WebcamOfOurCamera, FramesPushedIntoTheCameraArriveInTheSourcesCell) {
  namespace config = brindlecast_core::config;
  brindlecast_lib::mac::MacCaptureProvider provider;
  auto slot = std::make_shared<brindlecast_core::frame::FrameSlot>();
  auto status = std::make_shared<brindlecast_core::sources::SourceStatus>();
  const config::SourceSpec spec{"cam", "Our camera", config::SourceKind::Webcam{kDefaultUid}};

  // Our own cameras are no webcams unless asked for.
  auto hidden = provider.start(spec, slot, status);
  ASSERT_FALSE(hidden);
  EXPECT_EQ(hidden.error().text(), "camera not found or disconnected");

  ::setenv("RURU_INCLUDE_VIRTUAL", "1", 1);
  // The same provider, built before the variable was set, now finds the camera, so the setting has
  // to take effect at each start and not at construction.
  auto handle = provider.start(spec, slot, status);
  ASSERT_TRUE(handle) << handle.error().text();
  EXPECT_EQ(status->get(), "running 1280x720@30");
  // Reads the centre pixel, (640, 360), of the latest frame. Without a frame of 1280x720 it
  // returns zeros, whose alpha of 0 can never match the wanted 255.
  const auto pixel = [&]() -> std::array<std::uint8_t, 4> {
    auto f = slot->latest();
    if (!f || f->width != 1280 || f->height != 720) return {};
    // Rows in the slot are read as tightly packed: (360 * 1280 + 640) * 4 = byte 1845760.
    const std::uint8_t* p = f->data.data() + (360 * 1280 + 640) * 4;
    return {p[0], p[1], p[2], p[3]};
  };
  const std::array<std::uint8_t, 4> want{40, 90, 200, 255};
  // Pushes a new frame on every poll. A refused push is ignored because the next round tries
  // again.
  ASSERT_TRUE(eventually([&] {
    (void)push(want[0], want[1], want[2]);
    const auto got = pixel();
    for (int k = 0; k < 4; ++k) {
      // Each channel may be off by 2, so blue 40 accepts 38 to 42. The bytes are promoted to int,
      // so a negative difference does not wrap.
      if (std::abs(got[k] - want[k]) > 2) return false;
    }
    return true;
  })) << "cell holds "
      << slot->frames() << " frames";
  handle->reset();  // stops the capture
  // Stopping reports no text of its own; the last status stays in place.
  EXPECT_EQ(status->get(), "running 1280x720@30");
}

}  // namespace
}  // namespace brindlecast_kit
