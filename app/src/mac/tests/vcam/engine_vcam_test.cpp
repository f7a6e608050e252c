// The whole virtual-camera path with real processes: the engine's render thread pushes through
// MacBackend and the kit's client into the real extension executable, and a video client reads
// the device over the real media service.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstring>
#include <thread>

#include "base/testing/temp_dir.h"
#include "dispatch/clock.h"
#include "engine/engine.h"
#include "extension_process.h"
#include "mac/backend.h"
#include "mac/capture.h"
#include "mediaio/consumer.h"
#include "mediaio/service.h"
#include "sources/test_pattern.h"

namespace brindlecast_lib::mac {
namespace {

using namespace std::chrono_literals;
namespace mediaio = brindlecast_platform::mediaio;
namespace dispatch = brindlecast_platform::dispatch;
namespace config = brindlecast_core::config;
using brindlecast_core::backend::ConnectionState;

constexpr const char* kBaseUid = "8068CC6B-4E07-4652-B209-09CA6B99AAE5";

template <class F>
bool eventually(F pred, std::chrono::milliseconds limit = 10s) {
  const std::uint64_t deadline = dispatch::deadline_after(limit);
  while (!pred()) {
    if (dispatch::now_ns() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The frame counter of a test-pattern frame scaled to any size: 32 blocks across the top rows,
// block k holding bit 31 - k. Empty when the strip is not black and white.
std::optional<std::uint64_t> counter(const mediaio::PixelBuffer& b) {
  std::uint64_t n = 0;
  for (int k = 0; k < 32; ++k) {
    const std::size_t x = static_cast<std::size_t>((2 * k + 1) * b.width() / 64);
    const std::uint8_t* p = b.data() + x * 4;  // row 0
    if (p[3] != 255 || p[0] != p[1] || p[1] != p[2] || (p[0] != 0 && p[0] != 255))
      return std::nullopt;
    if (p[0] == 255) n |= std::uint64_t{1} << (31 - k);
  }
  return n;
}

// At the pattern's own size the frame is the pattern, byte for byte.
bool is_pattern_frame(const mediaio::PixelBuffer& b, std::uint64_t n) {
  std::vector<std::uint8_t> want(static_cast<std::size_t>(b.width()) * b.height() * 4);
  brindlecast_core::sources::TestPattern::draw(want, b.width(), b.height(), n,
                                               static_cast<std::uint32_t>(28 * n));
  for (int y = 0; y < b.height(); ++y) {
    if (std::memcmp(b.data() + static_cast<std::size_t>(y) * b.bytes_per_row(),
                    want.data() + static_cast<std::size_t>(y) * b.width() * 4,
                    static_cast<std::size_t>(b.width()) * 4) != 0) {
      return false;
    }
  }
  return true;
}

bool black(const mediaio::PixelBuffer& b) {
  for (int y = 0; y < b.height(); y += 7) {
    const std::uint8_t* row = b.data() + static_cast<std::size_t>(y) * b.bytes_per_row();
    for (int x = 0; x < b.width(); x += 5) {
      if (row[x * 4] != 0 || row[x * 4 + 1] != 0 || row[x * 4 + 2] != 0 || row[x * 4 + 3] != 255)
        return false;
    }
  }
  return true;
}

config::CameraSpec camera(std::string id, std::uint32_t w, std::uint32_t h) {
  config::CameraSpec spec;
  spec.config = {id, id == "default" ? "BrindleCast Camera" : "Camera " + id, w, h, 30};
  config::Layer layer;
  layer.id = "full";
  layer.source_id = "pattern";
  layer.fit = config::Fit::Stretch;
  spec.composition.layers.push_back(layer);
  return spec;
}

class EngineVcamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    chmod(dir.path().c_str(), 0700);
    // The kit's process-wide client reads it when it first connects.
    setenv(mediaio::kServiceDirVariable, dir.path().c_str(), 1);
    start_extension();
    host = std::make_shared<mediaio::ServiceClient>(mediaio::ServiceSettings{dir.path().string()});
    ASSERT_TRUE(eventually([&] { return mediaio::find_device(*host, kBaseUid).ok(); }));
    backend = std::make_shared<MacBackend>();
    engine = brindlecast_core::engine::Engine::create(
        backend, std::make_shared<MacCaptureProvider>(), std::nullopt);
    config::SourceSpec pattern;
    pattern.id = "pattern";
    pattern.name = "Test pattern";
    ASSERT_TRUE(engine->add_source(pattern).ok());
  }
  void TearDown() override {
    engine->shutdown();
    engine.reset();
    if (ext) {
      ext->signal(SIGTERM);
      EXPECT_EQ(ext->wait(), 0);
    }
  }
  void start_extension() {
    ext = std::make_unique<brindlecast_extension::testing::Process>(
        std::vector<std::string>{BC_EXTENSION_EXE}, dir.path().string());
    ASSERT_TRUE(ext->started());
  }
  std::unique_ptr<mediaio::Consumer> consume(const std::string& uid) {
    std::unique_ptr<mediaio::Consumer> c;
    eventually([&] {
      auto r = mediaio::Consumer::open(host, uid);
      if (r.ok()) c = std::move(r.value());
      return c != nullptr;
    });
    return c;
  }
  // Waits for a frame for which `pred` holds.
  template <class P>
  bool receives(mediaio::Consumer& c, P pred, std::chrono::milliseconds limit = 10s) {
    const std::uint64_t deadline = dispatch::deadline_after(limit);
    while (dispatch::now_ns() < deadline) {
      auto f = c.next(deadline);
      if (f && f->image && pred(*f->image)) return true;
    }
    return false;
  }
  // Two frames of increasing counters at the given size.
  bool counting(mediaio::Consumer& c, int w, int h) {
    std::optional<std::uint64_t> first;
    return receives(c, [&](const mediaio::PixelBuffer& b) {
      if (b.width() != w || b.height() != h) return false;
      auto n = counter(b);
      if (!n) return false;
      if (!first) {
        first = n;
        return false;
      }
      return *n > *first;
    });
  }

  // One service folder for the whole program: the kit's client is process-wide.
  static brindlecast_base::testing::TempDir& shared_dir() {
    static auto* d = new brindlecast_base::testing::TempDir;
    return *d;
  }
  brindlecast_base::testing::TempDir& dir = shared_dir();
  std::unique_ptr<brindlecast_extension::testing::Process> ext;
  std::shared_ptr<mediaio::ServiceClient> host;
  std::shared_ptr<MacBackend> backend;
  std::shared_ptr<brindlecast_core::engine::Engine> engine;
};

TEST_F(EngineVcamTest, TestPatternReachesAVideoClientThenThePlaceholderThenTheNewSize) {
  ASSERT_TRUE(engine->create_camera_spec(camera("default", 1280, 720)).ok());
  ASSERT_TRUE(engine->start_camera("default").ok());
  auto c = consume(kBaseUid);
  ASSERT_TRUE(c);
  EXPECT_TRUE(receives(*c, [](const mediaio::PixelBuffer& b) {
    auto n = counter(b);
    return b.width() == 1280 && n && *n > 0 && is_pattern_frame(b, *n);
  }));
  EXPECT_EQ(backend->status("default").value().state, ConnectionState::Connected);

  ASSERT_TRUE(engine->stop_camera("default").ok());
  EXPECT_TRUE(receives(*c, black));  // no frame for 1 s: the placeholder
  c.reset();

  // A new size while stopped: the extension replaces the default device, and the start opens
  // the replacement, never the device on its way out.
  auto spec = camera("default", 1920, 1080).config;
  ASSERT_TRUE(engine->update_camera(spec).ok());
  ASSERT_TRUE(engine->start_camera("default").ok());
  c = consume(kBaseUid);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->device().format.video.width, 1920);
  EXPECT_TRUE(counting(*c, 1920, 1080));
  EXPECT_EQ(backend->status("default").value().state, ConnectionState::Connected);

  // A second camera, on its own device.
  ASSERT_TRUE(engine->create_camera_spec(camera("cam2", 320, 240)).ok());
  ASSERT_TRUE(engine->start_camera("cam2").ok());
  auto c2 = consume(device_uid("cam2"));
  ASSERT_TRUE(c2);
  EXPECT_EQ(c2->device().uid, "B5133290-E838-447A-AF48-4D3494ED3D93");
  EXPECT_TRUE(counting(*c2, 320, 240));
}

TEST_F(EngineVcamTest, AKilledExtensionIsNoticedAndTheNextPollBringsFramesBack) {
  ASSERT_TRUE(engine->create_camera_spec(camera("default", 1280, 720)).ok());
  ASSERT_TRUE(engine->create_camera_spec(camera("cam2", 320, 240)).ok());
  ASSERT_TRUE(engine->start_camera("cam2").ok());
  {
    auto c = consume(device_uid("cam2"));
    ASSERT_TRUE(c);
    ASSERT_TRUE(counting(*c, 320, 240));
  }
  ext->signal(SIGKILL);
  ext->wait();
  ASSERT_TRUE(eventually([&] {
    return backend->status("cam2").value().detail.rfind("extension disconnected", 0) == 0;
  }));
  EXPECT_EQ(backend->status("cam2").value().state, ConnectionState::Disconnected);
  EXPECT_TRUE(backend->needs_resync());

  start_extension();  // what the extension manager would do
  // The status polls: each one retries the list and the sink stream.
  ASSERT_TRUE(eventually([&] {
    backend->resync_if_needed();
    return backend->status("cam2").value().state == ConnectionState::Connected;
  }));
  auto c = consume(device_uid("cam2"));
  ASSERT_TRUE(c);
  EXPECT_TRUE(counting(*c, 320, 240));
  EXPECT_TRUE(engine->camera_state("cam2").has_value());
}

TEST_F(EngineVcamTest, WrongSizesEarlyPushesAndRepeatedStopsAnswerTheirCodes) {
  ASSERT_TRUE(backend->create_camera({"side", "Side", 64, 48, 30}).ok());
  std::vector<std::uint8_t> px(64 * 48 * 4);
  const std::string uid = device_uid("side");
  EXPECT_EQ(vc_ruru_push(uid.c_str(), 64, 48, 256, px.data(), 0), -1);  // before start
  ASSERT_TRUE(backend->start_camera("side").ok());
  EXPECT_EQ(vc_ruru_push(uid.c_str(), 32, 48, 128, px.data(), 0), -1);  // wrong size
  EXPECT_EQ(vc_ruru_push(uid.c_str(), 64, 48, 256, px.data(), 0), 0);
  ASSERT_TRUE(backend->stop_camera("side").ok());
  ASSERT_TRUE(backend->stop_camera("side").ok());
  vc_ruru_stop(uid.c_str());
  EXPECT_EQ(vc_ruru_push(uid.c_str(), 64, 48, 256, px.data(), 0), -1);
  brindlecast_core::backend::OutputFrame frame{px, 0, 64, 48, 256};
  auto r = backend->push_frame("side", frame);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "camera not started");
}

}  // namespace
}  // namespace brindlecast_lib::mac
