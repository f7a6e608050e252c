// Studio definitions: the built-in description of each virtual studio (presenter anchor,
// display wall, studio cameras with their poses, director pacing), read strictly from JSON,
// validated completely and shared read-only for the life of the process.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "util/result.h"

namespace brindlecast_core::studio {

// Metres, single precision; y points up, the floor is the x-z plane.
using Vec2 = std::array<float, 2>;
using Vec3 = std::array<float, 3>;

struct PresenterAnchor {
  Vec3 position{};  // where the presenter stands
  Vec2 facing{};    // floor direction (x, z) the presenter faces; any length
  float height = 0.0f;
};

struct DisplaySurface {
  Vec3 position{};  // centre of the wall
  Vec2 size{};      // width, height
  float yaw_deg = 0.0f;
};

struct CameraPose {
  Vec3 position{};
  Vec3 target{};
  float fov = 0.0f;  // vertical field of view, degrees
};

struct StudioCamera {
  std::string id;
  std::string name;
  std::string description;  // one line, handed to the language model
  std::vector<std::string> tags;
  CameraPose pose;
  bool ai_enabled = true;
};

struct StudioDefinition {
  std::uint32_t version = 0;
  std::string id;
  std::string name;
  std::optional<std::string> asset;  // 3D model path relative to the pages' studios folder
  PresenterAnchor presenter_anchor;
  DisplaySurface display_surface;
  float safe_frame = 0.0f;
  std::array<float, 2> dwell_range_s{};  // minimum, maximum dwell on one shot, seconds
  std::vector<std::string> tags;
  std::vector<float> aspect_ratios;
  std::vector<StudioCamera> cameras;  // studio order

  // Every rule violation, in rule order; empty when the definition is valid.
  std::vector<std::string> validate() const;

  // The first camera whose id equals `id` byte for byte.
  const StudioCamera* camera(std::string_view id) const;
};

// Reads one studio definition (exactly one JSON object), then validates it:
// "studio json: {reader error}" or "studio \"{id}\" rejected: {problems joined by "; "}".
Result<StudioDefinition> load(std::string_view text);

// One entry of the built-in table: the folder the studio is filed under and its JSON text.
struct BuiltinStudio {
  std::string_view folder;
  std::string_view text;
};

// The program's table of built-in studios, in order.
std::span<const BuiltinStudio> builtin_table();

// Loads every entry of `table` in order; an entry that fails to load or whose id differs
// from its folder is logged at error level (target "brindlecast_core::studio") and skipped.
std::vector<StudioDefinition> load_builtins(std::span<const BuiltinStudio> table);

// The valid built-in studios, in table order (load_builtins over builtin_table()).
std::vector<StudioDefinition> builtin();

// JSON form: strict reading (unknown keys rejected at every level when read with
// json::Unknown::Reject, as `load` does); writing produces every key in declaration order.
PresenterAnchor json_read(json::Tag<PresenterAnchor>, json::ObjectReader& r);
DisplaySurface json_read(json::Tag<DisplaySurface>, json::ObjectReader& r);
CameraPose json_read(json::Tag<CameraPose>, json::ObjectReader& r);
StudioCamera json_read(json::Tag<StudioCamera>, json::ObjectReader& r);
StudioDefinition json_read(json::Tag<StudioDefinition>, json::ObjectReader& r);
void json_write(json::ObjectWriter& w, const PresenterAnchor& a);
void json_write(json::ObjectWriter& w, const DisplaySurface& d);
void json_write(json::ObjectWriter& w, const CameraPose& p);
void json_write(json::ObjectWriter& w, const StudioCamera& c);
void json_write(json::ObjectWriter& w, const StudioDefinition& s);

}  // namespace brindlecast_core::studio
