#pragma once
// KeyingSettings: the parameters of presenter keying, their defaults, limits and validation.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "error/camera_error.h"
#include "json/json.h"
#include "util/result.h"

namespace brindlecast_core::keying {

// What is shown while segmentation fails.
enum class Fallback : std::uint8_t { Original = 0, Hide = 1 };
// Segmentation quality requested from the segmenter.
enum class SegQuality : std::uint8_t { Fast = 0, Balanced = 1 };

// JSON spellings, exact and lower case.
constexpr std::array<json::EnumName<Fallback>, 2> json_enum(json::Tag<Fallback>) {
  return {{{Fallback::Original, "original"}, {Fallback::Hide, "hide"}}};
}
constexpr std::array<json::EnumName<SegQuality>, 2> json_enum(json::Tag<SegQuality>) {
  return {{{SegQuality::Fast, "fast"}, {SegQuality::Balanced, "balanced"}}};
}

// Display names: "Original", "Hide", "Fast", "Balanced".
std::string_view display_name(Fallback v) noexcept;
std::string_view display_name(SegQuality v) noexcept;

// Inclusive limits. Every float must also be finite.
inline constexpr float kUnitMin = 0.0f;  // edge_softness, mask_stabilization, x, y
inline constexpr float kUnitMax = 1.0f;
inline constexpr float kScaleMin = 0.1f;  // the 32-bit float nearest to 0.1
inline constexpr float kScaleMax = 3.0f;
inline constexpr std::uint32_t kSegEveryMin = 1;
inline constexpr std::uint32_t kSegEveryMax = 4;

// Range rules of single fields (also used to repair a loaded record field by field).
bool unit_in_range(float v) noexcept;
bool scale_in_range(float v) noexcept;
bool seg_every_in_range(std::uint32_t v) noexcept;

struct KeyingSettings {
  bool auto_keying = true;
  float edge_softness = 0.3f;
  float mask_stabilization = 0.5f;
  float x = 0.5f;
  float y = 0.5f;
  float scale = 1.0f;
  Fallback fallback = Fallback::Original;
  SegQuality seg_quality = SegQuality::Fast;
  std::uint32_t seg_every = 1;

  // Success, or Invalid "keying settings out of range: {printed record}" for the first broken
  // rule (edge_softness, mask_stabilization, x, y, scale, seg_every). Clamps nothing.
  error::CameraResult<> validate() const;
  // The default record, except seg_quality and seg_every, which keep this record's values.
  KeyingSettings reset() const;
  // One-line rendering of the whole record: KeyingSettings { auto_keying: true, ... }.
  std::string printed() const;

  friend bool operator==(const KeyingSettings&, const KeyingSettings&) = default;
};

// JSON form: the nine members in declaration order. Reading: every member optional (a missing
// one takes its default), unknown members skipped, null and a repeated member are errors,
// floats accept any number (beyond single precision: infinite), seg_every an unsigned 32-bit
// integer, enumerations their exact spellings. No range is checked here (see validate).
KeyingSettings json_read(json::Tag<KeyingSettings>, json::ObjectReader& r);
void json_write(json::ObjectWriter& w, const KeyingSettings& k);

// The record from a parsed value (the `settings` argument of keying_set), or the reader's error.
Result<KeyingSettings> keying_from_value(const json::Value& value);

}  // namespace brindlecast_core::keying
