#pragma once
// The records that describe a virtual camera: its identity and output format, its layered
// composition, and everything that is saved of it.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "json/json.h"

namespace brindlecast_core::config {

// Identity and output format of one virtual camera.
struct VirtualCameraConfig {
  std::string id;    // the engine and the backend address the camera by it
  std::string name;  // human-readable name of the camera device
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;

  bool operator==(const VirtualCameraConfig&) const = default;
};

// A rectangle in fractions of the area it lies in; the whole area is {0, 0, 1, 1}. No range is
// imposed here.
struct Rect {
  float x = 0.0f;
  float y = 0.0f;
  float w = 1.0f;
  float h = 1.0f;

  bool operator==(const Rect&) const = default;
};

// How the cropped source fills its rectangle.
enum class Fit : std::uint8_t { Contain = 0, Cover = 1, Stretch = 2 };

constexpr std::array<json::EnumName<Fit>, 3> json_enum(json::Tag<Fit>) {
  return {{{Fit::Contain, "contain"}, {Fit::Cover, "cover"}, {Fit::Stretch, "stretch"}}};
}

// One source placed on the output canvas.
struct Layer {
  std::string id;         // name of the layer within its composition
  std::string source_id;  // the source whose latest frame it shows
  Rect rect;              // where it is drawn, in fractions of the canvas
  Rect crop;              // the part of the source frame used, in fractions of the frame
  Fit fit = Fit::Contain;
  bool visible = true;
  float opacity = 1.0f;  // blend weight over what lies below; 1 is opaque

  bool operator==(const Layer&) const = default;
};

// What one camera shows: a background colour (red, green, blue) and layers in drawing order.
struct Composition {
  std::array<std::uint8_t, 3> background{0, 0, 0};
  std::vector<Layer> layers;

  bool operator==(const Composition&) const = default;
};

// One saved virtual camera.
struct CameraSpec {
  VirtualCameraConfig config;
  Composition composition;
  bool running = false;  // its output was started when it was saved

  bool operator==(const CameraSpec&) const = default;
};

// JSON forms. Unknown keys are skipped; a repeated key, null for any field, a missing required
// key, an integer out of range or with a fraction, an unknown fit are errors.
//   VirtualCameraConfig: "id", "name", "width", "height", "fps", all required.
//   CameraSpec: the five camera keys at the top level, then "composition" (required) and
//     "running" (false when absent).
//   Composition: "background" (exactly three integers 0..255), "layers" (required, may be []).
//   Layer: "id", "source_id", "rect" required; "crop" whole source, "fit" contain, "visible"
//     true, "opacity" 1.0 when absent.
//   Rect: "x", "y", "w", "h", all required.
VirtualCameraConfig json_read(json::Tag<VirtualCameraConfig>, json::ObjectReader& r);
void json_write(json::ObjectWriter& w, const VirtualCameraConfig& c);
Rect json_read(json::Tag<Rect>, json::ObjectReader& r);
void json_write(json::ObjectWriter& w, const Rect& rect);
Layer json_read(json::Tag<Layer>, json::ObjectReader& r);
void json_write(json::ObjectWriter& w, const Layer& layer);
Composition json_read(json::Tag<Composition>, json::ObjectReader& r);
void json_write(json::ObjectWriter& w, const Composition& c);
CameraSpec json_read(json::Tag<CameraSpec>, json::ObjectReader& r);
void json_write(json::ObjectWriter& w, const CameraSpec& spec);

}  // namespace brindlecast_core::config
