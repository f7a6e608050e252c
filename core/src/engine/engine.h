#pragma once
// Engine: the owner of everything the video side keeps. It registers sources and keeps their
// captures and latest-frame cells, retries failed captures, keeps the presenter and display
// roles, owns the virtual cameras with their render threads, and holds the user's settings
// (keying, studio state, director and performance preferences).
//
// Locks, outermost first: the engine mutex, then one of the slot registry's lock, a camera's
// composition lock or a source's status lock; only a save nests more: the four settings read
// locks (keying, studio, director, performance) and, under them, each composition read lock in
// turn. A settings setter changes its holder under the holder's own lock and takes the engine
// mutex only after releasing it, so the two orders cannot deadlock. Render threads never
// take the engine mutex.
//
// Nothing waits for a device, a process or the user with the engine mutex held: a capture start
// and a camera's output start reserve their entry under the mutex (a start token), call the
// provider or the backend without it, and commit under it again only when the entry still holds
// their token. A remove, stop or change meanwhile takes the token away and wins; the late start
// is then undone (its capture released, its output stopped) outside the mutex. The other backend
// calls (create, remove, stop) answer at once and run with the mutex held. Neither the provider
// nor the backend may call back into the engine.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backend/backend.h"
#include "base/clock.h"
#include "config/camera.h"
#include "config/persisted_state.h"
#include "config/source.h"
#include "engine/limits.h"
#include "engine/render_thread.h"
#include "engine/snapshot.h"
#include "engine/state_file.h"
#include "error/camera_error.h"
#include "frame/frame_slot.h"
#include "keying/keying_settings.h"
#include "sources/capture.h"
#include "studio/definition.h"
#include "studio/state.h"

namespace brindlecast_core::engine {

using error::CameraResult;

// What the engine is built with besides its backend and provider; every member has a default.
struct EngineOptions {
  // Time for the retry schedule, the latest-frame cells and the render threads' pacing
  // (default: the system clock).
  std::shared_ptr<const brindlecast_base::Clock> clock;
  // Starts render threads (default: start_named_thread).
  ThreadStarter start_thread;
  // Draws compositions (default: compositor::render).
  ComposeFn compose;
};

// A registered source as the engine keeps it.
struct SourceState {
  config::SourceSpec spec;
  std::optional<std::string> error;  // last failed start with its retry note; none while running
  std::string status;                // the status cell's text
  bool capturing = false;            // a capture handle is held
  std::optional<brindlecast_base::Clock::time_point> next_retry;
  std::uint32_t attempts = 0;  // retries since the last add or restart
};

// A virtual camera as the engine keeps it.
struct CameraState {
  config::VirtualCameraConfig config;
  bool running = false;  // the saved "running" flag
  bool active = false;   // the render thread pushes frames
  bool preview = false;  // previews are wanted
  std::optional<std::string> last_error;
  std::uint64_t version = 0;  // of the live composition
  config::Composition composition;
  CameraStats::Values stats;
};

class Engine {
 public:
  using TimePoint = brindlecast_base::Clock::time_point;
  // Delay of the first retry after a failed start, and the number of retries before giving up.
  static constexpr std::chrono::seconds kFirstRetry{1};
  static constexpr std::uint32_t kMaxRetries = 8;

  // A new engine with the valid built-in studios, default settings, nothing registered and no
  // preview sink. `state_path` none disables saving and restoring. Reads and starts nothing.
  static std::shared_ptr<Engine> create(std::shared_ptr<backend::VirtualCameraBackend> backend,
                                        std::shared_ptr<sources::CaptureProvider> provider,
                                        std::optional<std::filesystem::path> state_path,
                                        EngineOptions options = {});
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // ---- Sources and roles ----

  // Registers the source and starts its capture. AlreadyExists(id) for a repeated id; a capture
  // that fails to start leaves the source registered with status "error", its error text and a
  // retry due in 1 s. The source is registered (without a capture) while its capture starts; a
  // remove meanwhile wins and the new capture is stopped.
  CameraResult<> add_source(config::SourceSpec spec);
  // Stops and forgets the source, clears the roles it held and removes its layers from every
  // camera (every camera's composition version grows by 1). NotFound(id).
  CameraResult<> remove_source(std::string_view id);
  // Stops the capture, clears the cell and starts again with a fresh retry count. NotFound(id),
  // or the provider's error (a retry is then due in 1 s).
  CameraResult<> restart_source(std::string_view id);
  // Hands an action to the running capture. NotFound(id); Unsupported "control {action} on {id}"
  // when there is no capture or it refuses the action.
  CameraResult<> control_source(std::string_view id, std::string_view action, std::int64_t value);
  // Tries again every failed source whose retry is due at `now`; gives up after 8 retries.
  void retry_failed_sources(TimePoint now);
  // NotFound(id); Unsupported "source {id} cannot be {Presenter|Display}" unless a webcam takes
  // the presenter role or a display, window, video file or test pattern the display role.
  CameraResult<> set_role(config::Role role, std::string_view id);
  config::Roles roles() const;

