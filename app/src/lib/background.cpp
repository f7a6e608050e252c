/*
 * Restores the engine's saved objects at start-up and keeps periodic and delayed work going on
 * detached threads. Each start function moves the handles it needs into its thread's closure, so
 * they stay valid after the caller has returned. The start-up thread runs startup_work and, when
 * told to reopen the renderer, waits for the application state to appear before opening it. The
 * retry and tick threads loop without an exit, while the other two end after one job.
 */
#include "lib/background.h"

#include <chrono>
#include <system_error>
#include <thread>

#include "json/json.h"
#include "lib/app_state.h"
#include "lib/identity.h"
#include "lib/renderer.h"
#include "log/log.h"
#include "mac/capture.h"

namespace brindlecast_lib::background {

namespace core = brindlecast_core;
using core::Err;

namespace {

// The try block covers only the creation of the thread, whose failure becomes an error status. An
// exception that escapes the body itself would end the process, so the body has to deal with its
// own errors. As nothing joins the thread, it must own what it uses.
template <class F>
core::Status spawn_detached(F&& body) {
  try {
    std::thread(std::forward<F>(body)).detach();
  } catch (const std::system_error&) {
    return Err(std::string("failed to spawn thread"));
  }
  return core::ok();
}

}  // namespace

core::config::CameraSpec default_camera() {
  core::config::CameraSpec spec;
  spec.config = {kDefaultCameraId, kDefaultCameraName, 1280, 720, 30};
  spec.composition.background = {0, 0, 0};
  spec.running = false;
  return spec;
}

core::config::SourceSpec test_pattern_source() {
  return {"test-pattern", "Test pattern", core::config::SourceKind::TestPattern{}};
}

bool startup_work(core::engine::Engine& engine, bool first_run,
                  std::optional<core::config::PersistedState> saved) {
  // The snapshot must follow this call, since both the reopening decision and the renaming below
  // work on the restored objects.
  engine.restore_objects(std::move(saved));
  const core::engine::Snapshot restored = engine.snapshot();
  // Decided on the restored objects alone: once the default camera exists, the user (or the
  // control UI) may start it and open a renderer of their own, which a reopening would replace.
  const bool reopen = renderer_was_live(restored);
  // The restored captures started without prompts; from now on captures may ask.
  mac::PROMPTS_ALLOWED = true;
  for (const auto& camera : restored.cameras) {
    // Size and frame rate are passed back unchanged, so the update asks only for a new name. Its
    // result is dropped, and a refusal does not stop the start-up.
    if (camera.id == kDefaultCameraId && camera.name != kDefaultCameraName) {
      (void)engine.update_camera(
          {camera.id, kDefaultCameraName, camera.width, camera.height, camera.fps});
    }
  }
  if (first_run) {
    (void)engine.create_camera_spec(default_camera());
    (void)engine.add_source(test_pattern_source());
  }
  BC_INFO(kLogTarget, "engine ready");
  return reopen;
}

bool renderer_was_live(const core::engine::Snapshot& snapshot) {
  for (const auto& camera : snapshot.cameras) {
    // Both conditions must hold for the same camera: active output and at least one layer on the
    // renderer source. Another camera showing the renderer does not count.
    if (camera.id != kDefaultCameraId || !camera.output_active) continue;
    for (const auto& layer : camera.composition.layers) {
      if (layer.source_id == "renderer") return true;
    }
  }
  return false;
}

core::Status start_startup_thread(brindlecast_platform::shell::App shell,
                                  std::shared_ptr<core::engine::Engine> engine, bool first_run,
                                  std::optional<core::config::PersistedState> saved) {
  // The lambda is mutable so that the saved state can be moved on out of the capture.
  return spawn_detached([shell = std::move(shell), engine = std::move(engine), first_run,
                         saved = std::move(saved)]() mutable {
    if (!startup_work(*engine, first_run, std::move(saved))) return;
    // The state may not be registered yet when this thread gets here. It looks up to 100 times,
    // 100 ms apart, so for about ten seconds, and then gives up without a message. Once the state
    // is there, opening is tried once.
    for (int attempt = 0; attempt < 100; ++attempt) {
      if (auto app = shell.state<App>()) {
        if (auto opened = renderer::open(*app, shell, renderer::reopen_options()); !opened) {
          BC_WARN(kLogTarget, "launch renderer: " + core::json::quote(opened.error()));
        }
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
}

core::Status start_retry_thread(std::shared_ptr<core::engine::Engine> engine) {
  return spawn_detached([engine = std::move(engine)] {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      // The time is read after the sleep and from the engine's own clock, so each pass works with
      // a current value.
      engine->retry_failed_sources(engine->clock()->now());
    }
  });
}

core::Status start_tick_thread(std::shared_ptr<core::director::runner::Runner> runner) {
  return spawn_detached([runner = std::move(runner)] {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      // The sleep sets only the least gap between ticks, so each event carries the runner's own
      // time.
      runner->send(core::director::machine::Event::Tick{runner->now_ms()});
    }
  });
}

core::Status start_renderer_options_thread(brindlecast_platform::shell::App shell,
                                           std::string text) {
  return spawn_detached([shell = std::move(shell), text = std::move(text)] {
    std::this_thread::sleep_for(std::chrono::seconds(3));
    // The state is looked up once after the delay, without polling; if it is still absent, the
    // thread ends silently.
    auto app = shell.state<App>();
    if (!app) return;
    // Unknown keys are skipped here, unlike in the strict reading of the shell configuration by
    // the generator.
    auto opts = core::json::try_read_text<RendererOpts>(text, core::json::Unknown::Skip);
    if (!opts) {
      BC_ERROR(kLogTarget, "VC_RENDERER json: " + opts.error());
      return;
    }
    // A failed opening is logged but does not end the thread: the default camera is started either
    // way.
    if (auto opened = renderer::open(*app, shell, *opts); !opened)
      BC_ERROR(kLogTarget, "VC_RENDERER: " + opened.error());
    (void)app->engine->start_camera(kDefaultCameraId);
  });
}

}  // namespace brindlecast_lib::background
