#pragma once
// The state file on disk: replacing it so that a crash or a kill at any moment leaves either the
// old or the new content, reading it back, and moving an unreadable one aside. Also the outcome
// of reading the settings back at start-up, which tells the shell whether this is a first run.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "config/persisted_state.h"
#include "error/camera_error.h"

namespace brindlecast_core::engine {

// The temporary files a save writes first are named by this prefix and six random characters
// after it: the state file's path with its extension replaced by "tmp", then a dot
// ("state.tmp.k3Xq9z" beside "state.json"). Every save makes its own.
std::filesystem::path temp_prefix_of(const std::filesystem::path& state_path);
// The file whose advisory lock (flock) a save holds from creating its temporary file to the
// rename, so that the saves of two processes sharing the folder never interleave: the state
// file's name with ".lock" appended ("state.json.lock"). It is made once and never removed.
std::filesystem::path lock_path_of(const std::filesystem::path& state_path);
// Where an unreadable state file is moved: the same name with ".corrupt" appended
// ("state.json.corrupt").
std::filesystem::path aside_path_of(const std::filesystem::path& state_path);

// Replaces the file at `path` with `bytes`: creates the missing folders (0777 before the umask),
// takes the lock of lock_path_of(path) (waiting at most `lock_wait` for another process's save),
// removes temporary files that a killed save left behind, writes a new temporary file (created
// exclusively, never through an existing name or link, mode 0600), flushes it to disk, renames
// it over `path` in one step, flushes the folder and releases the lock. On failure the file at
// `path` is left as it was (a failure of the final folder flush is reported although the file
// was already replaced). Errors are Io texts naming the step and the path, followed by the
// system's text.
error::CameraResult<> replace_file(const std::filesystem::path& path, std::string_view bytes,
                                   std::chrono::milliseconds lock_wait = std::chrono::seconds(5));

// The largest state file read back: far above any real one (a few kilobytes), small enough that
// reading it cannot exhaust memory.
inline constexpr std::uint64_t kMaxStateFileBytes = std::uint64_t{64} << 20;

// The whole file: its bytes, none when it does not exist, or an Io error for any other failure
// (a folder, link, pipe or device in its place, a file larger than kMaxStateFileBytes, no
// permission, a read error). Opening never blocks and never follows a link.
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
