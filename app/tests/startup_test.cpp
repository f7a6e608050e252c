// What setup wires besides the shell: the start-up thread's work over the real engine and the
// preview sink over the channel map.

#include <gtest/gtest.h>

#include "engine/engine.h"
#include "lib/app_state.h"
#include "lib/background.h"
#include "support/no_output_backend.h"
#include "support/recording_backend.h"
#include "mac/capture.h"
#include "lib/sinks.h"
#include "log/log.h"
#include "base/testing/temp_dir.h"
#include "base/bytes.h"

namespace core = brindlecast_core;
namespace sh = brindlecast_platform::shell;
using namespace brindlecast_lib;

namespace {

// Each call makes a new backend and a new capture provider. Two engines made one after the other
// therefore share nothing here but the state file, which is how these tests imitate a restart.
std::shared_ptr<core::engine::Engine> make_engine(const std::filesystem::path& state) {
  return core::engine::Engine::create(std::make_shared<brindlecast_lib::testing::NoOutputBackend>(),
                                      std::make_shared<mac::MacCaptureProvider>(), state);
}

// The order of the fields matters: state is built from dir and engine from state, and destruction
// runs in reverse, so the folder is still there while the engine shuts down. Some tests shut the
// engine down themselves first, so shutdown has to accept a second call.
struct EngineCase {
  brindlecast_base::testing::TempDir dir;
  std::filesystem::path state = dir.path() / "state.json";
  std::shared_ptr<core::engine::Engine> engine = make_engine(state);
  ~EngineCase() { engine->shutdown(); }
};

}  // namespace

TEST(Startup, FirstRunCreatesTheDefaultCameraAndTheTestPattern) {
  // The capture starts before the engine exists so that the line logged during the start-up work
  // is in it.
  core::log::ScopedCapture cap;
  EngineCase c;
  auto restored = c.engine->restore_settings();
  ASSERT_TRUE(restored.first_run());
  // The flag is global to the process. It is cleared here so that the check after startup_work
  // shows that this call set it.
  mac::PROMPTS_ALLOWED = false;
  background::startup_work(*c.engine, restored.first_run(), std::move(restored.state));
  EXPECT_TRUE(mac::PROMPTS_ALLOWED.load());

  auto cam = c.engine->camera_state("default");
  ASSERT_TRUE(cam);
  EXPECT_EQ(cam->config,
            (core::config::VirtualCameraConfig{"default", "BrindleCast Camera", 1280, 720, 30}));
  // The new camera is only defined: it does not run and has no layers until someone sets it up.
  EXPECT_FALSE(cam->running);
  EXPECT_TRUE(cam->composition.layers.empty());
  auto tp = c.engine->source_state("test-pattern");
  ASSERT_TRUE(tp);
  EXPECT_EQ(tp->spec.name, "Test pattern");
  EXPECT_TRUE(tp->spec.kind.is<core::config::SourceKind::TestPattern>());
  // The state is on disk already here, before any shutdown has taken place.
  EXPECT_TRUE(std::filesystem::exists(c.state));
  auto lines = cap->lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "INFO brindlecast_lib: engine ready"),
            lines.end());

  // The next start restores both and creates nothing new.
  c.engine->shutdown();
  // The second engine opens the same file only after the first has shut down.
  auto again = make_engine(c.state);
  auto second = again->restore_settings();
  EXPECT_FALSE(second.first_run());
  background::startup_work(*again, second.first_run(), std::move(second.state));
  // One camera and one source show that the defaults were restored and not created a second time.
  EXPECT_EQ(again->camera_states().size(), 1u);
  EXPECT_EQ(again->source_states().size(), 1u);
  again->shutdown();
}

TEST(Startup, ARestoredDefaultCameraGetsItsName) {
  EngineCase c;
  // The braces give the camera's configuration, an empty composition and a stopped state. Size and
  // rate differ from the first-run defaults, so the later check can tell a renamed camera from a
  // newly created one.
  ASSERT_TRUE(c.engine->create_camera_spec({{"default", "Old name", 640, 480, 15}, {}, false}));
  ASSERT_TRUE(c.engine->create_camera_spec({{"other", "Other", 640, 480, 15}, {}, false}));
  c.engine->shutdown();
  auto again = make_engine(c.state);
  auto restored = again->restore_settings();
  background::startup_work(*again, restored.first_run(), std::move(restored.state));
  // Only the name is replaced: 640 by 480 at 15 stays. The other camera keeps its name, and no
  // test pattern appears because this is not a first run.
  EXPECT_EQ(again->camera_state("default")->config,
            (core::config::VirtualCameraConfig{"default", "BrindleCast Camera", 640, 480, 15}));
  EXPECT_EQ(again->camera_state("other")->config.name, "Other");
  EXPECT_FALSE(again->source_state("test-pattern"));
  again->shutdown();
}

TEST(Startup, ACorruptStateFileIsMovedAsideAndCountsAsFirstRun) {
  EngineCase c;
  // The JSON breaks off inside the camera list, so it cannot be parsed.
  c.dir.write("state.json", "{\"schema_version\": 4, \"cameras\": [");
  auto restored = c.engine->restore_settings();
  EXPECT_TRUE(restored.first_run());
  background::startup_work(*c.engine, restored.first_run(), std::move(restored.state));
  // The damaged file is kept under a new name, which leaves its content available while the engine
  // goes on with defaults.
  EXPECT_TRUE(std::filesystem::exists(c.dir.path() / "state.json.corrupt"));
  EXPECT_TRUE(c.engine->camera_state("default"));
  EXPECT_EQ(c.engine->keying(), core::keying::KeyingSettings{});
}

