/*
 * Holds the rules that keep the two roles in step with the source list, and the JSON forms of the
 * state file's root record and its small parts. read_state and write_state are the text entry
 * points, and the root's json_read hands each section to that section's own reader. Reading
 * restores roles as stored, without calling prune, so until a caller does so a role may name a
 * source that is not in the list.
 */
#include "config/persisted_state.h"

#include <algorithm>

#include "config/json_io.h"

namespace brindlecast_core::config {

std::string_view display_name(Role role) { return role == Role::Display ? "Display" : "Presenter"; }

void Roles::assign_free(const SourceSpec& source) {
  // Lists each kind without a default, so a new kind has to be given its role, or none, here. The
  // first suitable source wins: with webcams "a" then "b" offered, presenter stays "a".
  switch (source.kind.type()) {
    case SourceKind::Type::Webcam:
      if (!presenter) presenter = source.id;
      return;
    case SourceKind::Type::Display:
    case SourceKind::Type::Window:
    case SourceKind::Type::File:
      if (!display) display = source.id;
      return;
    case SourceKind::Type::TestPattern:
    case SourceKind::Type::Renderer:
      return;
  }
}

// With presenter "a" and webcams "b", "c" in the list, "a" is cleared and "b" takes over. A role
// that was already empty is filled the same way.
void Roles::prune(std::span<const SourceSpec> sources) {
  if (sources.empty()) {
    presenter.reset();
    display.reset();
    return;
  }
  auto present = [&](const std::string& id) {
    return std::any_of(sources.begin(), sources.end(),
                       [&](const SourceSpec& s) { return s.id == id; });
  };
  // Stale ids must go before the offers below, since assign_free leaves an occupied role alone.
  // Only the id is compared, so a role keeps a listed source whatever its kind.
  if (presenter && !present(*presenter)) presenter.reset();
  if (display && !present(*display)) display.reset();
  for (const SourceSpec& s : sources) assign_free(s);
}

Roles json_read(json::Tag<Roles>, json::ObjectReader& r) {
  r.set_unknown(json::Unknown::Skip);
  Roles roles;
  roles.presenter = r.opt<std::string>("presenter");
  roles.display = r.opt<std::string>("display");
  return roles;
}

void json_write(json::ObjectWriter& w, const Roles& roles) {
  w.add("presenter", roles.presenter).add("display", roles.display);
}

DirectorPrefs json_read(json::Tag<DirectorPrefs>, json::ObjectReader& r) {
  r.set_unknown(json::Unknown::Skip);
  DirectorPrefs p;
  // Required once a "director" object exists, although the root record accepts leaving the whole
  // object out.
  p.enabled = r.req<bool>("enabled");
  p.profile = r.opt<std::string>("profile");
  p.transitions = r.def<TransitionPrefs>("transitions", {});
  return p;
}

void json_write(json::ObjectWriter& w, const DirectorPrefs& prefs) {
  w.add("enabled", prefs.enabled)
      .add("profile", prefs.profile)
      .add("transitions", prefs.transitions);
}

PerfPrefs json_read(json::Tag<PerfPrefs>, json::ObjectReader& r) {
  r.set_unknown(json::Unknown::Skip);
  PerfPrefs p;
  p.antialias = r.req<bool>("antialias");
  p.shadows = r.req<bool>("shadows");
  p.displayHz = r.req<std::uint32_t>("displayHz");
  p.displayMaxW = r.req<std::uint32_t>("displayMaxW");
  p.leanAi = r.req<bool>("leanAi");
  return p;
}

void json_write(json::ObjectWriter& w, const PerfPrefs& prefs) {
  w.add("antialias", prefs.antialias)
      .add("shadows", prefs.shadows)
      .add("displayHz", prefs.displayHz)
      .add("displayMaxW", prefs.displayMaxW)
      .add("leanAi", prefs.leanAi);
}

PersistedState json_read(json::Tag<PersistedState>, json::ObjectReader& r) {
  r.set_unknown(json::Unknown::Skip);
  PersistedState s;
  // The fallback is 1, not the member's default of kSchemaVersion (4), so that a file without a
  // number isn't taken for the current format.
  s.schema_version = r.def<std::uint32_t>("schema_version", 1);
  s.sources = r.req<std::vector<SourceSpec>>("sources");
  s.cameras = r.req<std::vector<CameraSpec>>("cameras");
  s.roles = r.def<Roles>("roles", {});
  s.keying = r.def<keying::KeyingSettings>("keying", {});
  s.studio = r.def<studio::StudioState>("studio", {});
  s.director = r.def<DirectorPrefs>("director", {});
  // Absent or null gives none, but an object that is present must carry all five preference keys.
  s.perf = r.opt<PerfPrefs>("perf");
  return s;
}

void json_write(json::ObjectWriter& w, const PersistedState& state) {
  // Writes the number the record holds: a state read as version 1 is written as 1 unless the
  // caller raises it.
  w.add("schema_version", state.schema_version)
      .add("sources", state.sources)
      .add("cameras", state.cameras)
      .add("roles", state.roles)
      .add("keying", state.keying)
      .add("studio", state.studio)
      .add("director", state.director)
      .add("perf", state.perf);
}

Result<PersistedState> read_state(std::string_view text) { return from_text<PersistedState>(text); }

std::string write_state(const PersistedState& state) { return json::to_pretty(state); }

}  // namespace brindlecast_core::config
