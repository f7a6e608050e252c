#include "director/decision.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "director/profile.h"

namespace brindlecast_core::director {
namespace {

constexpr std::array<std::string_view, 3> kTransitionNames = {"Cut", "Dissolve", "Track"};
constexpr std::array<std::string_view, 2> kActionNames = {"Hold", "Switch"};
constexpr std::array<std::string_view, 7> kStateNames = {
    "Disabled", "Idle", "Holding", "TransitionPending", "Transitioning", "ManualOverride",
    "Degraded"};

template <class E>
std::size_t idx(E e) {
  return static_cast<std::size_t>(e);
}

// Unicode White_Space code points (the answer is trimmed of these before it is read).
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Decodes the UTF-8 sequence of `len` bytes at `p` (lead and continuation bytes already
// checked); every white-space code point needs at most three bytes. An overlong form is not a
// character and decodes to U+FFFD, so it is never taken for white space.
char32_t decode(const unsigned char* p, std::size_t len) {
  switch (len) {
    case 1: return p[0];
    case 2: {
      const auto c = static_cast<char32_t>(((p[0] & 0x1F) << 6) | (p[1] & 0x3F));
      return c < 0x80 ? U'\uFFFD' : c;
    }
    default: {
      const auto c =
          static_cast<char32_t>(((p[0] & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F));
      return c < 0x800 ? U'\uFFFD' : c;
    }
  }
}

std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  return 0;  // a four-byte sequence or a stray byte: not white space
}

bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The text without leading and trailing Unicode white space.
std::string_view trim(std::string_view s) {
  auto bytes = [&](std::size_t i) { return reinterpret_cast<const unsigned char*>(s.data()) + i; };
  while (!s.empty()) {
    const std::size_t n = sequence_length(*bytes(0));
    bool ok = n > 0 && n <= s.size();
    for (std::size_t k = 1; ok && k < n; ++k) ok = continuation(*bytes(k));
    if (!ok || !is_white_space(decode(bytes(0), n))) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 3 && continuation(*bytes(start))) --start;
    const std::size_t n = sequence_length(*bytes(start));
    if (n != s.size() - start) break;
    bool ok = true;
    for (std::size_t k = 1; ok && k < n; ++k) ok = continuation(*bytes(start + k));
    if (!ok || !is_white_space(decode(bytes(start), n))) break;
    s.remove_suffix(n);
  }
  return s;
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

  if (text.size() > kMaxAnswerBytes) return invalid("payload too large");
  auto read_result = read(trim(text));
  if (!read_result) return invalid("bad json: " + read_result.error());
  const DirectorDecision& d = *read_result;

  if (d.version != 1) return invalid("unsupported version");
  if (ctx.elapsed_ms > ctx.deadline_ms) {
    return invalid("missed deadline (" + std::to_string(ctx.elapsed_ms) + " ms)");
  }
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
  if (!ctx.profile.allows(transition) ||
      (transition == Transition::Track && !(ctx.profile.track_per_min > 0.0f))) {
    return invalid("transition " + std::string(display_name(transition)) +
                   " not allowed by profile " + ctx.profile.id);
  }
  if (target == ctx.current) return Rejection{Kind::Held, "already on that camera"};

  const auto uses = std::count(ctx.recent.begin(), ctx.recent.end(), target);
  const float penalised =
      d.confidence - ctx.profile.repeat_penalty * static_cast<float>(uses);
  const float raised = ctx.min_confidence + ctx.profile.hold_bias * 0.3f;
  const float threshold = std::min(raised, 0.99f);
  if (penalised < threshold) return Rejection{Kind::Held, "confidence below threshold"};

  return std::optional<PendingDecision>{PendingDecision{target, d.confidence, transition}};
}

}  // namespace decision
}  // namespace brindlecast_core::director
