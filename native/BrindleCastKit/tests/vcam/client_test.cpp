// The virtual-camera client against the real extension executable over the real media service.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <thread>

#include "base/testing/temp_dir.h"
#include "dispatch/clock.h"
#include "extension_config/camera_config.h"
#include "extension_process.h"
#include "mediaio/consumer.h"
#include "mediaio/service.h"
#include "vcam.h"

namespace brindlecast_kit::vcam {
namespace {

using namespace std::chrono_literals;
namespace mediaio = brindlecast_platform::mediaio;
namespace dispatch = brindlecast_platform::dispatch;
using brindlecast_extension::CameraConfig;

// Runs a vcam Client against an extension process that shares a temporary directory with it. sync
// hands over the list of cameras, the extension publishes matching devices, start opens a device's
// sink and push sends it frames, which a Consumer can read back from the same device. Devices come
// and go in another process, so the tests poll with a deadline instead of expecting a change at
// once. In the results checked here 0 is success, -1 a refusal or failure, -2 a device replaced
// under its UID, and 1 a dropped frame.
constexpr const char* kBaseUid = "8068CC6B-4E07-4652-B209-09CA6B99AAE5";
constexpr const char* kUidB = "B5133290-E838-447A-AF48-4D3494ED3D93";

// Polls every 5 ms until pred holds or the limit passes. The predicate is tried before the clock
// is read, so it runs at least once.
template <class F>
bool eventually(F pred, std::chrono::milliseconds limit = 10s) {
  const std::uint64_t deadline = dispatch::deadline_after(limit);
  while (!pred()) {
    if (dispatch::now_ns() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::string list(std::initializer_list<CameraConfig> cams) {
  return brindlecast_extension::control_text(cams);
}

CameraConfig def(std::int64_t w, std::int64_t h) {
  return {"default", "BrindleCast Camera", kBaseUid, w, h, 30, {}};
}
CameraConfig cam2(std::int64_t w = 320, std::int64_t h = 240) {
  return {"cam2", "Second", kUidB, w, h, 30, {}};
}

// Rows of `w` pixels whose bytes follow the seed, `pad` extra bytes after each row.
std::vector<std::uint8_t> picture(int w, int h, int pad, int seed) {
  // Padding is filled with 0xEE, apart from the pattern, so a client that took the rows as tightly
  // packed would shift the picture and fail holds. With w 64 and pad 64 a row is 320 bytes, of
  // which 256 are pixels.
  std::vector<std::uint8_t> px(static_cast<std::size_t>(w * 4 + pad) * h, 0xEE);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w * 4; ++x)
      px[static_cast<std::size_t>(y) * (w * 4 + pad) + x] =
          static_cast<std::uint8_t>(x + y * 3 + seed);
  }
  return px;
}

// Recomputes the pattern of picture for the same seed, for example 10 + 2 * 3 + 9 = 25 at byte 10
// of row 2. Rows are found by the buffer's own stride, which may differ from the stride that was
// pushed.
bool holds(const mediaio::PixelBuffer& b, int w, int h, int seed) {
  if (b.width() != w || b.height() != h) return false;
  for (int y = 0; y < h; ++y) {
    const std::uint8_t* row = b.data() + static_cast<std::size_t>(y) * b.bytes_per_row();
    for (int x = 0; x < w * 4; ++x) {
      if (row[x] != static_cast<std::uint8_t>(x + y * 3 + seed)) return false;
    }
  }
  return true;
}

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    chmod(dir.path().c_str(), 0700);
    start_extension();
    host = std::make_shared<mediaio::ServiceClient>(mediaio::ServiceSettings{dir.path().string()});
    client = std::make_unique<Client>(host);
    // The extension publishes its default device some time after it starts; tests may rely on that
    // device from here on.
    ASSERT_TRUE(eventually([&] { return client->device_present(kBaseUid) == 1; }));
  }
  void TearDown() override {
    // The client goes first, while the extension is still there to serve it.
    client.reset();
    // A test that killed the extension for good has reset ext, which skips the check for a clean
    // exit.
    if (ext) {
      ext->signal(SIGTERM);
      EXPECT_EQ(ext->wait(), 0);
    }
  }
  // Also called in the middle of a test to bring up a second extension in the same directory,
  // where the existing client can find it.
  void start_extension() {
    ext = std::make_unique<brindlecast_extension::testing::Process>(
        std::vector<std::string>{BC_EXTENSION_EXE}, dir.path().string());
    ASSERT_TRUE(ext->started());
  }

