// The user's studio choices: the active studio and, per studio, the presenter placement, the
// look, the display fit and per-camera overrides of the director's AI flags; one easing curve
// for all studios. The record holds choices only; the studio renderer page applies them.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "json/json.h"
#include "studio/definition.h"
#include "util/result.h"

namespace brindlecast_core::studio {

// How the display picture fills a studio's display wall.
enum class DisplayFit : std::uint8_t { Contain, Cover };

// The easing curve of dissolves and camera moves.
enum class Easing : std::uint8_t { Smooth, Snappy, Linear };

// JSON spellings of the enumerations.
constexpr std::array<json::EnumName<DisplayFit>, 2> json_enum(json::Tag<DisplayFit>) {
  return {{{DisplayFit::Contain, "contain"}, {DisplayFit::Cover, "cover"}}};
}
constexpr std::array<json::EnumName<Easing>, 3> json_enum(json::Tag<Easing>) {
  return {{{Easing::Smooth, "smooth"}, {Easing::Snappy, "snappy"}, {Easing::Linear, "linear"}}};
}

// Error of a placement outside its range (the engine's placement setter reports it).
inline constexpr std::string_view kPlacementOutOfRange =
    "placement out of range (x,y,z in -1..1 m, scale 0.5..2)";
// Error of a look that breaks its rule.
inline constexpr std::string_view kBadLook = "look: lighting is a [a-z_] id, led is #rrggbb";
// Error of `set_ai` when it would leave a studio without an AI-enabled camera.
inline constexpr std::string_view kLastAiCamera = "at least one camera must stay AI-enabled";

// The presenter's offset in metres from the studio's presenter anchor and a height factor.
struct Placement {
  float x = 0.0f;
  float y = 0.0f;
  float z = 0.0f;
  float scale = 1.0f;

  // x, y and z finite within -1..1, scale finite within 0.5..2 (inclusive).
  bool in_range() const;
  // Success, or kPlacementOutOfRange.
  Status validate() const;

  bool operator==(const Placement&) const = default;
};

// A lighting preset id of the studio scene and the colour of its LED lights ("#rrggbb").
struct Look {
  std::string lighting;
  std::string led;

  // Success when `lighting` is 1 to 24 bytes of a-z and underscore and `led` is "#" followed by
  // six hexadecimal digits (either case); otherwise kBadLook.
  Status validate() const;

  bool operator==(const Look&) const = default;
};

// Maps keyed by studio id (and camera id), ordered by the bytes of their keys, which is also
// their writing order. `std::less<>` allows lookups by string_view.
template <class V>
using IdMap = std::map<std::string, V, std::less<>>;

struct StudioState {
  Easing easing = Easing::Smooth;
  std::optional<std::string> active;  // none means the first studio of the list
  IdMap<Placement> placements;
  IdMap<Look> looks;
  IdMap<DisplayFit> display_fit;
  IdMap<IdMap<bool>> ai;  // studio id → camera id → override of the camera's own flag

  // The override stored for this studio and camera, else the camera's own flag, else (no
  // such camera in the definition) false.
  bool ai_enabled(const StudioDefinition& studio, std::string_view camera) const;

  // Stores `enabled` as the override for the camera. Fails, changing nothing, with
  // "unknown camera {id}" when the studio has no such camera, and with kLastAiCamera when
  // disabling it would leave no other camera of the studio enabled.
  Status set_ai(const StudioDefinition& studio, std::string_view camera, bool enabled);

  // Repairs the state against the valid studios: drops an unknown `active`, entries of
  // unknown studios, out-of-range placements, invalid looks, overrides of unknown cameras,
  // and a studio's whole override map when it would leave no camera enabled. `easing` stays.
  void sanitize(std::span<const StudioDefinition> studios);

  bool operator==(const StudioState&) const = default;
};

// JSON forms. Reading is lenient: every `StudioState` key may be absent (default value), a
// placement may lack `y` (0), keys that are no fields are skipped at every level, a key given
// twice in a record is an error, and inside a map a repeated key keeps its last value. The
// validity rules are not checked here (`sanitize` and the setters do that). Writing produces
// every key in declaration order, `active` as null when absent, empty maps as {}.
Placement json_read(json::Tag<Placement>, json::ObjectReader& r);
void json_write(json::ObjectWriter& w, const Placement& p);
Look json_read(json::Tag<Look>, json::ObjectReader& r);
void json_write(json::ObjectWriter& w, const Look& l);
StudioState json_read(json::Tag<StudioState>, json::ObjectReader& r);
void json_write(json::ObjectWriter& w, const StudioState& s);

// Reads a whole text holding one `StudioState` object; the error is the JSON reader's message.
Result<StudioState> state_from_json(std::string_view text);

}  // namespace brindlecast_core::studio
