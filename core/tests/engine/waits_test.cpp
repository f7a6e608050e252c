// Starts that wait for a device or a permission answer: the engine stays usable meanwhile, and
// a stop, change or remove made during the wait wins over the late start.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "engine/fixture.h"

namespace brindlecast_core::engine::testing {
namespace {

using backend::testing::Op;
using error::CameraError;
using namespace std::chrono_literals;

using WaitsTest = EngineTest;

// Runs `call` on another thread and tells whether it finished while the slow start still waits
// (a call queued behind the engine mutex would wait for the release, which never comes first).
template <class F>
bool answers_meanwhile(F call) {
  auto done = std::async(std::launch::async, call);
  return done.wait_for(10s) == std::future_status::ready;
}

void expect_engine_free(Engine& engine) {
  EXPECT_TRUE(answers_meanwhile([&] { return engine.snapshot(); }));
  EXPECT_TRUE(answers_meanwhile([&] { return engine.source_states(); }));
  EXPECT_TRUE(answers_meanwhile([&] { return engine.display_slot(); }));
  EXPECT_TRUE(answers_meanwhile([&] { return engine.camera_states(); }));
}

TEST_F(WaitsTest, EngineAnswersWhileACameraWaitsForItsDevice) {
  ASSERT_TRUE(engine->create_camera_spec(camera_spec("cam")));
  backend->hold_starts();
  auto start = std::async(std::launch::async, [&] { return engine->start_camera("cam"); });
  ASSERT_TRUE(backend->wait_for_held_starts());

  expect_engine_free(*engine);
  EXPECT_FALSE(camera("cam").active);
  // A second start of a camera that is starting does what it does for a live one.
  EXPECT_TRUE(answers_meanwhile([&] { return engine->start_camera("cam").ok(); }));

  backend->release_starts();
  EXPECT_TRUE(start.get());
  EXPECT_TRUE(camera("cam").active);
  EXPECT_TRUE(camera("cam").running);
  EXPECT_EQ(backend->count(Op::Start, "cam"), 1u);
}

TEST_F(WaitsTest, EngineAnswersWhileACaptureWaitsToStart) {
  provider->block_starts("slow");
  auto add = std::async(std::launch::async, [&] { return engine->add_source(display("slow")); });
  ASSERT_TRUE(provider->wait_for_blocked_start());

  expect_engine_free(*engine);
  // The source is registered while it starts: its id is taken.
  EXPECT_EQ(engine->add_source(display("slow")).error(), CameraError::already_exists("slow"));
  EXPECT_FALSE(source("slow").capturing);

  provider->release_starts();
  EXPECT_TRUE(add.get());
  EXPECT_TRUE(source("slow").capturing);
  EXPECT_EQ(provider->live("slow"), 1);
}

// What happens to a camera while its start waits; each change wins over the late start.
struct CameraChange {
  const char* name;
  std::function<void(Engine&)> change;
  bool kept_config;  // the camera still has its first configuration
};

TEST_F(WaitsTest, AChangeDuringACameraStartWins) {
  const std::vector<CameraChange> cases = {
      {"stop", [](Engine& e) { EXPECT_TRUE(e.stop_camera("cam")); }, true},
      {"update", [](Engine& e) { EXPECT_TRUE(e.update_camera(camera_config("cam", 640, 480))); },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = std::make_shared<backend::testing::RecordingBackend>();
    auto e = Engine::create(b, provider, std::nullopt, options());
    ASSERT_TRUE(e->create_camera_spec(camera_spec("cam")));
    b->hold_starts();
    auto start = std::async(std::launch::async, [&] { return e->start_camera("cam"); });
    ASSERT_TRUE(b->wait_for_held_starts());
    c.change(*e);
    b->release_starts();

    auto result = start.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), CameraError::not_found("cam"));
    const auto state = e->camera_state("cam");
    ASSERT_TRUE(state);
    EXPECT_FALSE(state->active);
    EXPECT_FALSE(state->running);
    EXPECT_EQ(state->config.width, c.kept_config ? 320u : 640u);
    // The output the late start opened is closed again.
    EXPECT_FALSE(b->started("cam"));
    EXPECT_EQ(b->calls().back().op, Op::Stop);
  }
}

TEST_F(WaitsTest, ShutdownDuringACameraStartStopsTheLateOutput) {
  ASSERT_TRUE(engine->create_camera_spec(camera_spec("cam")));
  backend->hold_starts();
  auto start = std::async(std::launch::async, [&] { return engine->start_camera("cam"); });
  ASSERT_TRUE(backend->wait_for_held_starts());
  engine->shutdown();
  backend->release_starts();
  EXPECT_EQ(start.get().error(), CameraError::not_found("cam"));
  EXPECT_FALSE(backend->started("cam"));
}

TEST_F(WaitsTest, RemoveDuringACaptureStartStopsTheNewCapture) {
  provider->block_starts("d");
  auto add = std::async(std::launch::async, [&] { return engine->add_source(display("d")); });
  ASSERT_TRUE(provider->wait_for_blocked_start());
  ASSERT_TRUE(engine->remove_source("d"));
  provider->release_starts();

  EXPECT_TRUE(add.get());
  EXPECT_FALSE(engine->source_state("d"));
  EXPECT_EQ(engine->source_slot("d"), nullptr);
  EXPECT_EQ(engine->roles().display, std::nullopt);
  EXPECT_EQ(provider->live("d"), 0);
}

TEST_F(WaitsTest, RemoveDuringARestartAnswersNotFound) {
  ASSERT_TRUE(engine->add_source(display("d")));
  provider->block_starts("d");
  auto restart = std::async(std::launch::async, [&] { return engine->restart_source("d"); });
  ASSERT_TRUE(provider->wait_for_blocked_start());
  EXPECT_EQ(provider->live("d"), 0);  // the old capture stopped before the new one starts
  ASSERT_TRUE(engine->remove_source("d"));
  provider->release_starts();

  EXPECT_EQ(restart.get().error(), CameraError::not_found("d"));
  EXPECT_EQ(provider->live("d"), 0);
}

TEST_F(WaitsTest, RetriesNeverPromptAndARestartDuringARetryWins) {
  provider->fail_next("d", 1, CameraError::permission("screen recording"));
  ASSERT_TRUE(engine->add_source(display("d")));
  EXPECT_EQ(provider->quiet_starts("d"), 0);

  provider->block_starts("d");
  const auto due = clock->now() + Engine::kFirstRetry;
  auto retry = std::async(std::launch::async, [&] { engine->retry_failed_sources(due); });
  ASSERT_TRUE(provider->wait_for_blocked_start());
  EXPECT_EQ(provider->quiet_starts("d"), 1);
  // A second retry tick while the first start waits does not start the source again.
  auto again = std::async(std::launch::async, [&] { engine->retry_failed_sources(due); });
  EXPECT_EQ(again.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(provider->quiet_starts("d"), 1);

  // The user restarts the source meanwhile: both starts wait, the restart's is the one kept.
  auto restart = std::async(std::launch::async, [&] { return engine->restart_source("d"); });
  ASSERT_TRUE(provider->wait_for_blocked_start(2));
  provider->release_starts();
  retry.get();
  EXPECT_TRUE(restart.get());

  EXPECT_TRUE(source("d").capturing);
  EXPECT_EQ(source("d").attempts, 0u);
  EXPECT_EQ(source("d").error, std::nullopt);
  EXPECT_EQ(provider->live("d"), 1);
  EXPECT_EQ(provider->quiet_starts("d"), 1);
}

}  // namespace
}  // namespace brindlecast_core::engine::testing
