// Language-model askers: one operation that turns a decision context into an answer text, the
// on-device asker, and the chain that tries askers in order within one time budget.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "director/context.h"
#include "director/decision.h"
#include "util/result.h"

namespace brindlecast_core::llm {

using director::Transition;
using director::context::Context;
using Millis = std::chrono::milliseconds;

// One language model. The answer comes back as the model wrote it (apart from the clean-up
// the asker documents); validating it is the director's job.
class Ask {
 public:
  virtual ~Ask() = default;
  virtual Result<std::string> ask(const Context& ctx, const std::string& hint, Millis limit) = 0;
};

// The platform's on-device language model.
class NativeLm {
 public:
  virtual ~NativeLm() = default;
  virtual bool available() = 0;
  virtual std::string reason() = 0;
  virtual void prewarm(const std::string& instruction) = 0;
  virtual Result<std::string> ask(const std::string& system, const std::string& user,
                                  const std::vector<std::string>& camera_ids,
                                  const std::vector<std::string>& transitions, Millis limit) = 0;
};

// "cut", "dissolve", "track", in the given order.
std::vector<std::string> transition_names(const std::vector<Transition>& transitions);

// The (system, user) texts for the on-device model.
std::pair<std::string, std::string> parts(const Context& ctx, const std::string& hint);

// The on-device asker. With `lean` on, the model is offered one transition only.
class Apple final : public Ask {
 public:
  Apple(std::shared_ptr<NativeLm> lm, bool lean) : lm_(std::move(lm)), lean_(lean) {}
  Result<std::string> ask(const Context& ctx, const std::string& hint, Millis limit) override;

 private:
  std::shared_ptr<NativeLm> lm_;
  bool lean_;
};

// Tries its askers in order until one answers; an asker is tried only while at least 150 ms of
// the budget remain. Fails with the tried askers' errors joined by "; ", or with
// "no language model available" when none was tried.
class Chain final : public Ask {
 public:
  // `clock` times the budget: the system clock by default; tests give their own.
  explicit Chain(std::vector<std::shared_ptr<Ask>> askers,
                 std::shared_ptr<const brindlecast_base::Clock> clock = nullptr);
  Result<std::string> ask(const Context& ctx, const std::string& hint, Millis limit) override;

 private:
  std::vector<std::shared_ptr<Ask>> askers_;
  std::shared_ptr<const brindlecast_base::Clock> clock_;
};

// The two sentences a prompt shows: Earlier and Sentence (see ask.cpp).
struct Sentences {
  std::string earlier, sentence;
};
Sentences sentences(const Context& ctx);

// One line "- {id}: {description}" per context camera, joined with line feeds.
std::string camera_list(const Context& ctx);

}  // namespace brindlecast_core::llm
