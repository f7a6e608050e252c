#pragma once
// The state file on disk: replacing it so that a crash or a kill at any moment leaves either the
// old or the new content, reading it back, and moving an unreadable one aside. Also the outcome
// of reading the settings back at start-up, which tells the shell whether this is a first run.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "config/persisted_state.h"
#include "error/camera_error.h"

namespace brindlecast_core::engine {

// The temporary file a save writes first: the state file's path with its extension replaced by
// "tmp" ("state.tmp" beside "state.json").
std::filesystem::path temp_path_of(const std::filesystem::path& state_path);
// Where an unreadable state file is moved: the same name with ".corrupt" appended
// ("state.json.corrupt").
std::filesystem::path aside_path_of(const std::filesystem::path& state_path);

// Replaces the file at `path` with `bytes`: creates the missing folders (0777 before the umask),
// writes the temporary file, flushes it to disk, renames it over `path` in one step and flushes
// the folder. On failure the file at `path` is left as it was (a failure of the final folder
// flush is reported although the file was already replaced). Errors are Io texts naming the step
// and the path, followed by the system's text.
error::CameraResult<> replace_file(const std::filesystem::path& path, std::string_view bytes);

// The whole file: its bytes, none when it does not exist, or an Io error for any other failure
// (a folder in its place, no permission, a read error).
error::CameraResult<std::optional<std::string>> read_whole_file(const std::filesystem::path& path);

// Renames the file at `path` to aside_path_of(path), replacing an older file there, and flushes
// the folder. Returns the new path.
error::CameraResult<std::filesystem::path> move_aside(const std::filesystem::path& path);

// How Engine::restore_settings found the state file.
enum class StateFileOutcome : std::uint8_t {
  Restored,    // read and applied; the record is handed back for the object phase
  NoFile,      // no state path, or no file at it: a first run
  MovedAside,  // the file did not read and was renamed to "<name>.corrupt": a first run
  Kept,        // the file did not read and could not be moved aside; nothing restored, and not a
               // first run (the next save replaces the file)
};

// "Restored", "NoFile", "MovedAside", "Kept".
std::string_view display_name(StateFileOutcome outcome) noexcept;

struct RestoredSettings {
  StateFileOutcome outcome = StateFileOutcome::NoFile;
  // The loaded record (roles adjusted for old files), present exactly when Restored; its sources,
  // cameras and roles are for Engine::restore_objects.
  std::optional<config::PersistedState> state;

  // True when the shell should create its first-run camera and source: no file, or the file was
  // moved aside.
  bool first_run() const noexcept {
    return outcome == StateFileOutcome::NoFile || outcome == StateFileOutcome::MovedAside;
  }
};

// Repairs loaded keying settings field by field: each of edge_softness, mask_stabilization, x
// and y outside 0..1 or not finite becomes its default, scale outside 0.1..3 or not finite 1.0,
// seg_every outside 1..4 becomes 1; auto_keying, fallback and seg_quality stay as read.
keying::KeyingSettings sanitize_keying(const keying::KeyingSettings& loaded);

}  // namespace brindlecast_core::engine
