/*
 * Turns a language model's answer text into a switch, a valid hold or a rejection, and converts
 * shots to and from JSON. validate parses the text strictly, then tests it against the studio, the
 * enabled cameras and the profile, and last weighs its confidence. The first failing test decides
 * the result, so the order of the tests determines whether an answer counts as Invalid or merely
 * Held.
 */
#include "director/decision.h"

#include "util/utf8.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "director/profile.h"

namespace brindlecast_core::director {
namespace {

// The enumerator's numeric value is the index into these tables, so entries must keep the order of
// the enums. A value past the end makes at() throw std::out_of_range.
constexpr std::array<std::string_view, 3> kTransitionNames = {"Cut", "Dissolve", "Track"};
constexpr std::array<std::string_view, 2> kActionNames = {"Hold", "Switch"};
constexpr std::array<std::string_view, 7> kStateNames = {
    "Disabled",      "Idle",           "Holding", "TransitionPending",
    "Transitioning", "ManualOverride", "Degraded"};

template <class E>
std::size_t idx(E e) {
  return static_cast<std::size_t>(e);
}

}  // namespace

std::string_view display_name(Transition t) { return kTransitionNames.at(idx(t)); }
std::string_view display_name(Action a) { return kActionNames.at(idx(a)); }
std::string_view display_name(DirectorState s) { return kStateNames.at(idx(s)); }

DirectorDecision json_read(json::Tag<DirectorDecision>, json::ObjectReader& r) {
  r.set_unknown(json::Unknown::Reject);  // a language model's answer is always read strictly
  DirectorDecision d;
  d.version = r.opt<std::uint32_t>("version").value_or(1);
  d.action = r.req<Action>("action");
  d.target_camera_id = r.opt<std::string>("target_camera_id");
  d.transition = r.opt<Transition>("transition");
  d.intent = r.opt<Intent>("intent");
  d.confidence = r.req<float>("confidence");
  d.reason = r.def<std::string>("reason", "");
  return d;
}

Shot json_read(json::Tag<Shot>, json::ObjectReader& r) {
  r.set_unknown(json::Unknown::Skip);
  Shot shot;
  shot.kind = r.req<Transition>("kind");
  shot.camera = r.req<std::string>("camera");
  if (shot.kind != Transition::Cut) shot.ms = r.opt<std::uint32_t>("ms");
  return shot;
}

void json_write(json::ObjectWriter& w, const Shot& shot) {
  w.add("kind", shot.kind).add("camera", shot.camera);
  if (shot.kind != Transition::Cut && shot.ms) w.add("ms", *shot.ms);
}

namespace decision {

Result<DirectorDecision> read(std::string_view text) {
  return json::try_read_text<DirectorDecision>(text, json::Unknown::Reject);
}

Result<std::optional<PendingDecision>, Rejection> validate(std::string_view text,
                                                           const CheckContext& ctx) {
  using Kind = Rejection::Kind;
  auto invalid = [](std::string reason) { return Rejection{Kind::Invalid, std::move(reason)}; };

  // Measured on the raw text, so surrounding white space counts towards the limit and oversized
  // input is never parsed.
  if (text.size() > kMaxAnswerBytes) return invalid("payload too large");
  auto read_result = read(utf8::trim_white_space(text));
  if (!read_result) return invalid("bad json: " + read_result.error());
  const DirectorDecision& d = *read_result;

  if (d.version != 1) return invalid("unsupported version");
  // An answer exactly on the deadline passes. The test comes before the hold test, so a late hold
  // is invalid too.
  if (ctx.elapsed_ms > ctx.deadline_ms) {
    return invalid("missed deadline (" + std::to_string(ctx.elapsed_ms) + " ms)");
  }
  // NaN would slip through both range comparisons, hence the separate finiteness test.
  if (!std::isfinite(d.confidence) || d.confidence < 0.0f || d.confidence > 1.0f) {
    return invalid("confidence outside 0..1");
  }
  if (d.action == Action::Hold) return std::optional<PendingDecision>{};

  if (!d.target_camera_id) return invalid("switch without target_camera_id");
  const std::string& target = *d.target_camera_id;
  if (ctx.studio.camera(target) == nullptr) {
    return invalid("unknown camera " + json::quote(target));
  }
  if (!ctx.ai.contains(target)) {
    return invalid("camera " + target + " is not enabled for the director");
  }
  if (!d.transition) return invalid("switch without transition");
  const Transition transition = *d.transition;
  // Track also needs a positive move budget; the negated comparison refuses NaN as well.
  if (!ctx.profile.allows(transition) ||
      (transition == Transition::Track && !(ctx.profile.track_per_min > 0.0f))) {
    return invalid("transition " + std::string(display_name(transition)) +
                   " not allowed by profile " + ctx.profile.id);
  }
  // Placed after the camera and transition tests, so a faulty answer naming the current camera is
  // still Invalid.
  if (target == ctx.current) return Rejection{Kind::Held, "already on that camera"};

  const auto uses = std::count(ctx.recent.begin(), ctx.recent.end(), target);
  // Confidence 0.8 with a penalty of 0.1 and two recent uses is weighed as about 0.6.
  const float penalised = d.confidence - ctx.profile.repeat_penalty * static_cast<float>(uses);
  // A minimum of 0.5 with a hold bias of 0.5 gives about 0.65. The cap below lets full confidence
  // without a repeat penalty pass however large the bias is.
  const float raised = ctx.min_confidence + ctx.profile.hold_bias * 0.3f;
  const float threshold = std::min(raised, 0.99f);
  if (penalised < threshold) return Rejection{Kind::Held, "confidence below threshold"};

  // The unpenalised confidence is handed on; the director compares it with its strong-confidence
  // limit.
  return std::optional<PendingDecision>{PendingDecision{target, d.confidence, transition}};
}

}  // namespace decision
}  // namespace brindlecast_core::director
