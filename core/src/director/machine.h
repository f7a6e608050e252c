// The director state machine: decides which studio camera is on air. It reads no clock and
// calls nothing outside itself; time arrives with the events (milliseconds since the runner
// started) and every output is returned from `handle` as a list of effects.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "director/decision.h"
#include "director/profile.h"
#include "studio/definition.h"

namespace brindlecast_core::director {

// Snapshot of the director for the user interface.
struct Status {
  DirectorState state = DirectorState::Disabled;
  std::string profile;
  std::string current;
  std::optional<std::string> pending;  // "dissolve → closeup"
  bool in_flight = false;
  std::uint32_t stt_failures = 0;
  std::uint32_t llm_failures = 0;
  std::optional<std::string> reason;
  std::vector<std::string> rejected;

  bool operator==(const Status&) const = default;
};

// JSON form, keys in declaration order: the state as its spelling, absent texts as null.
void json_write(json::ObjectWriter& w, const Status& status);

}  // namespace brindlecast_core::director

namespace brindlecast_core::director::machine {

using Millis = std::uint64_t;
using AiSet = std::set<std::string>;

// Fixed timing and threshold configuration; the defaults are the application's values.
struct DirectorTimings {
  Millis base_dwell_ms = 7000;
  Millis min_dwell_ms = 6000;
  Millis llm_deadline_ms = 3500;
  Millis min_ask_gap_ms = 1000;
  Millis rotate_every_ms = 0;
  Millis degraded_fallback_ms = 60000;
  Millis settle_ms = 2000;
  std::uint64_t repeat_window = 4;
  Millis strong_dwell_ms = 3000;
  float min_confidence = 0.55f;
  std::uint32_t fail_threshold = 3;
  float strong_confidence = 0.85f;

  bool operator==(const DirectorTimings&) const = default;
};

// A dissolve or camera move under way; it counts as in flight until `until`.
struct InFlightShot {
  std::string camera;
  Millis until = 0;

  bool operator==(const InFlightShot&) const = default;
};

// Director inputs. `Event` holds one of the thirteen variants.
struct Event {
  struct Reconfigure {
    studio::StudioDefinition studio;
    AiSet ai;
    DirectorProfile profile;
  };
  struct SetAi {
    AiSet ai;
  };
  struct SetProfile {
    DirectorProfile profile;
  };
  struct Enable {};
  struct Disable {};
  struct Speech {
    Millis now = 0;
  };
  struct LlmAnswer {
    std::string text;
    Millis now = 0;
  };
  struct Tick {
    Millis now = 0;
  };
  struct Manual {
    Shot shot;
    Millis now = 0;
  };
  struct Resume {
    Millis now = 0;
  };
  struct SttError {
    Millis now = 0;
  };
  struct LlmError {
    Millis now = 0;
  };
  struct TransitionDone {};

  using Variant = std::variant<Reconfigure, SetAi, SetProfile, Enable, Disable, Speech, LlmAnswer,
                               Tick, Manual, Resume, SttError, LlmError, TransitionDone>;
  Variant value;

  template <class T>
  requires std::is_constructible_v<Variant, T&&> Event(T&& e) : value(std::forward<T>(e)) {}
};

// Director outputs: put a shot on air, or ask the language model now.
struct ShotEffect {
  Shot shot;
  bool operator==(const ShotEffect&) const = default;
};
struct AskEffect {
  bool operator==(const AskEffect&) const = default;
};
using Effect = std::variant<ShotEffect, AskEffect>;

class Director {
 public:
  static constexpr std::size_t kHistoryMax = 5;
  static constexpr std::size_t kRejectedMax = 8;

  // Starts DISABLED on "balanced" when the studio has it and the AI set is empty or holds it,
  // otherwise on the studio's first camera.
  Director(studio::StudioDefinition studio, AiSet ai, DirectorProfile profile,
           DirectorTimings timings);

  // Applies one event; returns the effects in the order produced.
  std::vector<Effect> handle(Event event);

  Status status() const;