// The start-up thread reopens the studio renderer only for a default camera that was saved live
// on it and came back live. The answer comes from the restored objects alone: on a first run the
// new default camera can be started on a renderer by the control UI at once, and a reopening
// would replace that renderer.
TEST(Startup, TheRendererIsReopenedOnlyForADefaultCameraRestoredLiveOnIt) {
  using core::backend::testing::Op;
  // The second string is the layer's source, as test-pattern in the next line shows. The decision
  // to reopen rests on that source and not on the layer's own name.
  const core::config::Layer on_renderer{"studio", "renderer", {0, 0, 1, 1}, {0, 0, 1, 1}};
  const core::config::Layer on_pattern{"pattern", "test-pattern", {0, 0, 1, 1}, {0, 0, 1, 1}};
  auto camera = [](std::string id, std::vector<core::config::Layer> layers, bool running) {
    core::config::CameraSpec spec;
    spec.config = {std::move(id), "Camera", 1280, 720, 30};
    spec.composition.layers = std::move(layers);
    spec.running = running;
    return spec;
  };
  struct Case {
    const char* what;
    // An empty value stands for a first run; the loop derives first_run from it.
    std::optional<core::config::CameraSpec> saved;
    bool start_fails;
    bool reopen;
  };
  const Case cases[] = {
      {"first run", std::nullopt, false, false},
      {"default live on the renderer", camera("default", {on_renderer}, true), false, true},
      {"default live on the test pattern", camera("default", {on_pattern}, true), false, false},
      {"default stopped on the renderer", camera("default", {on_renderer}, false), false, false},
      {"another camera live on the renderer", camera("other", {on_renderer}, true), false, false},
      {"default on the renderer, its start fails", camera("default", {on_renderer}, true), true,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    brindlecast_base::testing::TempDir dir;
    auto backend = std::make_shared<core::backend::testing::RecordingBackend>();
    // The failure is set up before the start-up work tries to start the camera. The camera was
    // saved live but does not come back live, so the renderer must stay closed.
    if (c.start_fails) backend->fail(Op::Start, core::error::CameraError::backend("no device"));
    auto engine = core::engine::Engine::create(backend, std::make_shared<mac::MacCaptureProvider>(),
                                               dir.path() / "state.json");
    std::optional<core::config::PersistedState> saved;
    if (c.saved) {
      saved.emplace();
      saved->cameras.push_back(*c.saved);
    }
    const bool first_run = !c.saved;
    // The state is handed over directly, so no file has to be written and restore_settings is not
    // called.
    EXPECT_EQ(background::startup_work(*engine, first_run, std::move(saved)), c.reopen);
    // The camera must exist in every case, even when its start failed: a failed start does not
    // lose the saved camera.
    EXPECT_TRUE(engine->camera_state(c.saved ? c.saved->config.id : "default"));
    engine->shutdown();
  }
}

TEST(PreviewSink, SendsTheSizeThenThePixelsToTheCamerasChannel) {
  // The sink and the test share this map. A channel added later is found by the same sink, with no
  // need to make a new one.
  auto previews = std::make_shared<PreviewChannels>();
  auto sink = make_preview_sink(previews);
  auto queue = std::make_shared<sh::ChannelQueue>(8, [] {});
  sink("default", 2, 1, {1, 2, 3, 255, 4, 5, 6, 255});  // no channel yet: dropped
  EXPECT_TRUE(queue->empty());
  previews->value.emplace("default", sh::Channel(queue));
  sink("other", 1, 1, {9, 9, 9, 255});  // another camera: dropped
  sink("default", 2, 1, {1, 2, 3, 255, 4, 5, 6, 255});
  auto messages = queue->take_all();
  // A count of one proves that the two earlier calls left nothing in the queue.
  ASSERT_EQ(messages.size(), 1u);
  const auto& m = messages.front();
  EXPECT_FALSE(m.json);
  // Two 32-bit numbers make the 8 header bytes, and 2 * 1 pixels of 4 bytes make the other 8. The
  // width is read first, then the height.
  ASSERT_EQ(m.data.size(), 8u + 8u);
  brindlecast_base::ByteReader r(m.data);
  EXPECT_EQ(r.u32(), 2u);
  EXPECT_EQ(r.u32(), 1u);
  EXPECT_EQ(std::vector<std::uint8_t>(m.data.begin() + 8, m.data.end()),
            (std::vector<std::uint8_t>{1, 2, 3, 255, 4, 5, 6, 255}));
  // Nothing is checked after the kill: the test passes if the sink returns without throwing.
  queue->kill();
  sink("default", 2, 1, {1, 2, 3, 255, 4, 5, 6, 255});  // a failed send is ignored
}

TEST(DirectorTimings, AreTheApplicationsValues) {
  // The values are repeated here on purpose as literals, so a change of timing needs a change in
  // this test too. The f suffix matters for the fractions, because 0.55 as a double is not equal
  // to 0.55f.
  const auto& t = kDirectorTimings;
  EXPECT_EQ(t.base_dwell_ms, 7000u);
  EXPECT_EQ(t.min_dwell_ms, 6000u);
  EXPECT_EQ(t.llm_deadline_ms, 3500u);
  EXPECT_EQ(t.min_ask_gap_ms, 1000u);
  EXPECT_EQ(t.rotate_every_ms, 0u);
  EXPECT_EQ(t.degraded_fallback_ms, 60000u);
  EXPECT_EQ(t.settle_ms, 2000u);
  EXPECT_EQ(t.repeat_window, 4u);
  EXPECT_EQ(t.strong_dwell_ms, 3000u);
  EXPECT_EQ(t.min_confidence, 0.55f);
  EXPECT_EQ(t.fail_threshold, 3u);
  EXPECT_EQ(t.strong_confidence, 0.85f);
}