  brindlecast_base::testing::TempDir dir;
  std::unique_ptr<brindlecast_extension::testing::Process> ext;
  std::shared_ptr<mediaio::ServiceClient> host;
  std::unique_ptr<Client> client;
};

TEST(ClientWithoutExtension, SyncFindsNoDefaultDeviceAndPushesWithoutStartAnswerMinusOne) {
  brindlecast_base::testing::TempDir dir;
  Client client(
      std::make_shared<mediaio::ServiceClient>(mediaio::ServiceSettings{dir.path().string()}));
  EXPECT_EQ(client.sync(list({def(1280, 720)})), -1);
  EXPECT_EQ(client.device_present(kBaseUid), 0);
  const auto px = picture(4, 4, 0, 1);
  EXPECT_EQ(client.push(kBaseUid, 4, 4, 16, px.data()), -1);
  const std::uint64_t before = dispatch::now_ns();
  EXPECT_EQ(client.start(kBaseUid, 4, 4, 30, 0), -1);  // one scan, one step
  // Even with a wait of 0 ms the start takes one step of at least 100 ms before it gives up.
  EXPECT_GE(dispatch::now_ns() - before, 100'000'000u);
  client.stop(kBaseUid);  // nothing open: nothing happens
  client.stop(kBaseUid);
}

TEST_F(ClientTest, SyncWritesTheListAndTheExtensionMakesItsDevices) {
  ASSERT_EQ(client->sync(list({def(1280, 720), cam2()})), 0);
  EXPECT_TRUE(eventually([&] { return client->device_present(kUidB) == 1; }));
  // The same UID in lower case finds the device: the lookup ignores case.
  EXPECT_EQ(client->device_present("b5133290-e838-447a-af48-4d3494ed3d93"), 1);
}

TEST_F(ClientTest, PaddedRowsArriveWithoutPaddingAndWrongSizesAreRefused) {
  ASSERT_EQ(client->sync(list({def(1280, 720), cam2(64, 48)})), 0);
  // Lower-case UID; the device shows up while start waits.
  ASSERT_EQ(client->start("b5133290-e838-447a-af48-4d3494ed3d93", 64, 48, 30, 4000), 0);
  auto consumer = mediaio::Consumer::open(host, kUidB);
  ASSERT_TRUE(consumer.ok());
  const auto px = picture(64, 48, 64, 9);
  // The sink was started at 64x48, so a width of 32 is refused even though the buffer is large
  // enough.
  EXPECT_EQ(client->push(kUidB, 32, 48, 64 * 4 + 64, px.data()), -1);
  ASSERT_EQ(client->push(kUidB, 64, 48, 64 * 4 + 64, px.data()), 0);
  bool seen = false;
  const std::uint64_t deadline = dispatch::deadline_after(5s);
  // Frames without an image or with other content may come first, so reading goes on until the
  // pushed picture turns up or 5 s have passed.
  while (!seen && dispatch::now_ns() < deadline) {
    auto f = consumer.value()->next(deadline);
    seen = f && f->image && holds(*f->image, 64, 48, 9);
  }
  EXPECT_TRUE(seen);
  client->stop(kUidB);
  EXPECT_EQ(client->push(kUidB, 64, 48, 64 * 4, px.data()), -1);
}

TEST_F(ClientTest, StartWaitsForASinkStreamThatShowsUpLater) {
  std::int32_t result = 99;
  // The start runs on its own thread because it blocks until the device appears; result is read
  // only after the join.
  std::thread starter([&] { result = client->start(kUidB, 320, 240, 30, 4000); });
  std::this_thread::sleep_for(300ms);  // the start scans a few times before the device exists
  ASSERT_EQ(client->sync(list({def(1280, 720), cam2()})), 0);
  starter.join();
  EXPECT_EQ(result, 0);
}

TEST_F(ClientTest, AChangedDefaultEntryOpensTheReplacementDevice) {
  ASSERT_EQ(client->sync(list({def(1280, 720)})), 0);
  auto before = mediaio::find_device(*host, kBaseUid);
  ASSERT_TRUE(before.ok());
  ASSERT_EQ(client->sync(list({def(1920, 1080)})), 0);
  ASSERT_EQ(client->start(kBaseUid, 1920, 1080, 30, 4000), 0);
  auto after = mediaio::find_device(*host, kBaseUid);
  ASSERT_TRUE(after.ok());
  // A change of size gives a new device id under the same UID, so the id shows that the device was
  // replaced and not altered in place.
  EXPECT_NE(after.value().id, before.value().id);
  EXPECT_EQ(after.value().format.video.width, 1920);
  std::vector<std::uint8_t> px(1920 * 1080 * 4, 7);
  EXPECT_EQ(client->push(kBaseUid, 1920, 1080, 1920 * 4, px.data()),
            0);  // the first push checks presence
}

// While the extension swaps the default device for one of a new size, the device is briefly
// gone; a list written in that moment (a start right after a size change) waits for the new one.
TEST_F(ClientTest, AListWrittenWhileTheDefaultDeviceIsReplacedWaitsForTheReplacement) {
  for (int round = 0; round < 30; ++round) {
    // The size flips each round, so the first sync always forces a replacement, and the second,
    // with cam2 added, follows at once to land in the gap.
    const bool big = round % 2 == 0;
    ASSERT_EQ(client->sync(list({big ? def(1920, 1080) : def(1280, 720)})), 0) << round;
    const auto t0 = dispatch::now_ns();
    ASSERT_EQ(client->sync(list({big ? def(1920, 1080) : def(1280, 720), cam2()})), 0)
        << round << " after " << (dispatch::now_ns() - t0) / 1000000 << " ms";
  }
}

TEST_F(ClientTest, AListWrittenAfterTheExtensionWentFailsAfterOneWaitThenAtOnce) {
  ASSERT_EQ(client->sync(list({def(1280, 720)})), 0);
  ext->signal(SIGKILL);
  ext->wait();
  ext.reset();
  // The device must be seen to vanish first, or the sync below could still find the old one and
  // succeed.
  ASSERT_TRUE(eventually([&] { return client->device_present(kBaseUid) == 0; }));
  const std::uint64_t t0 = dispatch::now_ns();
  EXPECT_EQ(client->sync(list({def(1280, 720)})), -1);
  const std::uint64_t t1 = dispatch::now_ns();
  EXPECT_EQ(client->sync(list({def(1280, 720)})), -1);
  const std::uint64_t t2 = dispatch::now_ns();
  EXPECT_GE(t1 - t0, 2'000'000'000u);  // waited for the device to come back
  EXPECT_LT(t2 - t1, 2'000'000'000u);  // the next write does not wait again
}

TEST_F(ClientTest, ARestartedExtensionIsNoticedByItsNewDeviceId) {
  // No sync is needed: the extension's default device already exists.
  ASSERT_EQ(client->start(kBaseUid, 1280, 720, 30, 4000), 0);
  std::vector<std::uint8_t> px(1280 * 720 * 4, 1);
  ASSERT_EQ(client->push(kBaseUid, 1280, 720, 1280 * 4, px.data()), 0);
  // SIGKILL gives the extension no chance to shut down in order, and the client keeps the stream
  // it opened.
  ext->signal(SIGKILL);
  ext->wait();
  start_extension();
  ASSERT_TRUE(eventually([&] { return client->device_present(kBaseUid) == 1; }));
  // Within the next 60 frames the presence check sees another device under the UID.
  std::int32_t r = 0;
  // The check does not run on each push, so pushes before it may return something else; 61 tries
  // cover the 60-frame window.
  for (int i = 0; i < 61 && r != -2; ++i)
    r = client->push(kBaseUid, 1280, 720, 1280 * 4, px.data());
  EXPECT_EQ(r, -2);
  // After -2 a new start binds the client to the new device, and pushes succeed again.
  ASSERT_EQ(client->start(kBaseUid, 1280, 720, 30, 4000), 0);
  EXPECT_EQ(client->push(kBaseUid, 1280, 720, 1280 * 4, px.data()), 0);
}

TEST_F(ClientTest, BuffersHeldElsewhereMakeThePoolGrowInsteadOfDropping) {
  ASSERT_EQ(client->sync(list({def(1280, 720), cam2(64, 48)})), 0);
  ASSERT_EQ(client->start(kUidB, 64, 48, 30, 4000), 0);
  // A consumer that never reads keeps up to 8 frames.
  auto consumer = mediaio::Consumer::open(host, kUidB, 8);
  ASSERT_TRUE(consumer.ok());
  const auto px = picture(64, 48, 0, 3);
  // A push finding the sink queue full is dropped and tried again; one that never finds a buffer
  // because the consumer holds them would stay dropped.
  for (int i = 0; i < 200; ++i) {
    const std::uint64_t deadline = dispatch::deadline_after(5s);
    std::int32_t r = client->push(kUidB, 64, 48, 64 * 4, px.data());
    // Only 1, a dropped frame, is retried; an error ends the loop at once and fails the assertion
    // below. The deadline is set anew for each frame, so a pool that stayed exhausted would show
    // up as a 1 after 5 s.
    while (r == 1 && dispatch::now_ns() < deadline) {
      std::this_thread::sleep_for(1ms);
      r = client->push(kUidB, 64, 48, 64 * 4, px.data());
    }
    ASSERT_EQ(r, 0) << "frame " << i;
  }
}

}  // namespace
}  // namespace brindlecast_kit::vcam
