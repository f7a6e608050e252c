/*
 * Turns a question into a task that fills a small schema, and gives the choice back as JSON or as
 * an "ERR:" text. ask() checks its lists and the framework, puts generate() on the global queue
 * and waits on a Cell shared with the task. The task takes a session from State, runs the model,
 * prewarms the next spare and only then publishes its text. Tasks share ownership of State, so one
 * can outlive the object that started it.
 */
#include "lm/on_device_lm.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <optional>

#include <nlohmann/json.hpp>

#include "dispatch/queue.h"

namespace brindlecast_platform::lm {

struct OnDeviceLm::State {
  // As the first member it is destroyed last, so the port still exists while the spare session is
  // torn down.
  std::shared_ptr<ModelPort> port;
  std::mutex spare;
  std::string spare_system;                // guarded by spare
  std::shared_ptr<Session> spare_session;  // guarded by spare

  void prewarm(const std::string& instructions) {
    std::shared_ptr<Session> s = port->make_session(instructions);
    // No session means no change: an earlier spare stays usable for its own instructions.
    if (!s) return;
    s->prewarm();
    std::lock_guard lock(spare);
    // Text and session change under one lock, so session_for() cannot pair new instructions with
    // an old session. The slow work above runs before the lock is taken.
    spare_system = instructions;
    spare_session = std::move(s);
  }

