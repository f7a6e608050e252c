/*
 * Converts the camera records to and from JSON through json_read and json_write overloads that are
 * picked by record type, so a nested record such as a Layer in a Composition goes through its own
 * pair. Readers pull keys by name from an ObjectReader, and writers append them to an ObjectWriter
 * in a fixed order. Values are not range-checked here beyond what their types impose.
 */
#include "config/camera.h"

namespace brindlecast_core::config {
namespace {

// The five camera keys, shared by the config record and the saved camera that holds them at
// its own top level.
VirtualCameraConfig read_config_members(json::ObjectReader& r) {
  // Sets no unknown-key policy, because CameraSpec holds further keys in the same object; each
  // caller sets it on the reader first.
  VirtualCameraConfig c;
  c.id = r.req<std::string>("id");
  c.name = r.req<std::string>("name");
  c.width = r.req<std::uint32_t>("width");
  c.height = r.req<std::uint32_t>("height");
  c.fps = r.req<std::uint32_t>("fps");
  return c;
}

void write_config_members(json::ObjectWriter& w, const VirtualCameraConfig& c) {
  w.add("id", c.id)
      .add("name", c.name)
      .add("width", c.width)
      .add("height", c.height)
      .add("fps", c.fps);
}

}  // namespace

VirtualCameraConfig json_read(json::Tag<VirtualCameraConfig>, json::ObjectReader& r) {
  r.set_unknown(json::Unknown::Skip);
  return read_config_members(r);
}

void json_write(json::ObjectWriter& w, const VirtualCameraConfig& c) { write_config_members(w, c); }

Rect json_read(json::Tag<Rect>, json::ObjectReader& r) {
  r.set_unknown(json::Unknown::Skip);
  Rect rect;
  rect.x = r.req<float>("x");
  rect.y = r.req<float>("y");
  rect.w = r.req<float>("w");
  rect.h = r.req<float>("h");
  return rect;
}

void json_write(json::ObjectWriter& w, const Rect& rect) {
  w.add("x", rect.x).add("y", rect.y).add("w", rect.w).add("h", rect.h);
}

Layer json_read(json::Tag<Layer>, json::ObjectReader& r) {
  r.set_unknown(json::Unknown::Skip);
  // A default-built Layer supplies the fallbacks, so changing a member initializer also changes
  // what stored layers without that key read as. A layer with only the three required keys gets
  // crop {0, 0, 1, 1}, contain, visible and opacity 1.
  const Layer d;
  Layer l;
  l.id = r.req<std::string>("id");
  l.source_id = r.req<std::string>("source_id");
  l.rect = r.req<Rect>("rect");
  l.crop = r.def<Rect>("crop", d.crop);
  l.fit = r.def<Fit>("fit", d.fit);
  l.visible = r.def<bool>("visible", d.visible);
  l.opacity = r.def<float>("opacity", d.opacity);
  return l;
}

void json_write(json::ObjectWriter& w, const Layer& layer) {
  w.add("id", layer.id)
      .add("source_id", layer.source_id)
      .add("rect", layer.rect)
      .add("crop", layer.crop)
      .add("fit", layer.fit)
      .add("visible", layer.visible)
      .add("opacity", layer.opacity);
}

Composition json_read(json::Tag<Composition>, json::ObjectReader& r) {
  r.set_unknown(json::Unknown::Skip);
  Composition c;
  // Kept red first, unlike the B, G, R order of the compositor's LayerJob background.
  c.background = r.req<std::array<std::uint8_t, 3>>("background");
  c.layers = r.req<std::vector<Layer>>("layers");
  return c;
}

void json_write(json::ObjectWriter& w, const Composition& c) {
  w.add("background", c.background).add("layers", c.layers);
}

CameraSpec json_read(json::Tag<CameraSpec>, json::ObjectReader& r) {
  r.set_unknown(json::Unknown::Skip);
  CameraSpec s;
  // Reads from the same object, not a nested one: a "config" key would be skipped as unknown and
  // the missing "id" reported.
  s.config = read_config_members(r);
  s.composition = r.req<Composition>("composition");
  s.running = r.def<bool>("running", false);
  return s;
}

void json_write(json::ObjectWriter& w, const CameraSpec& spec) {
  // Flattened to mirror the reader; adding the config as a nested record would make the output
  // unreadable to it.
  write_config_members(w, spec.config);
  w.add("composition", spec.composition).add("running", spec.running);
}

}  // namespace brindlecast_core::config
