#pragma once
// OnDeviceLm: the director's questions to the on-device language model. It reports whether the
// model can be used and why not, keeps one prewarmed session ready for the instructions it was
// made with, and answers a question with guided generation: the camera (and, with several
// transitions offered, the transition and a confidence 0..100) can only take the offered values.
// The answer is the decision JSON {"action","confidence","target_camera_id","transition"} (keys
// sorted, compact) or a text beginning "ERR:".
//
// A question runs as a task on the global work queue while the asker waits up to its deadline.
// The result cell is owned jointly by the task and the asker, so a task that finishes after the
// asker gave up writes into a cell nobody reads any more; the task also keeps the model state
// alive. The spare lock is held only to compare instructions and take or store the spare session.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lm/port.h"

namespace brindlecast_platform::lm {

// Availability reason words.
inline constexpr const char* kReasonNoFramework = "needs_macos_26";
inline constexpr const char* kReasonAvailable = "available";
inline constexpr const char* kReasonNotEligible = "device_not_eligible";
inline constexpr const char* kReasonIntelligenceOff = "apple_intelligence_off";
inline constexpr const char* kReasonNotReady = "model_not_ready";
inline constexpr const char* kReasonUnavailable = "unavailable";

// Answer texts.
inline constexpr const char* kErrNoFramework =
    "ERR:needs a system with an on-device language model";
inline constexpr const char* kErrNoChoices = "ERR:no cameras or transitions";
inline constexpr const char* kErrNoResult = "ERR:no result";
inline constexpr const char* kErrCancelled = "ERR:cancelled";

class OnDeviceLm {
 public:
  explicit OnDeviceLm(std::shared_ptr<ModelPort> port);

  bool available() const;
  std::string reason() const;
  // Makes a session with `instructions`, prewarms it and keeps it as the spare, replacing any
  // earlier one. Without the framework: nothing.
  void prewarm(const std::string& instructions);
  // Asks one question; blocks up to `deadline_ms`. `cameras_json` and `transitions_json` are JSON
  // arrays of strings (text that is not one counts as an empty list).
  std::string ask(const std::string& system, const std::string& user,
                  const std::string& cameras_json, const std::string& transitions_json,
                  std::int32_t deadline_ms);

  // The "Decision" schema for these choices (only the camera with a single transition).
  static Schema decision_schema(const std::vector<std::string>& cameras,
                                const std::vector<std::string>& transitions);
  // The answer JSON for a model's choices; `confidence` is clamped to 0..100 and divided by 100.
  static std::string answer_json(const std::string& camera, const std::string& transition,
                                 std::int64_t confidence);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace brindlecast_platform::lm