  // The spare session when it was made with `system`, else a new one.
  std::shared_ptr<Session> session_for(const std::string& system) {
    {
      std::lock_guard lock(spare);
      // Moving out empties the spare, so one session is never handed to two questions.
      // spare_system keeps its text, which is why the pointer is tested too.
      if (spare_session && spare_system == system) return std::move(spare_session);
    }
    return port->make_session(system);
  }
};

namespace {

// The result of one question: written once by the task, read by the asker while it waits.
struct Cell {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::string text = kErrNoResult;
  // Atomic because the session polls it through a plain reference, without taking mu.
  std::atomic<bool> cancelled{false};
};

// Parsing is told not to throw: bad text gives a discarded value, which is no array and so ends as
// an empty list. One item that is not a string empties the whole result, so ["wide",3] does not
// become ["wide"].
std::vector<std::string> string_list(const std::string& text) {
  const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  std::vector<std::string> out;
  if (!j.is_array()) return out;
  for (const auto& item : j) {
    if (!item.is_string()) return {};
    out.push_back(item.get<std::string>());
  }
  return out;
}

// Null covers both a missing member and one holding an integer; callers report the two cases
// alike. The pointer refers into `g` and is valid as long as that member is.
const std::string* text_member(const Generated& g, const std::string& name) {
  const auto it = g.members.find(name);
  return it == g.members.end() ? nullptr : std::get_if<std::string>(&it->second);
}

const std::int64_t* integer_member(const Generated& g, const std::string& name) {
  const auto it = g.members.find(name);
  return it == g.members.end() ? nullptr : std::get_if<std::int64_t>(&it->second);
}

// The model's part of a question: schema, session, guided answer, answer JSON.
std::string generate(OnDeviceLm::State& state, const std::string& system, const std::string& user,
                     const std::vector<std::string>& cameras,
                     const std::vector<std::string>& transitions,
                     const std::atomic<bool>& cancelled) {
  // Must stay the same test as in decision_schema(), or members would be demanded here that the
  // schema did not ask for.
  const bool several = transitions.size() > 1;
  const Schema schema = OnDeviceLm::decision_schema(cameras, transitions);
  const std::shared_ptr<Session> session = state.session_for(system);
  if (!session) return "ERR:no model session";
  GenerationOptions options;
  options.greedy = true;
  options.max_tokens = several ? 48 : 16;
  const Generated g = session->respond(user, schema, options, cancelled);
  // Tested before the error, so a session that gave up because of the cancel is reported as
  // cancelled, whatever error it returned.
  if (cancelled) return kErrCancelled;
  if (g.error) return "ERR:" + *g.error;
  const std::string* camera = text_member(g, "target_camera_id");
  if (!camera) return "ERR:the answer has no text member target_camera_id";
  // With one transition there was nothing to choose: it is filled in here with a fixed confidence
  // of 80, written as 0.8. front() relies on ask() having refused empty lists.
  if (!several) return OnDeviceLm::answer_json(*camera, transitions.front(), 80);
  const std::string* transition = text_member(g, "transition");
  if (!transition) return "ERR:the answer has no text member transition";
  const std::int64_t* confidence = integer_member(g, "confidence");
  if (!confidence) return "ERR:the answer has no integer member confidence";
  return OnDeviceLm::answer_json(*camera, *transition, *confidence);
}

}  // namespace

OnDeviceLm::OnDeviceLm(std::shared_ptr<ModelPort> port) : state_(std::make_shared<State>()) {
  state_->port = std::move(port);
}

bool OnDeviceLm::available() const {
  return state_->port->framework_present() &&
         state_->port->availability() == Availability::Available;
}

std::string OnDeviceLm::reason() const {
  // The framework is asked first, so its absence wins over whatever availability() would say.
  if (!state_->port->framework_present()) return kReasonNoFramework;
  switch (state_->port->availability()) {
    case Availability::Available:
      return kReasonAvailable;
    case Availability::DeviceNotEligible:
      return kReasonNotEligible;
    case Availability::IntelligenceOff:
      return kReasonIntelligenceOff;
    case Availability::ModelNotReady:
      return kReasonNotReady;
    case Availability::Other:
      break;
  }
  return kReasonUnavailable;
}

void OnDeviceLm::prewarm(const std::string& instructions) {
  if (state_->port->framework_present()) state_->prewarm(instructions);
}

Schema OnDeviceLm::decision_schema(const std::vector<std::string>& cameras,
                                   const std::vector<std::string>& transitions) {
  Schema s;
  s.name = "Decision";
  s.include_in_prompt = false;
  SchemaMember camera;
  camera.name = "target_camera_id";
  camera.description = "the camera to show";
  camera.kind = SchemaMember::Kind::Choice;
  camera.choice_name = "Camera";
  camera.values = cameras;
  s.members.push_back(std::move(camera));
  if (transitions.size() > 1) {
    SchemaMember transition;
    transition.name = "transition";
    transition.description = "how to change cameras";
    transition.kind = SchemaMember::Kind::Choice;
    transition.choice_name = "Transition";
    transition.values = transitions;
    s.members.push_back(std::move(transition));
    SchemaMember confidence;
    confidence.name = "confidence";
    confidence.description = "how sure you are, 0 to 100";
    confidence.kind = SchemaMember::Kind::Integer;
    confidence.minimum = 0;
    confidence.maximum = 100;
    s.members.push_back(std::move(confidence));
  }
  return s;
}

std::string OnDeviceLm::answer_json(const std::string& camera, const std::string& transition,
                                    std::int64_t confidence) {
  const std::int64_t c = std::clamp<std::int64_t>(confidence, 0, 100);
  nlohmann::json j = nlohmann::json::object();  // keys kept in sorted order
  j["action"] = "switch";
  // The shortest form of the number: 0 and 1 without a fraction, 0.72 as written.
  if (c == 0 || c == 100) {
    // Integer division gives exactly 0 or 1 here; a double would be written as 0.0 or 1.0. A
    // confidence of 72 takes the other branch and becomes 0.72.
    j["confidence"] = c / 100;
  } else {
    j["confidence"] = static_cast<double>(c) / 100.0;
  }
  j["target_camera_id"] = camera;
  j["transition"] = transition;
  // Invalid UTF-8 in a name is replaced rather than making dump() throw.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string OnDeviceLm::ask(const std::string& system, const std::string& user,
                            const std::string& cameras_json, const std::string& transitions_json,
                            std::int32_t deadline_ms) {
  std::vector<std::string> cameras = string_list(cameras_json);
  std::vector<std::string> transitions = string_list(transitions_json);
  if (cameras.empty() || transitions.empty()) return kErrNoChoices;
  if (!state_->port->framework_present()) return kErrNoFramework;

  // Fixed before the task is queued, so time spent waiting for a worker counts too. A negative
  // value is treated as zero.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(deadline_ms, 0));
  auto cell = std::make_shared<Cell>();
  // The task owns copies of all it uses and captures state_ rather than `this`, since both the
  // caller's strings and this object may be gone before it ends.
  dispatch::global_queue()->async([state = state_, cell, system, user, cameras = std::move(cameras),
                                   transitions = std::move(transitions)] {
    std::string text;
    // Exceptions stop here and become answer texts, so the asker is still woken with a result.
    try {
      text = generate(*state, system, user, cameras, transitions, cell->cancelled);
    } catch (const std::exception& e) {
      text = std::string("ERR:") + e.what();
    } catch (...) {
      text = "ERR:unknown failure";
    }
    // Whatever happened, the next question with these instructions finds a warm session.
    try {
      state->prewarm(system);
    } catch (...) {
      // A failed prewarm leaves the spare as it was.
    }
    {
      std::lock_guard lock(cell->mu);
      cell->text = std::move(text);
      cell->done = true;
    }
    cell->cv.notify_all();
  });

  std::unique_lock lock(cell->mu);
  // The predicate is checked before waiting and again at the deadline, so a finished answer is
  // returned even when no time is left.
  if (!cell->cv.wait_until(lock, deadline, [&] { return cell->done; })) {
    // Tells the running session that it may stop early; the task itself still goes on to its
    // prewarm.
    cell->cancelled = true;
    return "ERR:timed out after " + std::to_string(deadline_ms) + " ms";
  }
  return cell->text;
}

}  // namespace brindlecast_platform::lm
