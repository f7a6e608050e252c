/*
 * Runs the automatic camera choice as a state machine, with times supplied by the events rather
 * than read from a clock. handle passes an event to its on overload, which updates the state and
 * appends effects for the caller: asking the language model or putting a shot on air. An accepted
 * switch waits in pending_ until exec_pending finds that the current shot has lasted long enough,
 * then issue starts it. Dissolves and tracks occupy in_flight_ until a done event or their
 * computed end. Repeated failures lead to Degraded, where ticks choose shots without the model.
 */
#include "director/machine.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace brindlecast_core::director::machine {
namespace {

constexpr std::string_view kBalanced = "balanced";

// now − then, never below 0.
Millis since(Millis now, Millis then) { return now > then ? now - then : 0; }

// Saturates because a wrapped sum would be a small time, and a shot in flight would seem finished
// at once.
Millis add_sat(Millis a, Millis b) {
  return a > std::numeric_limits<Millis>::max() - b ? std::numeric_limits<Millis>::max() : a + b;
}

// Truncates a single-precision value toward zero into milliseconds; NaN and negatives give 0,
// values beyond the range give the largest value.
Millis truncate_ms(float v) {
  if (!(v > 0.0f)) return 0;
  // The literal is 2 to the power 64, the first value that no longer fits; converting it would be
  // undefined behaviour.
  if (v >= 18446744073709551616.0f) return std::numeric_limits<Millis>::max();
  return static_cast<Millis>(v);
}

std::uint32_t clamp_ms(std::optional<std::uint32_t> ms, std::uint32_t lo, std::uint32_t hi,
                       std::uint32_t absent) {
  return ms ? std::clamp(*ms, lo, hi) : absent;
}

}  // namespace

Director::Director(studio::StudioDefinition studio, AiSet ai, DirectorProfile profile,
                   DirectorTimings timings)
    : studio_(std::move(studio)),
      ai_(std::move(ai)),
      profile_(std::move(profile)),
      timings_(timings) {
  // An empty AI set does not rule out the balanced camera as the starting one. Otherwise the first
  // studio camera is taken, whether or not it is enabled.
  const bool may_use_balanced = ai_.empty() || ai_.contains(std::string(kBalanced));
  if (studio_has(std::string(kBalanced)) && may_use_balanced) {
    current_ = kBalanced;
  } else if (!studio_.cameras.empty()) {
    current_ = studio_.cameras.front().id;
  }
}

bool Director::studio_has(const std::string& camera) const {
  return studio_.camera(camera) != nullptr;
}

std::vector<std::string> Director::recent_shots() const {
  // Limited to the history's length so that the start iterator below cannot fall before the
  // beginning.
  const std::size_t n =
      static_cast<std::size_t>(std::min<std::uint64_t>(timings_.repeat_window, history_.size()));
  return {history_.end() - static_cast<std::ptrdiff_t>(n), history_.end()};
}

std::vector<Effect> Director::handle(Event event) {
  Out out;
  std::visit([&](auto& e) { on(e, out); }, event.value);
  return out;
}

// ---- events -------------------------------------------------------------------------------

void Director::on(Event::Reconfigure& e, Out&) {
  // Read before the assignment below, which replaces the whole object and so drops the pending
  // switch, history and failure counts. The timings are carried over.
  const bool was_enabled = state_ != DirectorState::Disabled;
  *this = Director(std::move(e.studio), std::move(e.ai), std::move(e.profile), timings_);
  if (was_enabled) state_ = DirectorState::Idle;
}

void Director::on(Event::SetAi& e, Out&) {
  // The state may remain TransitionPending here; the next tick finds nothing pending and returns
  // it to Holding.
  if (pending_ && !e.ai.contains(pending_->camera)) pending_.reset();
  ai_ = std::move(e.ai);
}

void Director::on(Event::SetProfile& e, Out&) {
  profile_ = std::move(e.profile);
  // The waiting switch was checked against the old profile, whose transitions and limits may
  // differ.
  pending_.reset();
}

void Director::on(Event::Enable&, Out&) {
  if (state_ != DirectorState::Disabled) return;
  state_ = DirectorState::Idle;
  stt_failures_ = 0;
  llm_failures_ = 0;
}

void Director::on(Event::Disable&, Out&) {
  state_ = DirectorState::Disabled;
  pending_.reset();
  // Forgetting the ask makes an answer that arrives later be ignored. A shot in flight is left to
  // finish.
  asked_at_.reset();
}

