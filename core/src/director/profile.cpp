/*
 * Turns JSON texts into director profiles, checks them and adapts them to the user's transition
 * preferences. A text goes through the strict reader and then the rule check, so a profile that
 * comes out of loading satisfies both; the built-in table takes the same path as any other text.
 * Applying preferences is a separate later step that works on a copy and does not run the rule
 * check again, so its edits have to keep the rules themselves. Apart from the log calls for texts
 * that fail, the code keeps no state between calls.
 */
#include "director/profile.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "log/log.h"

namespace brindlecast_core::director::profile {
namespace {

constexpr std::string_view kLogTarget = "brindlecast_core::director::profile";

// The built-in profiles, in table order: one JSON object each, with a line break before
// "prompt_hint" and after the object.
constexpr std::array<std::string_view, 3> kBuiltinTexts = {
    R"({"version":1,"id":"corporate","name":"Corporate","description":"Calm and steady: few cuts, mostly the balanced and display shots, no camera moves.",
"prompt_hint":"Prefer staying on the current shot. Switch only for a clear reason such as the speaker referring to the screen.","hold_bias":0.6,"repeat_penalty":0.15,"allowed_transitions":["cut","dissolve"],"track_per_min":0.0,"dwell_multiplier":1.5}
)",
    R"({"version":1,"id":"dynamic","name":"Dynamic","description":"Lively: switches readily and uses camera moves.",
"prompt_hint":"Keep the picture moving. Use close shots for emphasis and camera moves when the topic changes.","hold_bias":0.1,"repeat_penalty":0.05,"allowed_transitions":["cut","dissolve","track"],"track_per_min":2.0,"dwell_multiplier":0.7}
)",
    R"({"version":1,"id":"broadcast","name":"Broadcast","description":"News style: clean dissolves, occasional slow moves, avoids repeating a shot.",
"prompt_hint":"Vary shots like a news director. Avoid returning to the same shot twice in a row.","hold_bias":0.35,"repeat_penalty":0.25,"allowed_transitions":["dissolve","track"],"track_per_min":1.0,"dwell_multiplier":1.0}
)",
};

// Starts with a space because it is appended directly to the last sentence of a prompt hint.
constexpr std::string_view kTrackHintSuffix = " Prefer camera moves (track) over dissolves.";

// Both bounds are inclusive; NaN and the infinities fail, so a profile that passes validation
// holds only finite numbers.
bool in_range(float v, float lo, float hi) { return std::isfinite(v) && v >= lo && v <= hi; }

}  // namespace

bool DirectorProfile::allows(Transition t) const {
  return std::find(allowed_transitions.begin(), allowed_transitions.end(), t) !=
         allowed_transitions.end();
}

// The id is checked before the later rules because their messages quote it, which keeps the quoted
// part between 1 and 32 bytes.
brindlecast_core::Status DirectorProfile::validate() const {
  if (version != 1) return Err("unsupported version " + std::to_string(version));
  if (id.empty() || id.size() > kMaxIdBytes) return Err("bad id");
  if (!in_range(hold_bias, 0.0f, kHoldBiasMax) ||
      !in_range(repeat_penalty, 0.0f, kRepeatPenaltyMax) ||
      !in_range(track_per_min, 0.0f, kTrackPerMinMax) ||
      !in_range(dwell_multiplier, kDwellMultiplierMin, kDwellMultiplierMax)) {
    return Err("profile " + id + ": value out of range");
  }
  // A list that is empty or holds only track is refused. Broadcast, with dissolve and track,
  // passes through its dissolve.
  if (!allows(Transition::Cut) && !allows(Transition::Dissolve)) {
    return Err("profile " + id + ": needs cut or dissolve");
  }
  return ok();
}