  // The source's latest-frame cell, or null.
  std::shared_ptr<frame::FrameSlot> source_slot(std::string_view id) const;
  // The cell of the source holding the role, or null when the role is free or names no source.
  std::shared_ptr<frame::FrameSlot> presenter_slot() const;
  std::shared_ptr<frame::FrameSlot> display_slot() const;
  // The source's status text cell, or null (the renderer ingest writes the renderer's texts).
  std::shared_ptr<sources::SourceStatus> source_status(std::string_view id) const;
  // True when the display-role source has a start error or a status beginning "unavailable".
  bool display_unavailable() const;

  // Views of the registered sources, in order of addition; none for an unknown id.
  std::optional<SourceState> source_state(std::string_view id) const;
  std::vector<SourceState> source_states() const;

  // ---- Settings ----

  // KeyingSettings::validate's error unchanged (nothing stored), else stores and saves.
  CameraResult<> set_keying(const keying::KeyingSettings& settings);
  // The default settings with the current seg_every and seg_quality.
  void reset_keying();
  keying::KeyingSettings keying() const;
  void set_perf_prefs(const config::PerfPrefs& prefs);
  std::optional<config::PerfPrefs> perf_prefs() const;
  // Runs `edit` on the director preferences under their lock, then saves.
  void set_director_prefs(const std::function<void(config::DirectorPrefs&)>& edit);
  config::DirectorPrefs director_prefs() const;
  studio::StudioState studio_state() const;
  // Each fails with Invalid "unknown studio {id}" for an id outside the studio list.
  CameraResult<> set_active_studio(std::string_view studio_id);
  void set_easing(studio::Easing easing);
  // Invalid "placement out of range (x,y,z in -1..1 m, scale 0.5..2)"; none removes it.
  CameraResult<> set_placement(std::string_view studio_id,
                               std::optional<studio::Placement> placement);
  // Invalid with Look::validate's text; none removes it.
  CameraResult<> set_look(std::string_view studio_id, std::optional<studio::Look> look);
  CameraResult<> set_display_fit(std::string_view studio_id, studio::DisplayFit fit);
  // Invalid with StudioState::set_ai's text.
  CameraResult<> set_camera_ai(std::string_view studio_id, std::string_view camera_id,
                               bool enabled);

  // The valid built-in studios (read only for the engine's life).
  std::span<const studio::StudioDefinition> studios() const { return studios_; }
  const std::optional<std::filesystem::path>& state_path() const { return state_path_; }
  const std::shared_ptr<const brindlecast_base::Clock>& clock() const { return clock_; }

  // ---- Virtual cameras ----

  // Creates a stopped camera with its render thread. Errors: Invalid "bad camera config
  // {w}x{h}@{fps} '{name}'", Invalid "non-finite layer value", AlreadyExists(id), Invalid
  // "at most 8 cameras", the backend's create_camera error, Io "spawn render thread: {reason}".
  // `spec.running` is not acted on.
  CameraResult<> create_camera_spec(const config::CameraSpec& spec);
  // Changes name, size or rate of a camera that is not live. Errors: the configuration limits,
  // NotFound(id), Invalid "stop the camera before changing its settings", the backend's
  // remove_camera or create_camera error (the camera is then re-created in the backend with its
  // old configuration), Io "spawn render thread: {reason}" (the next start tries again).
  CameraResult<> update_camera(const config::VirtualCameraConfig& config);
  // NotFound(id), the backend's start_camera error (kept as last error), or the render thread
  // error. Starting a live camera, or one whose start is under way, does nothing. The backend's
  // wait for the device runs without the engine mutex; a stop or change of the camera meanwhile
  // wins: the output is stopped again and the start answers NotFound(id).
  CameraResult<> start_camera(std::string_view id);
  // NotFound(id), or the backend's stop_camera error (the camera is stopped all the same).
  CameraResult<> stop_camera(std::string_view id);
  // Invalid "non-finite layer value", NotFound(id). Raises the version by 1.
  CameraResult<> set_composition(std::string_view id, config::Composition composition);
  // NotFound(id), or the render thread error when the camera's thread could not be started.
  CameraResult<> set_preview(std::string_view id, bool on);
  // Installs the one preview sink, replacing any earlier one.
  void set_preview_sink(PreviewSink sink);

  std::optional<CameraState> camera_state(std::string_view id) const;
  std::vector<CameraState> camera_states() const;

  // Stops the live cameras in the backend (results ignored), joins every render thread and stops
  // every capture, leaving no source and no camera. Saves nothing.
  void shutdown();

  // ---- State file ----
  //
  // Every change above saves the whole configuration: the temporary file beside the state file
  // is written, flushed to disk and renamed over it, so a crash leaves the old or the new file.
  // A failed save is logged ("could not persist state") and never fails the change.