void Director::on(Event::Speech& e, Out& out) {
  if (state_ == DirectorState::Disabled || state_ == DirectorState::ManualOverride) return;
  stt_failures_ = 0;
  // Speech proves that transcription works again, but Degraded ends here only if the language
  // model is not failing as well.
  if (state_ == DirectorState::Degraded && llm_failures_ < timings_.fail_threshold) {
    state_ = DirectorState::Holding;
  }
  // An ask past its deadline no longer blocks a new one. The minimum gap is measured from the last
  // ask even if that was answered quickly.
  const bool outstanding = asked_at_ && since(e.now, *asked_at_) <= timings_.llm_deadline_ms;
  const bool too_soon = last_ask_at_ && since(e.now, *last_ask_at_) < timings_.min_ask_gap_ms;
  if (outstanding || too_soon || in_flight_) return;
  asked_at_ = e.now;
  last_ask_at_ = e.now;
  out.emplace_back(AskEffect{});
}

void Director::on(Event::LlmAnswer& e, Out& out) {
  // The ask is consumed before any test, so a second answer to it finds nothing outstanding and is
  // dropped.
  const std::optional<Millis> asked = std::exchange(asked_at_, std::nullopt);
  if (!asked || state_ == DirectorState::Disabled || state_ == DirectorState::Transitioning ||
      state_ == DirectorState::ManualOverride) {
    return;
  }
  // Kept in a local because the context holds only a span over it.
  const std::vector<std::string> recent = recent_shots();
  const decision::CheckContext ctx{
      .studio = studio_,
      .ai = ai_,
      .current = current_,
      .profile = profile_,
      .recent = recent,
      .elapsed_ms = since(e.now, *asked),
      .deadline_ms = timings_.llm_deadline_ms,
      .min_confidence = timings_.min_confidence,
  };
  auto verdict = decision::validate(e.text, ctx);
  if (!verdict) {
    const Rejection& r = verdict.error();
    if (r.kind == Rejection::Kind::Held) {
      // A declined answer still shows that the model responds properly, so the run of failures
      // ends.
      llm_failures_ = 0;
      reject("held: " + r.reason);
      reason_ = r.reason;
    } else {
      reject("invalid: " + r.reason);
      reason_ = r.reason;
      llm_error(e.now);
    }
    return;
  }
  llm_failures_ = 0;
  reason_.reset();
  if (state_ == DirectorState::Degraded) state_ = DirectorState::Holding;
  if (!verdict->has_value()) {
    // A valid hold also cancels an earlier switch that is still waiting.
    pending_.reset();
    if (state_ == DirectorState::TransitionPending) state_ = DirectorState::Holding;
    return;
  }
  pending_ = std::move(**verdict);
  state_ = DirectorState::TransitionPending;
  // Tried at once, so a switch whose dwell time has already passed need not wait for a tick.
  exec_pending(e.now, out);
}

void Director::on(Event::Tick& e, Out& out) {
  // Finishing comes first because a shot still in flight would block both the pending switch and
  // the degraded rotation in this same tick.
  if (in_flight_ && in_flight_->until <= e.now) finish_in_flight();
  if (asked_at_ && since(e.now, *asked_at_) > timings_.llm_deadline_ms) llm_error(e.now);
  switch (state_) {
    case DirectorState::Degraded:
      degraded_tick(e.now, out);
      break;
    case DirectorState::TransitionPending:
      exec_pending(e.now, out);
      // exec_pending can drop the switch without issuing a shot, which would otherwise leave the
      // state waiting for nothing.
      if (!pending_ && state_ == DirectorState::TransitionPending) {
        state_ = DirectorState::Holding;
      }
      break;
    case DirectorState::Idle:
      if (!in_flight_ && on_air_since_) state_ = DirectorState::Holding;
      break;
    default:
      break;
  }
}

void Director::on(Event::Manual& e, Out& out) {
  if (!studio_has(e.shot.camera)) return;
  // A manual cut may interrupt a running transition; a dissolve or track may not and is ignored.
  if (e.shot.kind != Transition::Cut && in_flight_) return;
  if (state_ != DirectorState::Disabled) {
    pending_.reset();
    asked_at_.reset();
    // Set before issue, which leaves ManualOverride untouched. While Disabled the shot still goes
    // out, but no override begins.
    state_ = DirectorState::ManualOverride;
  }
  issue(e.shot, e.now, out);
}

void Director::on(Event::Resume& e, Out&) {
  if (state_ != DirectorState::ManualOverride) return;
  state_ = DirectorState::Holding;
  // The dwell time starts afresh, so the director does not switch away right after the user hands
  // back control.
  on_air_since_ = e.now;
  // Failures during the override were counted without degrading the state, so the thresholds are
  // tested again here.
  if (stt_failures_ >= timings_.fail_threshold || llm_failures_ >= timings_.fail_threshold) {
    state_ = DirectorState::Degraded;
    degraded_since_ = e.now;
    pending_.reset();
  }
}