// Meant for an unmodified profile: a second application starts from the already narrowed list, so
// Auto after Cut still leaves only cut, and Track applied twice appends its hint twice.
DirectorProfile DirectorProfile::with_prefs(const TransitionPrefs& prefs) const {
  DirectorProfile p = *this;
  p.dissolve_ms = prefs.dissolve_ms;
  p.track_ms = prefs.track_ms;
  switch (prefs.style) {
    case TransitionStyle::Auto:
      break;
    case TransitionStyle::Cut:
      p.allowed_transitions = {Transition::Cut};
      // The rate goes to zero with the list, so the profile does not ask for camera moves that it
      // no longer allows.
      p.track_per_min = 0.0f;
      break;
    case TransitionStyle::Dissolve:
      p.allowed_transitions = {Transition::Dissolve};
      p.track_per_min = 0.0f;
      break;
    case TransitionStyle::Track:
      // Dissolve stays beside track because validation refuses a profile with neither cut nor
      // dissolve.
      p.allowed_transitions = {Transition::Track, Transition::Dissolve};
      // Raises a low rate but never lowers one: corporate goes from 0 to 3 and dynamic from 2 to
      // 3, while a profile at 5 stays at 5. The floor of 3 lies under the permitted maximum of 6.
      p.track_per_min = std::max(p.track_per_min, 3.0f);
      p.prompt_hint += kTrackHintSuffix;
      break;
  }
  return p;
}

// Checks only keys and value types; ranges and the transition rule are left to `validate`, so call
// `load` to get both.
DirectorProfile json_read(json::Tag<DirectorProfile>, json::ObjectReader& r) {
  r.set_unknown(json::Unknown::Reject);  // profiles come from the program: always strict
  DirectorProfile p;
  p.version = r.req<std::uint32_t>("version");
  p.id = r.req<std::string>("id");
  p.name = r.req<std::string>("name");
  p.description = r.req<std::string>("description");
  p.prompt_hint = r.req<std::string>("prompt_hint");
  p.hold_bias = r.req<float>("hold_bias");
  p.repeat_penalty = r.req<float>("repeat_penalty");
  p.allowed_transitions = r.req<std::vector<Transition>>("allowed_transitions");
  p.track_per_min = r.req<float>("track_per_min");
  p.dwell_multiplier = r.req<float>("dwell_multiplier");
  // The built-in texts leave out both durations, which `with_prefs` later sets from the
  // preferences.
  p.dissolve_ms = r.opt<std::uint32_t>("dissolve_ms");
  p.track_ms = r.opt<std::uint32_t>("track_ms");
  return p;
}

void json_write(json::ObjectWriter& w, const DirectorProfile& p) {
  w.add("version", p.version)
      .add("id", p.id)
      .add("name", p.name)
      .add("description", p.description)
      .add("prompt_hint", p.prompt_hint)
      .add("hold_bias", p.hold_bias)
      .add("repeat_penalty", p.repeat_penalty)
      .add("allowed_transitions", p.allowed_transitions)
      .add("track_per_min", p.track_per_min)
      .add("dwell_multiplier", p.dwell_multiplier)
      .add("dissolve_ms", p.dissolve_ms)
      .add("track_ms", p.track_ms);
}

Result<DirectorProfile> load(std::string_view text) {
  auto read = json::try_read_text<DirectorProfile>(text, json::Unknown::Reject);
  if (!read) return Err("profile json: " + read.error());
  if (auto valid = read->validate(); !valid) return Err(std::string(valid.error()));
  return std::move(*read);
}

std::span<const std::string_view> builtin_texts() { return kBuiltinTexts; }

// Parses the table again on each call, so the caller owns the result and may change it freely.
std::vector<DirectorProfile> builtin() { return load_each(kBuiltinTexts); }

// One bad text does not stop the others, so the result can be shorter than the input and positions
// need not match; find a profile by its id rather than by index.
std::vector<DirectorProfile> load_each(std::span<const std::string_view> texts) {
  std::vector<DirectorProfile> out;
  for (std::string_view text : texts) {
    auto p = load(text);
    if (p) {
      out.push_back(std::move(*p));
    } else {
      log::error(kLogTarget, p.error());
    }
  }
  return out;
}

}  // namespace brindlecast_core::director::profile
