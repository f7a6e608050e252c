/*
 * Supplies the director tests with a studio, three profiles, AI camera sets and JSON answer texts.
 * The studio is loaded once from the built-in list and copied to callers, while profiles and
 * answers are built anew on each call, so a test can change what it gets without touching another.
 */
#include "director/fixtures.h"

#include <cstdio>
#include <stdexcept>

namespace brindlecast_core::director::testing {

studio::StudioDefinition ceo_office() {
  // The static is filled on the first call; a throw leaves it unset, so the next call loads again.
  static const studio::StudioDefinition office = [] {
    auto all = studio::builtin();
    if (all.empty() || all.front().id != "ceo_office") {
      throw std::runtime_error("the built-in studio ceo_office did not load");
    }
    return all.front();
  }();
  return office;
}

namespace {
DirectorProfile make(std::string id, float hold_bias, float repeat_penalty,
                     std::vector<Transition> allowed, float track_per_min, float dwell_multiplier) {
  DirectorProfile p;
  p.id = std::move(id);
  // Copies from p.id because the id argument has already been moved from.
  p.name = p.id;
  p.hold_bias = hold_bias;
  p.repeat_penalty = repeat_penalty;
  p.allowed_transitions = std::move(allowed);
  p.track_per_min = track_per_min;
  p.dwell_multiplier = dwell_multiplier;
  return p;
}
}  // namespace

DirectorProfile corporate() {
  return make("corporate", 0.6f, 0.15f, {Transition::Cut, Transition::Dissolve}, 0.0f, 1.5f);
}
DirectorProfile dynamic() {
  return make("dynamic", 0.1f, 0.05f, {Transition::Cut, Transition::Dissolve, Transition::Track},
              2.0f, 0.7f);
}
DirectorProfile broadcast() {
  return make("broadcast", 0.35f, 0.25f, {Transition::Dissolve, Transition::Track}, 1.0f, 1.0f);
}

machine::AiSet all_cameras(const studio::StudioDefinition& s) {
  machine::AiSet ai;
  for (const auto& c : s.cameras) ai.insert(c.id);
  return ai;
}

std::string switch_answer(const std::string& camera, const std::string& transition,
                          double confidence) {
  char buf[256];
  // %g keeps six significant digits, so 0.8 prints as 0.8; the names go in unescaped.
  std::snprintf(buf, sizeof buf,
                R"({"action":"switch","target_camera_id":"%s","transition":"%s","confidence":%g})",
                camera.c_str(), transition.c_str(), confidence);
  return buf;
}

std::string hold_answer(double confidence) {
  char buf[64];
  std::snprintf(buf, sizeof buf, R"({"action":"hold","confidence":%g})", confidence);
  return buf;
}

}  // namespace brindlecast_core::director::testing
