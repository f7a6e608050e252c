#pragma once
// App: the managed application state, registered once with the window shell at the end of
// setup and read by every command handler. Everything in it lives until the process ends.

#include <filesystem>
#include <functional>
#include <utility>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backend/backend.h"
#include "brain/brain.h"
#include "director/machine.h"
#include "director/profile.h"
#include "director/runner.h"
#include "engine/engine.h"
#include "ingest/ingest.h"
#include "lib/logs.h"
#include "presenter/presenter.h"
#include "shell/channel.h"

namespace brindlecast_lib {

namespace core = brindlecast_core;

// A value guarded by its own mutex.
template <class T>
struct Guarded {
  mutable std::mutex mu;
  T value;
};

// Preview channels by camera id; filled and emptied by the preview commands, read by the
// preview sink on the render threads (which holds the mutex while it sends; sends never block).
using PreviewChannels =
    Guarded<std::map<std::string, brindlecast_platform::shell::Channel, std::less<>>>;

struct App {
  std::vector<core::director::DirectorProfile> profiles;  // valid built-ins, built-in order
  std::filesystem::path data_dir;
  std::shared_ptr<core::director::runner::Runner> runner;
  std::shared_ptr<core::brain::Brain> brain;
  std::shared_ptr<core::engine::Engine> engine;
  logs::LogBuffer logs;
  std::shared_ptr<PreviewChannels> previews = std::make_shared<PreviewChannels>();
  std::shared_ptr<core::presenter::Presenter> presenter;
  // The same virtual-camera backend object the engine uses.
  std::shared_ptr<core::backend::VirtualCameraBackend> backend;
  // Repeats the backend's last camera-configuration write when it failed; empty when the
  // backend has nothing to repeat.
  std::function<void()> resync_backend;
  // The camera extension's state as (detail sentence, state word); empty while no extension
  // bridge is linked.
  std::function<std::pair<std::string, std::string>()> driver_status;
  // Id of the director profile currently applied.
  Guarded<std::string> profile_id;
  // Empty until the renderer window is first opened; never emptied afterwards.
  Guarded<std::optional<std::shared_ptr<core::ingest::Ingest>>> renderer;
};

// The director's fixed timings and thresholds, handed unchanged to the director and the
// coordinator.
inline constexpr core::director::DirectorTimings kDirectorTimings{
    .base_dwell_ms = 7000,
    .min_dwell_ms = 6000,
    .llm_deadline_ms = 3500,
    .min_ask_gap_ms = 1000,
    .rotate_every_ms = 0,
    .degraded_fallback_ms = 60000,
    .settle_ms = 2000,
    .repeat_window = 4,
    .strong_dwell_ms = 3000,
    .min_confidence = 0.55f,
    .fail_threshold = 3,
    .strong_confidence = 0.85f,
};

}  // namespace brindlecast_lib
