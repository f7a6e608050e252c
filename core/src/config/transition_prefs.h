// The user's transition preferences, as the state file keeps them and the director applies them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "json/json.h"

namespace brindlecast_core::config {

enum class TransitionStyle : std::uint8_t { Auto, Cut, Dissolve, Track };

constexpr std::array<json::EnumName<TransitionStyle>, 4> json_enum(json::Tag<TransitionStyle>) {
  return {{{TransitionStyle::Auto, "auto"},
           {TransitionStyle::Cut, "cut"},
           {TransitionStyle::Dissolve, "dissolve"},
           {TransitionStyle::Track, "track"}}};
}

// The user's transition preferences: a style and optional durations put into shots.
struct TransitionPrefs {
  TransitionStyle style = TransitionStyle::Auto;
  std::optional<std::uint32_t> dissolve_ms;
  std::optional<std::uint32_t> track_ms;

  bool operator==(const TransitionPrefs&) const = default;
};

// `style` required, durations absent or null; unknown keys are skipped whatever the policy of
// the enclosing read. Written with `style`, `dissolve_ms`, `track_ms`, absent durations as null.
TransitionPrefs json_read(json::Tag<TransitionPrefs>, json::ObjectReader& r);
void json_write(json::ObjectWriter& w, const TransitionPrefs& prefs);

}  // namespace brindlecast_core::config
