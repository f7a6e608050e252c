/*
 * Checks, prints and resets the keying record and converts it to and from JSON. Reading fills the
 * fields without testing ranges, so a caller that relies on the limits has to run validate on the
 * result. validate applies the three range predicates and puts the printed record into its error.
 */
#include "keying/keying_settings.h"

#include <cmath>

namespace brindlecast_core::keying {

std::string_view display_name(Fallback v) noexcept {
  return v == Fallback::Hide ? "Hide" : "Original";
}
std::string_view display_name(SegQuality v) noexcept {
  return v == SegQuality::Balanced ? "Balanced" : "Fast";
}

bool unit_in_range(float v) noexcept { return std::isfinite(v) && v >= kUnitMin && v <= kUnitMax; }
// The lower limit is itself a float, so a scale of 0.1 rounded to single precision equals it and
// passes.
bool scale_in_range(float v) noexcept {
  return std::isfinite(v) && v >= kScaleMin && v <= kScaleMax;
}
bool seg_every_in_range(std::uint32_t v) noexcept { return v >= kSegEveryMin && v <= kSegEveryMax; }

namespace {

// Shortest text that reads back as the same 32-bit float, with at least one fractional digit;
// non-finite values as NaN, inf and -inf.
void append_float(std::string& out, float v) {
  if (std::isnan(v)) {
    // format_f32 would spell this nan; its inf, -inf and finite forms are used as they are.
    out += "NaN";
  } else {
    out += json::format_f32(v);
  }
}

}  // namespace

std::string KeyingSettings::printed() const {
  std::string out = "KeyingSettings { auto_keying: ";
  out += auto_keying ? "true" : "false";
  out += ", edge_softness: ";
  append_float(out, edge_softness);
  out += ", mask_stabilization: ";
  append_float(out, mask_stabilization);
  out += ", x: ";
  append_float(out, x);
  out += ", y: ";
  append_float(out, y);
  out += ", scale: ";
  append_float(out, scale);
  out += ", fallback: ";
  out += display_name(fallback);
  out += ", seg_quality: ";
  out += display_name(seg_quality);
  out += ", seg_every: ";
  out += std::to_string(seg_every);
  out += " }";
  return out;
}

error::CameraResult<> KeyingSettings::validate() const {
  // Evaluation stops at the first failing field, but the message shows the whole record without
  // naming that field.
  const bool ok = unit_in_range(edge_softness) && unit_in_range(mask_stabilization) &&
                  unit_in_range(x) && unit_in_range(y) && scale_in_range(scale) &&
                  seg_every_in_range(seg_every);
  if (ok) return {};
  return error::CameraError::invalid("keying settings out of range: " + printed());
}

// Starts from the member defaults and copies two fields unchecked: x 0.9 with seg_every 3 becomes
// x 0.5 with seg_every 3, while a seg_every of 9 is kept and still fails validate.
KeyingSettings KeyingSettings::reset() const {
  KeyingSettings out;
  out.seg_quality = seg_quality;
  out.seg_every = seg_every;
  return out;
}

KeyingSettings json_read(json::Tag<KeyingSettings>, json::ObjectReader& r) {
  r.set_unknown(json::Unknown::Skip);
  // Missing members take their values from this record, so the defaults are stated only in the
  // struct.
  const KeyingSettings d;
  KeyingSettings k;
  k.auto_keying = r.def<bool>("auto_keying", d.auto_keying);
  k.edge_softness = r.def<float>("edge_softness", d.edge_softness);
  k.mask_stabilization = r.def<float>("mask_stabilization", d.mask_stabilization);
  k.x = r.def<float>("x", d.x);
  k.y = r.def<float>("y", d.y);
  k.scale = r.def<float>("scale", d.scale);
  k.fallback = r.def<Fallback>("fallback", d.fallback);
  k.seg_quality = r.def<SegQuality>("seg_quality", d.seg_quality);
  k.seg_every = r.def<std::uint32_t>("seg_every", d.seg_every);
  return k;
}

// The names must match those in json_read, or a written field would be skipped as unknown and read
// back as its default.
void json_write(json::ObjectWriter& w, const KeyingSettings& k) {
  w.add("auto_keying", k.auto_keying)
      .add("edge_softness", k.edge_softness)
      .add("mask_stabilization", k.mask_stabilization)
      .add("x", k.x)
      .add("y", k.y)
      .add("scale", k.scale)
      .add("fallback", k.fallback)
      .add("seg_quality", k.seg_quality)
      .add("seg_every", k.seg_every);
}

Result<KeyingSettings> keying_from_value(const json::Value& value) {
  return json::try_read<KeyingSettings>(value, json::Unknown::Skip);
}

}  // namespace brindlecast_core::keying
