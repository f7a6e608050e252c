/*
 * Reads studio definitions from JSON, checks them and writes them back. load() first parses
 * strictly through the json_read overloads, which call each other for nested objects, and then
 * runs validate(); a failure in either gives an error text and no definition. load_builtins()
 * applies load() to a table and keeps the entries that pass. The json_write overloads mirror the
 * readers key by key and check nothing themselves.
 */
#include "studio/definition.h"

#include <cmath>

#include "log/log.h"

namespace brindlecast_core::studio {
namespace {

constexpr std::string_view kTarget = "brindlecast_core::studio";
constexpr std::size_t kMinCameras = 4;
// Limits the absolute value of each coordinate, so positions lie between -50 and 50 on every axis.
constexpr float kMaxCoordinate = 50.0f;
constexpr float kMinDistance = 0.5f;
// Cosines are compared directly, without an acos; the cosine shrinks as the angle grows, so a
// larger value means closer to the facing.
constexpr float kCos80 = 0.17364818f;  // cameras must stand within 80° of the facing

// 1 to 48 bytes of a-z, 0-9 and underscore.
bool valid_id(std::string_view id) {
  if (id.empty() || id.size() > 48) return false;
  for (char c : id) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

bool in_range(float v, float limit) { return std::isfinite(v) && std::fabs(v) <= limit; }

template <std::size_t N>
bool all_in_range(const std::array<float, N>& v, float limit) {
  for (float c : v) {
    if (!in_range(c, limit)) return false;
  }
  return true;
}

bool all_finite(std::span<const float> v) {
  for (float c : v) {
    if (!std::isfinite(c)) return false;
  }
  return true;
}

bool anchor_ok(const PresenterAnchor& a) {
  if (!all_in_range(a.position, kMaxCoordinate) || !all_finite(a.facing)) return false;
  // The facing need not have unit length, but a vector near zero has no direction and
  // faces_presenter() divides by this length.
  const float length = std::hypot(a.facing[0], a.facing[1]);
  return length >= 0.001f && a.height >= 0.3f && a.height <= 3.0f;
}

bool display_ok(const DisplaySurface& d) {
  if (!all_in_range(d.position, kMaxCoordinate)) return false;
  for (float s : d.size) {
    // The lower limit is exclusive and the upper one inclusive: 0.1 fails, 20 passes.
    if (!(std::isfinite(s) && s > 0.1f && s <= 20.0f)) return false;
  }
  return std::isfinite(d.yaw_deg);
}

// On the floor plane: at least half a metre from the presenter and within 80° of the
// presenter's facing direction.
bool faces_presenter(const CameraPose& pose, const PresenterAnchor& a) {
  // Height is ignored; facing[1] belongs to the z axis. For a presenter at x 0.9, z -2.6 facing
  // (0, 1) and a camera at x 2.6, z 1.2: dx = 1.7, dz = 3.8, distance about 4.16, cosine about
  // 0.91, or 24°, which passes.
  const float dx = pose.position[0] - a.position[0];
  const float dz = pose.position[2] - a.position[2];
  const float distance = std::sqrt(dx * dx + dz * dz);
  const float facing = std::hypot(a.facing[0], a.facing[1]);
  // A camera exactly at the presenter's spot, or a zero facing, gives 0/0. The NaN fails the
  // comparison below, so the answer is false.
  const float cosine = (a.facing[0] * dx + a.facing[1] * dz) / (distance * facing);
  return distance >= kMinDistance && cosine >= kCos80;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace

// Collects every problem instead of stopping at the first, so an author can mend them in one go.
// An empty list means valid.
std::vector<std::string> StudioDefinition::validate() const {
  std::vector<std::string> problems;
  if (version != 1) problems.push_back("unsupported version " + std::to_string(version));
  if (!valid_id(id)) problems.push_back("bad studio id " + json::quote(id));
  if (!anchor_ok(presenter_anchor))
    problems.push_back("presenter_anchor: bad position/facing/height");
  if (!display_ok(display_surface)) problems.push_back("display_surface: bad position/size/yaw");
  // Written as a negated range so that NaN, for which each comparison is false, is reported as
  // well.
  if (!(safe_frame >= 0.0f && safe_frame <= 0.2f))
    problems.push_back("safe_frame must be within 0..0.2");
  const auto [dwell_min, dwell_max] = dwell_range_s;
  if (!(std::isfinite(dwell_min) && std::isfinite(dwell_max) && dwell_min >= 2.0f &&
        dwell_min <= dwell_max && dwell_max <= 60.0f)) {
    problems.push_back("dwell_range_s must satisfy 2 <= min <= max <= 60");
  }
  // An empty list fails. Both limits are exclusive; 16:9, about 1.78, passes.
  bool ratios_ok = !aspect_ratios.empty();
  for (float r : aspect_ratios) ratios_ok = ratios_ok && std::isfinite(r) && r > 0.2f && r < 5.0f;
  if (!ratios_ok) problems.push_back("aspect_ratios: need >= 1 sane ratio");
  if (cameras.size() < kMinCameras) {
    problems.push_back("need >= " + std::to_string(kMinCameras) + " cameras, have " +
                       std::to_string(cameras.size()));
  }

  // Views into the cameras' own id strings, valid because nothing changes the cameras here. Only
  // accepted ids are added, so three cameras named "a" give two problems.
  std::vector<std::string_view> seen;
  for (const StudioCamera& cam : cameras) {
    bool duplicate = false;
    for (std::string_view s : seen) duplicate = duplicate || s == cam.id;
    if (!valid_id(cam.id) || duplicate) {
      problems.push_back("camera id " + json::quote(cam.id) + " empty, malformed or duplicate");
    } else {
      seen.push_back(cam.id);
    }
    const CameraPose& pose = cam.pose;
    // The geometric tests run only on usable coordinates, so one bad number does not bring
    // follow-up messages about direction. The field of view is checked either way.
    if (!all_in_range(pose.position, kMaxCoordinate) ||
        !all_in_range(pose.target, kMaxCoordinate)) {
      problems.push_back("camera " + cam.id + ": non-finite or out-of-range transform");
    } else {
      if (pose.position == pose.target)
        problems.push_back("camera " + cam.id + ": position equals target");
      if (!faces_presenter(pose, presenter_anchor)) {
        problems.push_back(
            "camera " + cam.id +
            ": behind/beside the presenter (must be within 80° of facing, >= 0.5 m away)");
      }
    }
    if (!(pose.fov >= 15.0f && pose.fov <= 90.0f))
      problems.push_back("camera " + cam.id + ": fov outside 15..90");
  }

  bool any_ai = false;
  for (const StudioCamera& cam : cameras) any_ai = any_ai || cam.ai_enabled;
  // Silent without cameras, because the minimum count has already been reported.
  if (!cameras.empty() && !any_ai) problems.push_back("at least one camera must have ai_enabled");
  return problems;
}

// Returns the first match, or null when there is none. The pointer goes into the cameras vector
// and is valid only while that vector and its definition stay unchanged.
const StudioCamera* StudioDefinition::camera(std::string_view camera_id) const {
  for (const StudioCamera& cam : cameras) {
    if (cam.id == camera_id) return &cam;
  }
  return nullptr;
}

Result<StudioDefinition> load(std::string_view text) {
  auto read = json::try_read_text<StudioDefinition>(text, json::Unknown::Reject);
  if (!read) return Err("studio json: " + read.error());
  // Validation needs a complete object, so a parse error is reported alone, while rule violations
  // are joined into one message with "; ".
  const std::vector<std::string> problems = read->validate();
  if (!problems.empty())
    return Err("studio " + json::quote(read->id) + " rejected: " + join(problems, "; "));
  return std::move(read).value();
}

std::vector<StudioDefinition> load_builtins(std::span<const BuiltinStudio> table) {
  std::vector<StudioDefinition> out;
  for (const BuiltinStudio& entry : table) {
    auto loaded = load(entry.text);
    // A wrong id replaces the loaded value with an error, so both kinds of failure take the same
    // path below: logged, then skipped. The result can be shorter than the table, so its indexes
    // need not match the rows.
    if (loaded && loaded->id != entry.folder) {
      loaded = Err("studio " + json::quote(loaded->id) + ": id must equal folder name " +
                   json::quote(entry.folder));
    }
    if (!loaded) {
      BC_ERROR(kTarget, loaded.error());
      continue;
    }
    out.push_back(std::move(loaded).value());
  }
  return out;
}

// Parses the table anew on each call and gives the caller its own copies.
std::vector<StudioDefinition> builtin() { return load_builtins(builtin_table()); }

PresenterAnchor json_read(json::Tag<PresenterAnchor>, json::ObjectReader& r) {
  return {r.req<Vec3>("position"), r.req<Vec2>("facing"), r.req<float>("height")};
}

DisplaySurface json_read(json::Tag<DisplaySurface>, json::ObjectReader& r) {
  return {r.req<Vec3>("position"), r.req<Vec2>("size"), r.req<float>("yaw_deg")};
}

// Braced values are matched by position, not by key: swapping "position" and "target", both Vec3,
// would still compile and would exchange them.
CameraPose json_read(json::Tag<CameraPose>, json::ObjectReader& r) {
  return {r.req<Vec3>("position"), r.req<Vec3>("target"), r.req<float>("fov")};
}

// Only "tags" and "ai_enabled" may be left out; a camera without the latter counts as enabled.
StudioCamera json_read(json::Tag<StudioCamera>, json::ObjectReader& r) {
  return {r.req<std::string>("id"),          r.req<std::string>("name"),
          r.req<std::string>("description"), r.def("tags", std::vector<std::string>{}),
          r.req<CameraPose>("pose"),         r.def("ai_enabled", true)};
}

// The version is only read here; validate() refuses any value but 1. "asset" is optional, and the
// built-in studio gives it as null.
StudioDefinition json_read(json::Tag<StudioDefinition>, json::ObjectReader& r) {
  StudioDefinition s;
  s.version = r.req<std::uint32_t>("version");
  s.id = r.req<std::string>("id");
  s.name = r.req<std::string>("name");
  s.asset = r.opt<std::string>("asset");
  s.presenter_anchor = r.req<PresenterAnchor>("presenter_anchor");
  s.display_surface = r.req<DisplaySurface>("display_surface");
  s.safe_frame = r.req<float>("safe_frame");
  s.dwell_range_s = r.req<std::array<float, 2>>("dwell_range_s");
  s.tags = r.def("tags", std::vector<std::string>{});
  s.aspect_ratios = r.req<std::vector<float>>("aspect_ratios");
  s.cameras = r.req<std::vector<StudioCamera>>("cameras");
  return s;
}

// Keys must match those in json_read: load() rejects unknown keys and requires most of the known
// ones, so a name changed on one side only makes written text unreadable.
void json_write(json::ObjectWriter& w, const PresenterAnchor& a) {
  w.add("position", a.position).add("facing", a.facing).add("height", a.height);
}

void json_write(json::ObjectWriter& w, const DisplaySurface& d) {
  w.add("position", d.position).add("size", d.size).add("yaw_deg", d.yaw_deg);
}

void json_write(json::ObjectWriter& w, const CameraPose& p) {
  w.add("position", p.position).add("target", p.target).add("fov", p.fov);
}

void json_write(json::ObjectWriter& w, const StudioCamera& c) {
  w.add("id", c.id).add("name", c.name).add("description", c.description).add("tags", c.tags);
  w.add("pose", c.pose).add("ai_enabled", c.ai_enabled);
}

// Nested objects and the camera list are written through the overloads above. An invalid
// definition is written like a valid one and is refused only when loaded again.
void json_write(json::ObjectWriter& w, const StudioDefinition& s) {
  w.add("version", s.version).add("id", s.id).add("name", s.name).add("asset", s.asset);
  w.add("presenter_anchor", s.presenter_anchor).add("display_surface", s.display_surface);
  w.add("safe_frame", s.safe_frame).add("dwell_range_s", s.dwell_range_s).add("tags", s.tags);
  w.add("aspect_ratios", s.aspect_ratios).add("cameras", s.cameras);
}

}  // namespace brindlecast_core::studio
