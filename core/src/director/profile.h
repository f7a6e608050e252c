// Director profiles (named director personalities) and the user's transition preferences.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/transition_prefs.h"
#include "director/decision.h"
#include "json/json.h"
#include "util/result.h"

namespace brindlecast_core::director::profile {

// Range limits of the profile values, inclusive, compared in single precision.
inline constexpr float kHoldBiasMax = 1.0f;
inline constexpr float kRepeatPenaltyMax = 0.3f;
inline constexpr float kTrackPerMinMax = 6.0f;
inline constexpr float kDwellMultiplierMin = 0.5f;
inline constexpr float kDwellMultiplierMax = 2.0f;
inline constexpr std::size_t kMaxIdBytes = 32;

// The user's transition preferences are a record of the state file (config/transition_prefs.h).
using config::TransitionPrefs;
using config::TransitionStyle;

struct DirectorProfile {
  std::uint32_t version = 1;
  std::string id;
  std::string name;
  std::string description;
  std::string prompt_hint;
  float hold_bias = 0.0f;
  float repeat_penalty = 0.0f;
  std::vector<Transition> allowed_transitions;
  float track_per_min = 0.0f;
  float dwell_multiplier = 1.0f;
  std::optional<std::uint32_t> dissolve_ms;
  std::optional<std::uint32_t> track_ms;

  // First broken rule (version, id, value ranges, cut-or-dissolve), or success.
  brindlecast_core::Status validate() const;

  // This profile with the preferences applied: durations replaced, then transitions reshaped
  // by the style. Call it on a copy of a built-in profile.
  DirectorProfile with_prefs(const TransitionPrefs& prefs) const;

  // Whether `allowed_transitions` lists `t`.
  bool allows(Transition t) const;

  bool operator==(const DirectorProfile&) const = default;
};

// Strict reader (every key but the two durations required) and writer (all twelve keys in
// declaration order, absent durations as null).
DirectorProfile json_read(json::Tag<DirectorProfile>, json::ObjectReader& r);
void json_write(json::ObjectWriter& w, const DirectorProfile& profile);

// Reads one profile text strictly and validates it. Errors: "profile json: {reader message}"
// or the message of `validate`.
Result<DirectorProfile> load(std::string_view text);

// The built-in profiles that load, in table order (corporate, dynamic, broadcast); a text that
// fails is logged at error level and left out.
std::vector<DirectorProfile> builtin();

// The built-in profile texts, in table order.
std::span<const std::string_view> builtin_texts();

// `load` of each text in order, keeping those that load; each failure is logged at error level
// (target "brindlecast_core::director::profile", the error text as message). `builtin` runs
// it over the built-in texts.
std::vector<DirectorProfile> load_each(std::span<const std::string_view> texts);

}  // namespace brindlecast_core::director::profile

namespace brindlecast_core::director {
using profile::DirectorProfile;
using profile::TransitionPrefs;
using profile::TransitionStyle;
}  // namespace brindlecast_core::director