void Director::on(Event::SttError& e, Out&) {
  ++stt_failures_;
  degrade_if_needed(e.now);
}

void Director::on(Event::LlmError& e, Out&) { llm_error(e.now); }

void Director::on(Event::TransitionDone&, Out&) {
  if (in_flight_) finish_in_flight();
}

// ---- steps --------------------------------------------------------------------------------

void Director::llm_error(Millis now) {
  asked_at_.reset();
  ++llm_failures_;
  degrade_if_needed(now);
}

void Director::degrade_if_needed(Millis now) {
  const bool failing =
      stt_failures_ >= timings_.fail_threshold || llm_failures_ >= timings_.fail_threshold;
  // Degraded itself is left out so that further failures do not restart degraded_since_ and
  // postpone the fallback. Disabled and ManualOverride keep their state too.
  const bool active = state_ == DirectorState::Idle || state_ == DirectorState::Holding ||
                      state_ == DirectorState::TransitionPending ||
                      state_ == DirectorState::Transitioning;
  if (!failing || !active) return;
  state_ = DirectorState::Degraded;
  degraded_since_ = now;
  pending_.reset();
}

void Director::reject(std::string text) {
  // Counts on even after old texts have been removed from the bounded list.
  ++rejection_count_;
  rejected_.push_back(std::move(text));
  while (rejected_.size() > kRejectedMax) rejected_.pop_front();
}

void Director::finish_in_flight() {
  // For a dissolve or track, the current camera changes here rather than at the start.
  current_ = std::move(in_flight_->camera);
  in_flight_.reset();
  if (state_ == DirectorState::Transitioning) state_ = DirectorState::Holding;
}

void Director::exec_pending(Millis now, Out& out) {
  if (!pending_ || in_flight_) return;

  const Millis lo = truncate_ms(studio_.dwell_range_s[0] * 1000.0f);
  const Millis hi = truncate_ms(studio_.dwell_range_s[1] * 1000.0f);
  // With a base of 2000 ms, a multiplier of 1.5 and a studio range of 4 to 20 s, 3000 ms is raised
  // to 4000 ms; min_dwell_ms may raise it further.
  const Millis base =
      truncate_ms(profile_.dwell_multiplier * static_cast<float>(timings_.base_dwell_ms));
  // Clamp without assuming lo <= hi (validated studios guarantee it).
  Millis need = std::max(std::min(std::max(base, lo), hi), timings_.min_dwell_ms);
  if (pending_->confidence >= timings_.strong_confidence) {
    // Applied after the minimum, so a strong answer can shorten the wait below min_dwell_ms.
    need = std::min(need, timings_.strong_dwell_ms);
  }
  if (on_air_since_ && since(now, *on_air_since_) < need) return;

  Transition kind = pending_->transition;
  if (kind == Transition::Track && last_track_at_) {
    // Two tracks per minute give a gap of 30000 ms. The small floor prevents division by zero.
    const Millis gap = truncate_ms(60000.0f / std::max(profile_.track_per_min, 0.001f));
    if (since(now, *last_track_at_) < gap) {
      // A track that comes too soon becomes a dissolve; if the profile forbids that, the switch is
      // dropped instead of kept waiting.
      if (!profile_.allows(Transition::Dissolve)) {
        pending_.reset();
        return;
      }
      kind = Transition::Dissolve;
    }
  }

  // The camera must be moved out before reset destroys the decision holding it.
  std::string camera = std::move(pending_->camera);
  pending_.reset();
  switch (kind) {
    case Transition::Cut:
      issue(Shot::cut(std::move(camera)), now, out);
      break;
    case Transition::Dissolve:
      issue(Shot::dissolve(std::move(camera), profile_.dissolve_ms), now, out);
      break;
    case Transition::Track:
      issue(Shot::track(std::move(camera), profile_.track_ms), now, out);
      break;
  }
}

void Director::issue(const Shot& shot, Millis now, Out& out) {
  if (shot.kind == Transition::Cut) {
    // A cut abandons the transition in progress, whose camera then never becomes current through
    // it.
    in_flight_.reset();
    current_ = shot.camera;
    if (state_ == DirectorState::Idle || state_ == DirectorState::TransitionPending) {
      state_ = DirectorState::Holding;
    }
  } else {
    std::uint32_t d = 0;
    if (shot.kind == Transition::Dissolve) {
      // A request for 50 ms counts as 100 and one for 900 as 600; without a duration it is 600.
      d = clamp_ms(shot.ms, 100, 600, 600);
    } else {
      // Manual tracks pass through here too, so they also delay the next automatic one.
      last_track_at_ = now;
      d = clamp_ms(shot.ms, 500, 8000, 2500);
    }
    in_flight_ = InFlightShot{shot.camera, add_sat(add_sat(now, d), timings_.settle_ms)};
    // Degraded, ManualOverride and Disabled persist through the move, so finishing it does not
    // switch them to Holding.
    if (state_ == DirectorState::Idle || state_ == DirectorState::Holding ||
        state_ == DirectorState::TransitionPending) {
      state_ = DirectorState::Transitioning;
    }
  }
  // Dwell time runs from the start of a transition, not its end.
  on_air_since_ = now;
  history_.push_back(shot.camera);
  while (history_.size() > kHistoryMax) history_.pop_front();
  out.emplace_back(ShotEffect{shot});
}

