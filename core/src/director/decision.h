// The director's shared vocabulary: transitions, actions, intents and states with their JSON
// spellings and display names; the language model's answer record `DirectorDecision` and the
// check that turns an answer text into an accepted decision or a rejection; the `Shot` that puts a
// studio camera on air.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "json/json.h"
#include "studio/definition.h"
#include "util/result.h"

namespace brindlecast_core::director {

namespace profile {
struct DirectorProfile;
}
using profile::DirectorProfile;

// ---- enumerations -------------------------------------------------------------------------

enum class Transition : std::uint8_t { Cut, Dissolve, Track };
enum class Action : std::uint8_t { Hold, Switch };
enum class Intent : std::uint8_t { Presenter, Display, Overview, Balanced, Hold };
enum class DirectorState : std::uint8_t {
  Disabled,
  Idle,
  Holding,
  TransitionPending,
  Transitioning,
  ManualOverride,
  Degraded,
};

// JSON spellings, used by the readers and writers (found by argument-dependent lookup).
constexpr std::array<json::EnumName<Transition>, 3> json_enum(json::Tag<Transition>) {
  return {
      {{Transition::Cut, "cut"}, {Transition::Dissolve, "dissolve"}, {Transition::Track, "track"}}};
}
constexpr std::array<json::EnumName<Action>, 2> json_enum(json::Tag<Action>) {
  return {{{Action::Hold, "hold"}, {Action::Switch, "switch"}}};
}
constexpr std::array<json::EnumName<Intent>, 5> json_enum(json::Tag<Intent>) {
  return {{{Intent::Presenter, "presenter"},
           {Intent::Display, "display"},
           {Intent::Overview, "overview"},
           {Intent::Balanced, "balanced"},
           {Intent::Hold, "hold"}}};
}
constexpr std::array<json::EnumName<DirectorState>, 7> json_enum(json::Tag<DirectorState>) {
  return {{{DirectorState::Disabled, "DISABLED"},
           {DirectorState::Idle, "IDLE"},
           {DirectorState::Holding, "HOLDING"},
           {DirectorState::TransitionPending, "TRANSITION_PENDING"},
           {DirectorState::Transitioning, "TRANSITIONING"},
           {DirectorState::ManualOverride, "MANUAL_OVERRIDE"},
           {DirectorState::Degraded, "DEGRADED"}}};
}

// JSON spelling ("cut", "switch", "TRANSITION_PENDING", ...).
template <class E>
requires json::Enumerated<E> std::string_view spelling(E value) { return json::enum_name(value); }

// Display name used in log lines and messages ("Dissolve", "TransitionPending", ...).
std::string_view display_name(Transition t);
std::string_view display_name(Action a);
std::string_view display_name(DirectorState s);

// ---- the language model's answer ----------------------------------------------------------

struct DirectorDecision {
  std::uint32_t version = 1;
  Action action = Action::Hold;
  std::optional<std::string> target_camera_id;
  std::optional<Transition> transition;
  std::optional<Intent> intent;  // read, not used by the director
  float confidence = 0.0f;
  std::string reason;

  bool operator==(const DirectorDecision&) const = default;
};

// Strict reader of an answer object (no writer: the program never writes decisions).
DirectorDecision json_read(json::Tag<DirectorDecision>, json::ObjectReader& r);

// An accepted switch that waits for the dwell rules before it goes on air.
struct PendingDecision {
  std::string camera;
  float confidence = 0.0f;
  Transition transition = Transition::Cut;

  bool operator==(const PendingDecision&) const = default;
};

// Why an answer did not become a decision. Held: well formed but declined (not a failure);
// invalid: bad or late (counted as a language-model failure).
struct Rejection {
  enum class Kind : std::uint8_t { Held, Invalid };
  Kind kind = Kind::Invalid;
  std::string reason;

  bool operator==(const Rejection&) const = default;
};

// ---- shots --------------------------------------------------------------------------------

// A request to put a studio camera on air. `kind` selects the variant (Cut, Dissolve, Track);
// a cut never carries a duration (the constructors and the reader keep it so).
struct Shot {
  Transition kind = Transition::Cut;
  std::string camera;
  std::optional<std::uint32_t> ms;

  static Shot cut(std::string camera) { return {Transition::Cut, std::move(camera), std::nullopt}; }
  static Shot dissolve(std::string camera, std::optional<std::uint32_t> ms = std::nullopt) {
    return {Transition::Dissolve, std::move(camera), ms};
  }
  static Shot track(std::string camera, std::optional<std::uint32_t> ms = std::nullopt) {
    return {Transition::Track, std::move(camera), ms};
  }

  bool operator==(const Shot&) const = default;
};

// JSON form of a shot, tagged by "kind": written {"kind":..,"camera":..[,"ms":..]} with `ms`
// only when present and never for a cut; read with `kind` and `camera` required, `ms` optional
// for dissolve and track, and every other key (`ms` on a cut included) skipped whatever the
// policy of the enclosing read.
Shot json_read(json::Tag<Shot>, json::ObjectReader& r);
void json_write(json::ObjectWriter& w, const Shot& shot);

namespace decision {

// Largest answer text that is read at all.
inline constexpr std::size_t kMaxAnswerBytes = 4096;

// Reads an answer text as a `DirectorDecision` with the strict rules (exact keys, no duplicates,
// whitespace around the one object allowed). The error is the JSON reader's message.
Result<DirectorDecision> read(std::string_view text);

// What the director knows when it checks an answer.
struct CheckContext {
  const studio::StudioDefinition& studio;
  const std::set<std::string>& ai;
  const std::string& current;
  const DirectorProfile& profile;
  std::span<const std::string> recent;  // newest history entries (repeat window), any order
  std::uint64_t elapsed_ms = 0;         // from the ask to now
  std::uint64_t deadline_ms = 0;
  float min_confidence = 0.0f;
};

// Checks an answer text. Success: the decision to put on air, or nothing for a valid hold.
Result<std::optional<PendingDecision>, Rejection> validate(std::string_view text,
                                                           const CheckContext& ctx);

}  // namespace decision
}  // namespace brindlecast_core::director
