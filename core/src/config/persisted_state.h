#pragma once
// PersistedState: the root record of the state file, with the small records that live in it:
// the role assignments, the director preferences and the performance preferences.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/camera.h"
#include "config/source.h"
#include "config/transition_prefs.h"
#include "json/json.h"
#include "keying/keying_settings.h"
#include "studio/state.h"
#include "util/result.h"

namespace brindlecast_core::config {

// The format number the engine writes; a file without one reads as version 1.
inline constexpr std::uint32_t kSchemaVersion = 4;

enum class Role : std::uint8_t { Presenter = 0, Display = 1 };

constexpr std::array<json::EnumName<Role>, 2> json_enum(json::Tag<Role>) {
  return {{{Role::Presenter, "presenter"}, {Role::Display, "display"}}};
}
// "Presenter" or "Display", as roles are named in messages.
std::string_view display_name(Role role);

// Which source plays the presenter and which the display (source ids), each possibly none.
struct Roles {
  std::optional<std::string> presenter;
  std::optional<std::string> display;

  // Gives `source` the free role that suits its kind: a webcam the presenter, a display, window
  // or video file the display. An assigned role is never replaced; a test pattern or the
  // renderer gets none.
  void assign_free(const SourceSpec& source);
  // Brings the roles in line with `sources`: an empty list clears both; a role naming no source
  // of the list is cleared; then every source is offered a free role, in list order.
  void prune(std::span<const SourceSpec> sources);

  bool operator==(const Roles&) const = default;
};

struct DirectorPrefs {
  bool enabled = false;                // the automatic director is on
  std::optional<std::string> profile;  // chosen director profile id
  TransitionPrefs transitions;

  bool operator==(const DirectorPrefs&) const = default;
};

// Performance preferences of the studio renderer; stored and handed back unchanged. The JSON
// keys are the member names.
struct PerfPrefs {
  bool antialias = false;
  bool shadows = false;
  std::uint32_t displayHz = 0;    // display-source images per second the renderer asks for
  std::uint32_t displayMaxW = 0;  // largest display-source image width it asks for
  bool leanAi = false;            // the leaner director mode

  bool operator==(const PerfPrefs&) const = default;
};

struct PersistedState {
  std::uint32_t schema_version = kSchemaVersion;
  std::vector<SourceSpec> sources;
  std::vector<CameraSpec> cameras;
  Roles roles;
  keying::KeyingSettings keying;
  studio::StudioState studio;
  DirectorPrefs director;
  std::optional<PerfPrefs> perf;  // none until the user first stores preferences

  bool operator==(const PersistedState&) const = default;
};

// JSON forms; every record skips unknown keys.
//   PersistedState: "schema_version" (1 when absent), "sources" and "cameras" (required),
//     "roles", "keying", "studio", "director" (their defaults when absent, never null),
//     "perf" (object or null; none when absent). Written with all eight keys.
//   Roles: "presenter", "display", each a string or null (none when absent).
//   DirectorPrefs: "enabled" required, "profile" string or null, "transitions" defaulted.
//   PerfPrefs: "antialias", "shadows", "displayHz", "displayMaxW", "leanAi", all required.
Roles json_read(json::Tag<Roles>, json::ObjectReader& r);
void json_write(json::ObjectWriter& w, const Roles& roles);
DirectorPrefs json_read(json::Tag<DirectorPrefs>, json::ObjectReader& r);
void json_write(json::ObjectWriter& w, const DirectorPrefs& prefs);
PerfPrefs json_read(json::Tag<PerfPrefs>, json::ObjectReader& r);
void json_write(json::ObjectWriter& w, const PerfPrefs& prefs);
PersistedState json_read(json::Tag<PersistedState>, json::ObjectReader& r);
void json_write(json::ObjectWriter& w, const PersistedState& state);

// The state file's text: the record, or the JSON reader's error (malformed text, trailing
// characters, nesting of 128 levels, any record error).
Result<PersistedState> read_state(std::string_view text);
// The state file's text: indented, two spaces per level, no line feed at the end.
std::string write_state(const PersistedState& state);

}  // namespace brindlecast_core::config