void Director::degraded_tick(Millis now, Out& out) {
  if (in_flight_) return;
  std::optional<std::string> target;
  if (timings_.rotate_every_ms > 0) {
    // With nothing on air yet, the rotation starts without waiting.
    if (on_air_since_ && since(now, *on_air_since_) < timings_.rotate_every_ms) return;
    const std::vector<std::string> recent(history_.begin(), history_.end());
    target = next_rotation(studio_, ai_, current_, recent);
  } else {
    // Without rotation, the one remaining move is a single return to the balanced camera after a
    // delay; a delay of 0 turns it off.
    if (timings_.degraded_fallback_ms == 0 ||
        since(now, degraded_since_) < timings_.degraded_fallback_ms) {
      return;
    }
    const std::string balanced(kBalanced);
    if (current_ == balanced || !ai_.contains(balanced) || !studio_has(balanced)) return;
    target = balanced;
  }
  if (!target) return;
  if (profile_.allows(Transition::Dissolve)) {
    issue(Shot::dissolve(std::move(*target), profile_.dissolve_ms), now, out);
  } else {
    issue(Shot::cut(std::move(*target)), now, out);
  }
}

Status Director::status() const {
  Status s;
  s.state = state_;
  s.profile = profile_.id;
  s.current = current_;
  if (pending_) {
    std::string text = std::string(display_name(pending_->transition)) + " → " + pending_->camera;
    // Lowers ASCII letters only, camera id included, so a track to "Wide" reads "track → wide".
    // The arrow's bytes lie outside that range and stay intact.
    for (char& c : text) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    s.pending = std::move(text);
  }
  s.in_flight = in_flight_.has_value();
  s.stt_failures = stt_failures_;
  s.llm_failures = llm_failures_;
  s.reason = reason_;
  s.rejected.assign(rejected_.begin(), rejected_.end());
  return s;
}

}  // namespace brindlecast_core::director::machine

namespace brindlecast_core::director {

void json_write(json::ObjectWriter& w, const Status& s) {
  w.add("state", s.state)
      .add("profile", s.profile)
      .add("current", s.current)
      .add("pending", s.pending)
      .add("in_flight", s.in_flight)
      .add("stt_failures", s.stt_failures)
      .add("llm_failures", s.llm_failures)
      .add("reason", s.reason)
      .add("rejected", s.rejected);
}

}  // namespace brindlecast_core::director

namespace brindlecast_core::director::machine {

// Picks the next enabled camera in studio order after the current one, preferring one absent from
// the two newest history entries. With A, B and C enabled, B current and C and B newest, the order
// is C, A and the result is A.
std::optional<std::string> next_rotation(const studio::StudioDefinition& studio, const AiSet& ai,
                                         const std::string& current,
                                         std::span<const std::string> recent) {
  std::vector<const std::string*> usable;
  for (const auto& cam : studio.cameras) {
    if (ai.contains(cam.id)) usable.push_back(&cam.id);
  }
  // Stays 0 when the current camera is not enabled, so the search begins at the first usable one.
  std::size_t start = 0;
  for (std::size_t i = 0; i < usable.size(); ++i) {
    if (*usable[i] == current) {
      start = i + 1;
      break;
    }
  }
  std::vector<const std::string*> candidates;
  for (std::size_t k = 0; k < usable.size(); ++k) {
    // start can equal the size when the last camera is current; the remainder wraps it to the
    // first.
    const std::string* id = usable[(start + k) % usable.size()];
    if (*id != current) candidates.push_back(id);
  }
  if (candidates.empty()) return std::nullopt;
  // last() requires a count no larger than the span, hence the limit for a short history.
  const std::size_t n_recent = std::min<std::size_t>(2, recent.size());
  const auto newest = recent.last(n_recent);
  for (const std::string* id : candidates) {
    if (std::find(newest.begin(), newest.end(), *id) == newest.end()) return *id;
  }
  // When both newest entries cover the candidates, repeating one is better than stopping; two
  // cameras simply alternate.
  return *candidates.front();
}

}  // namespace brindlecast_core::director::machine