  // Read access for the decision context and the runner.
  const studio::StudioDefinition& studio() const { return studio_; }
  const AiSet& ai() const { return ai_; }
  const DirectorProfile& profile() const { return profile_; }
  const DirectorTimings& timings() const { return timings_; }
  DirectorState state() const { return state_; }
  const std::string& current() const { return current_; }
  const std::deque<std::string>& history() const { return history_; }
  const std::deque<std::string>& rejected() const { return rejected_; }
  const std::optional<std::string>& reason() const { return reason_; }
  const std::optional<PendingDecision>& pending() const { return pending_; }
  const std::optional<InFlightShot>& in_flight() const { return in_flight_; }
  std::optional<Millis> on_air_since() const { return on_air_since_; }
  std::optional<Millis> last_track_at() const { return last_track_at_; }
  std::optional<Millis> asked_at() const { return asked_at_; }
  std::optional<Millis> last_ask_at() const { return last_ask_at_; }
  Millis degraded_since() const { return degraded_since_; }
  std::uint32_t stt_failures() const { return stt_failures_; }
  std::uint32_t llm_failures() const { return llm_failures_; }

  // How many rejections (held or invalid answers) the director has recorded since it was
  // created or reconfigured; rises by one with every entry appended to `rejected`, also once
  // that list is full, so a caller can tell that an event was rejected.
  std::uint64_t rejection_count() const { return rejection_count_; }

  // The newest `repeat_window` history entries, oldest first.
  std::vector<std::string> recent_shots() const;

 private:
  using Out = std::vector<Effect>;

  void on(Event::Reconfigure& e, Out& out);
  void on(Event::SetAi& e, Out& out);
  void on(Event::SetProfile& e, Out& out);
  void on(Event::Enable& e, Out& out);
  void on(Event::Disable& e, Out& out);
  void on(Event::Speech& e, Out& out);
  void on(Event::LlmAnswer& e, Out& out);
  void on(Event::Tick& e, Out& out);
  void on(Event::Manual& e, Out& out);
  void on(Event::Resume& e, Out& out);
  void on(Event::SttError& e, Out& out);
  void on(Event::LlmError& e, Out& out);
  void on(Event::TransitionDone& e, Out& out);

  void llm_error(Millis now);
  void degrade_if_needed(Millis now);
  void reject(std::string text);
  void finish_in_flight();
  void exec_pending(Millis now, Out& out);
  void issue(const Shot& shot, Millis now, Out& out);
  void degraded_tick(Millis now, Out& out);
  bool studio_has(const std::string& camera) const;

  studio::StudioDefinition studio_;
  AiSet ai_;
  DirectorProfile profile_;
  DirectorTimings timings_;
  DirectorState state_ = DirectorState::Disabled;
  std::string current_;
  std::deque<std::string> history_;
  std::deque<std::string> rejected_;
  std::optional<std::string> reason_;
  std::optional<PendingDecision> pending_;
  std::optional<InFlightShot> in_flight_;
  std::optional<Millis> on_air_since_;
  std::optional<Millis> last_track_at_;
  std::optional<Millis> asked_at_;
  std::optional<Millis> last_ask_at_;
  Millis degraded_since_ = 0;
  std::uint32_t stt_failures_ = 0;
  std::uint32_t llm_failures_ = 0;
  std::uint64_t rejection_count_ = 0;
};

// The next camera of a degraded rotation: the AI-enabled studio cameras in studio order, starting
// after `current` and going once round without it; the first not among the two newest `recent`
// ids (newest last), else the first candidate, else nothing.
std::optional<std::string> next_rotation(const studio::StudioDefinition& studio, const AiSet& ai,
                                         const std::string& current,
                                         std::span<const std::string> recent);

}  // namespace brindlecast_core::director::machine

namespace brindlecast_core::director {
using machine::AskEffect;
using machine::Director;
using machine::DirectorTimings;
using machine::Effect;
using machine::Event;
using machine::InFlightShot;
using machine::ShotEffect;
}  // namespace brindlecast_core::director