  // First half of restore, for an engine with nothing registered: reads the state file and puts
  // the keying settings (repaired field by field), the studio state (sanitized against the
  // studio list), the director and the performance preferences in place. Takes only the
  // settings locks and saves nothing. A file that exists but does not read is logged and renamed
  // to "state.json.corrupt" (replacing an older one); the outcome tells whether this start is a
  // first run.
  RestoredSettings restore_settings();
  // Second half: re-creates the record's cameras (starting those saved running), adds its
  // sources, puts its roles in place pruned against the sources now registered, and saves once
  // at the end; the saves of the operations it uses are held back until then. Failures are
  // logged ("restore camera failed", "auto-start failed") and skipped. None does nothing.
  void restore_objects(std::optional<config::PersistedState> state);
  // restore_settings, then restore_objects with its record.
  void restore();

  // ---- Snapshot ----

  // The view the control UI polls, taken under the engine mutex. Cannot fail; a camera whose
  // backend status call fails shows no backend status.
  Snapshot snapshot() const;

 private:
  struct SourceEntry {
    config::SourceSpec spec;
    std::optional<std::string> error;
    std::optional<TimePoint> next_retry;
    std::shared_ptr<frame::FrameSlot> slot;
    std::shared_ptr<sources::SourceStatus> status;
    std::unique_ptr<sources::CaptureHandle> capture;
    std::uint32_t attempts = 0;
    std::uint64_t starting = 0;  // token of the capture start under way, 0 for none
  };

  struct CameraEntry {
    config::VirtualCameraConfig config;
    bool running = false;
    std::optional<std::string> last_error;
    std::shared_ptr<CompositionCell> composition;
    std::shared_ptr<CameraStats> stats;
    std::shared_ptr<std::atomic<bool>> active;
    std::shared_ptr<std::atomic<bool>> preview;
    // Holds the thread's stop flag; releasing it stops and joins the thread. None only after a
    // thread failed to start.
    std::unique_ptr<RenderThread> render;
    std::uint64_t starting = 0;  // token of the output start under way, 0 for none
  };

  struct Inner {
    std::vector<SourceEntry> sources;
    std::vector<std::unique_ptr<CameraEntry>> cameras;
    config::Roles roles;
    // While the object phase of restore runs, saves wait for its final save.
    bool saves_held = false;
    std::uint64_t last_token = 0;  // start tokens are never reused
  };

  // What a capture start needs once the engine mutex is released.
  struct PendingCapture {
    config::SourceSpec spec;
    std::shared_ptr<frame::FrameSlot> slot;
    std::shared_ptr<sources::SourceStatus> status;
    std::uint64_t token = 0;
  };

  template <class T>
  struct Holder {
    mutable std::shared_mutex mu;
    T value;
  };

  Engine(std::shared_ptr<backend::VirtualCameraBackend> backend,
         std::shared_ptr<sources::CaptureProvider> provider,
         std::optional<std::filesystem::path> state_path, EngineOptions options);

  // Writes the state file from the live values; every change calls it with the engine mutex
  // held. Never fails towards the caller.
  void save(Inner& inner);
  // The record a save writes.
  config::PersistedState persisted(const Inner& inner) const;
  // Takes the engine mutex and saves (the settings setters, after releasing their holder).
  void save_now();

  static SourceEntry* find_source(Inner& inner, std::string_view id);
  static const SourceEntry* find_source(const Inner& inner, std::string_view id);
  static CameraEntry* find_camera(Inner& inner, std::string_view id);
  static const CameraEntry* find_camera(const Inner& inner, std::string_view id);
  std::shared_ptr<frame::FrameSlot> slot_of(std::optional<std::string> id) const;
  const studio::StudioDefinition* find_studio(std::string_view id) const;
  CameraResult<> check_studio(std::string_view id) const;
  SourceState view(const SourceEntry& entry) const;
  static CameraState view(const CameraEntry& entry);
  // Starts the entry's render thread with its current configuration.
  CameraResult<> spawn_runner(CameraEntry& entry);
  // Reserves the entry for a capture start: gives it a fresh token.
  PendingCapture reserve_capture(SourceEntry& entry);
  // The entry that still waits for the start with this token, or null (removed or restarted
  // meanwhile).
  SourceEntry* reserved_source(std::string_view id, std::uint64_t token);
  // Records a start's outcome in its entry; returns the provider's error.
  static CameraResult<> commit_capture(
      SourceEntry& entry, CameraResult<std::unique_ptr<sources::CaptureHandle>> started);

  const std::vector<studio::StudioDefinition> studios_;
  const std::optional<std::filesystem::path> state_path_;
  const std::shared_ptr<backend::VirtualCameraBackend> backend_;
  const std::shared_ptr<sources::CaptureProvider> provider_;
  const std::shared_ptr<SlotRegistry> slots_;
  const std::shared_ptr<PreviewSinkCell> preview_sink_;
  const std::shared_ptr<const brindlecast_base::Clock> clock_;
  const ThreadStarter start_thread_;
  const ComposeFn compose_;

  mutable std::mutex mu_;  // the engine mutex
  Inner inner_;

  Holder<keying::KeyingSettings> keying_;
  Holder<config::DirectorPrefs> director_;
  Holder<std::optional<config::PerfPrefs>> perf_;
  Holder<studio::StudioState> studio_;
};

}  // namespace brindlecast_core::engine
