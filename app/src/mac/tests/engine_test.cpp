// The capture provider end to end: a scripted native capture in the real kit's capture core
// feeds a source of the real engine, whose default camera shows it full frame.

#include "engine/engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "mac/capture.h"
#include "capture_core.h"
#include "scripted_capture.h"
#include "support/recording_backend.h"

namespace brindlecast_lib::mac {
namespace {

using brindlecast_core::backend::testing::RecordingBackend;
namespace config = brindlecast_core::config;

brindlecast_kit::testing::ScriptedKinds& scripted() {
  static auto* kinds = new brindlecast_kit::testing::ScriptedKinds;
  return *kinds;
}

// The kit's capture start over the scripted kinds; control and stop are the kit's own.
int64_t scripted_start(const char* spec, int32_t fps, FrameCallback frame, StatusCallback status,
                       void* ctx, char** err) {
  return brindlecast_kit::capture_start(scripted(), spec, fps, frame, status, ctx, err);
}

const KitApi& scripted_api() {
  static const KitApi api = [] {
    KitApi a;
    a.capture_start = scripted_start;
    return a;
  }();
  return api;
}

config::CameraSpec default_camera() {
  config::CameraSpec spec;
  spec.config = {"default", "BrindleCast Camera", 320, 240, 30};
  config::Layer layer;
  layer.id = "full";
  layer.source_id = "cam";
  layer.fit = config::Fit::Stretch;
  spec.composition.layers.push_back(layer);
  return spec;
}

TEST(ProviderEngineTest, ScriptedCaptureFramesReachTheDefaultCamerasComposition) {
  brindlecast_kit::testing::Script script;
  script.width = 64;
  script.height = 48;
  script.padding = 64;
  scripted().set_script(script);

  auto backend = std::make_shared<RecordingBackend>();
  // The scripted picture: green = column, red = row, blue = frame number. At the camera's centre
  // (160, 120) a stretched 64 x 48 picture shows column 32, row 24.
  std::mutex m;
  std::condition_variable cv;
  bool seen = false;
  backend->on_push([&](std::string_view id, const brindlecast_core::backend::OutputFrame& f) {
    if (id != "default" || f.width != 320 || f.height != 240) return;
    const std::uint8_t* px = f.pixels.data() + 120 * f.bytes_per_row + 160 * 4;
    if (std::abs(px[1] - 32) <= 2 && std::abs(px[2] - 24) <= 2 && px[3] == 255) {
      std::lock_guard lock(m);
      seen = true;
      cv.notify_all();
    }
  });
  auto provider = std::make_shared<MacCaptureProvider>(scripted_api());
  auto engine = brindlecast_core::engine::Engine::create(backend, provider, std::nullopt);
  ASSERT_TRUE(engine->create_camera_spec(default_camera()));
  ASSERT_TRUE(engine->add_source({"cam", "Camera", config::SourceKind::Webcam{"usb-1"}}));
  ASSERT_TRUE(engine->start_camera("default"));
  {
    std::unique_lock lock(m);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return seen; }));
  }
  const auto state = engine->source_state("cam");
  ASSERT_TRUE(state);
  EXPECT_EQ(engine->source_status("cam")->get(), "running");
  const auto built = scripted().built();
  ASSERT_FALSE(built.empty());
  EXPECT_EQ(built.back().kind, "webcam");
  EXPECT_EQ(built.back().target, "usb-1");
  EXPECT_FALSE(built.back().prompt);  // PROMPTS_ALLOWED is false until the restore has run

  // Removing the source releases the handle, which stops the capture in the kit.
  const auto offered = scripted().frames_offered();
  ASSERT_TRUE(engine->remove_source("cam"));
  ASSERT_TRUE(scripted().wait_offered(offered));
  engine->shutdown();
}

}  // namespace
}  // namespace brindlecast_lib::mac
