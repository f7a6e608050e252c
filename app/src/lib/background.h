#pragma once
// The shell's background threads: the start-up thread, the source retry thread (every 1 s), the
// director tick thread (every 50 ms) and the renderer-options thread of VC_RENDERER. All are
// unnamed and detached; none is joined. Periodic ones sleep first, then work.

#include <memory>
#include <optional>
#include <string>

#include "config/persisted_state.h"
#include "director/runner.h"
#include "engine/engine.h"
#include "shell/app.h"
#include "util/result.h"

namespace brindlecast_lib::background {

// The camera the first run creates and the name a restored "default" camera gets.
inline constexpr const char* kDefaultCameraId = "default";
inline constexpr const char* kDefaultCameraName = "BrindleCast Camera";
brindlecast_core::config::CameraSpec default_camera();
brindlecast_core::config::SourceSpec test_pattern_source();

// What the start-up thread does: re-creates the saved cameras, sources and roles, lets captures
// raise permission prompts from then on, gives a
// restored "default" camera its name (through the ordinary update, so a live camera keeps its
// old one), creates the default camera and the test pattern on a first run and logs
// "engine ready". Answers whether the restored default camera is live on the renderer source,
// which the start-up thread then reopens.
bool startup_work(brindlecast_core::engine::Engine& engine, bool first_run,
                  std::optional<brindlecast_core::config::PersistedState> saved);

// Each returns "failed to spawn thread" when the thread cannot be started.
// The start-up thread also reopens the studio renderer, hidden and off screen, when the restored
// default camera is live on it.
brindlecast_core::Status start_startup_thread(
    brindlecast_platform::shell::App shell,
    std::shared_ptr<brindlecast_core::engine::Engine> engine, bool first_run,
    std::optional<brindlecast_core::config::PersistedState> saved);

// Whether a snapshot shows the default camera live on the renderer source.
bool renderer_was_live(const brindlecast_core::engine::Snapshot& snapshot);
brindlecast_core::Status start_retry_thread(
    std::shared_ptr<brindlecast_core::engine::Engine> engine);
brindlecast_core::Status start_tick_thread(
    std::shared_ptr<brindlecast_core::director::runner::Runner> runner);
brindlecast_core::Status start_renderer_options_thread(brindlecast_platform::shell::App shell,
                                                       std::string text);

}  // namespace brindlecast_lib::background
