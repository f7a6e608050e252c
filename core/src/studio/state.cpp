/*
 * Checks, edits and repairs the user's studio choices and maps them to and from JSON. Reading
 * applies none of the range rules, so a state read from text can hold stale ids or bad values
 * until sanitize has run against the studio list. set_ai and sanitize both judge cameras through
 * ai_enabled, which lays the stored overrides over the flags in the definition. Both refuse
 * overrides that leave a studio without an enabled camera.
 */
#include "studio/state.h"

#include <cmath>

namespace brindlecast_core::studio {
namespace {

// Bounds are inclusive, and NaN and both infinities are refused.
bool within(float v, float lo, float hi) { return std::isfinite(v) && v >= lo && v <= hi; }

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The result points into the caller's list and is valid only as long as that list is; with
// duplicate ids the first wins.
const StudioDefinition* find_studio(std::span<const StudioDefinition> studios,
                                    std::string_view id) {
  for (const auto& s : studios) {
    if (s.id == id) return &s;
  }
  return nullptr;
}

// Removes every entry of `map` whose key names no studio of the list or that `keep` refuses.
template <class V, class Keep>
void prune(IdMap<V>& map, std::span<const StudioDefinition> studios, Keep keep) {
  // The loop header has no increment because erase already returns the next entry, and the erased
  // iterator may not be advanced.
  for (auto it = map.begin(); it != map.end();) {
    if (find_studio(studios, it->first) && keep(it->second)) {
      ++it;
    } else {
      it = map.erase(it);
    }
  }
}

}  // namespace

bool Placement::in_range() const {
  return within(x, -1.0f, 1.0f) && within(y, -1.0f, 1.0f) && within(z, -1.0f, 1.0f) &&
         within(scale, 0.5f, 2.0f);
}

Status Placement::validate() const {
  if (in_range()) return ok();
  return Err(std::string(kPlacementOutOfRange));
}

Status Look::validate() const {
  bool good = !lighting.empty() && lighting.size() <= 24 && led.size() == 7 && led[0] == '#';
  for (char c : lighting) good = good && ((c >= 'a' && c <= 'z') || c == '_');
  // The assignment overwrites `good`, so the loop condition must test it: otherwise a later valid
  // digit would hide an earlier failure.
  for (std::size_t i = 1; good && i < led.size(); ++i) good = is_hex(led[i]);
  if (good) return ok();
  return Err(std::string(kBadLook));
}

bool StudioState::ai_enabled(const StudioDefinition& studio, std::string_view camera) const {
  if (auto s = ai.find(studio.id); s != ai.end()) {
    if (auto c = s->second.find(camera); c != s->second.end()) return c->second;
  }
  const StudioCamera* cam = studio.camera(camera);
  return cam != nullptr && cam->ai_enabled;
}

Status StudioState::set_ai(const StudioDefinition& studio, std::string_view camera, bool enabled) {
  if (studio.camera(camera) == nullptr) return Err("unknown camera " + std::string(camera));
  if (!enabled) {
    bool other_enabled = false;
    for (const auto& cam : studio.cameras) {
      // The camera being disabled is left out of the count. With cameras a and b and b already
      // off, disabling a fails until b is enabled.
      if (cam.id != camera && ai_enabled(studio, cam.id)) {
        other_enabled = true;
        break;
      }
    }
    if (!other_enabled) return Err(std::string(kLastAiCamera));
  }
  // The studio's map is created only after both checks, so a refused call leaves no empty map
  // behind.
  auto inner = ai.find(studio.id);
  if (inner == ai.end()) inner = ai.emplace(studio.id, IdMap<bool>{}).first;
  inner->second.insert_or_assign(std::string(camera), enabled);
  return ok();
}

void StudioState::sanitize(std::span<const StudioDefinition> studios) {
  if (active && !find_studio(studios, *active)) active.reset();
  prune(placements, studios, [](const Placement& p) { return p.in_range(); });
  prune(looks, studios, [](const Look& l) { return l.validate().has_value(); });
  prune(display_fit, studios, [](DisplayFit) { return true; });
  // Only studio ids are checked here; the camera ids inside each map are handled in the loop
  // below.
  prune(ai, studios, [](const IdMap<bool>&) { return true; });

  for (const auto& studio : studios) {
    auto inner = ai.find(studio.id);
    if (inner == ai.end()) continue;
    // This can leave an empty map, which stays in place if the studio's own flags enable a camera.
    std::erase_if(inner->second, [&](const auto& entry) { return !studio.camera(entry.first); });
    bool any_enabled = false;
    for (const auto& cam : studio.cameras) any_enabled = any_enabled || ai_enabled(studio, cam.id);
    // If overrides switch off both of a studio's two cameras, dropping the map returns each to its
    // own flag. The loop walks the studios, not this map, so erasing here disturbs no iteration.
    if (!any_enabled) ai.erase(inner);
  }
}

Placement json_read(json::Tag<Placement>, json::ObjectReader& r) {
  r.set_unknown(json::Unknown::Skip);
  Placement p;
  p.x = r.req<float>("x");
  p.y = r.def<float>("y", 0.0f);
  p.z = r.req<float>("z");
  p.scale = r.req<float>("scale");
  return p;
}

void json_write(json::ObjectWriter& w, const Placement& p) {
  w.add("x", p.x).add("y", p.y).add("z", p.z).add("scale", p.scale);
}

Look json_read(json::Tag<Look>, json::ObjectReader& r) {
  r.set_unknown(json::Unknown::Skip);
  Look l;
  l.lighting = r.req<std::string>("lighting");
  l.led = r.req<std::string>("led");
  return l;
}

void json_write(json::ObjectWriter& w, const Look& l) {
  w.add("lighting", l.lighting).add("led", l.led);
}

StudioState json_read(json::Tag<StudioState>, json::ObjectReader& r) {
  r.set_unknown(json::Unknown::Skip);
  StudioState s;
  s.easing = r.def<Easing>("easing", Easing::Smooth);
  s.active = r.opt<std::string>("active");
  s.placements = r.def<IdMap<Placement>>("placements", {});
  s.looks = r.def<IdMap<Look>>("looks", {});
  s.display_fit = r.def<IdMap<DisplayFit>>("display_fit", {});
  s.ai = r.def<IdMap<IdMap<bool>>>("ai", {});
  return s;
}

void json_write(json::ObjectWriter& w, const StudioState& s) {
  w.add("easing", s.easing)
      .add("active", s.active)
      .add("placements", s.placements)
      .add("looks", s.looks)
      .add("display_fit", s.display_fit)
      .add("ai", s.ai);
}

Result<StudioState> state_from_json(std::string_view text) {
  return json::try_read_text<StudioState>(text, json::Unknown::Skip);
}

}  // namespace brindlecast_core::studio
