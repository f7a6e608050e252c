/*
 * Checks OnDeviceLm mainly through a port whose sessions answer from a queue of replies. Each
 * scripted session writes its calls and prewarms into the port under one mutex, and the tests read
 * these records to see which session answered and what it was asked. A gated reply holds the task
 * inside respond() until the test opens the gate, so that a deadline is sure to pass first.
 * Because prewarming happens on the task, tests wait for its record before they rely on the spare.
 */
#include "lm/on_device_lm.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace {

namespace lm = brindlecast_platform::lm;
using namespace std::chrono_literals;

// One scripted answer: members or an error; `gated` answers wait until the test opens the gate.
struct Reply {
  lm::Generated generated;
  bool gated = false;
};

// A model port whose sessions answer from a script and record what they were asked.
class ScriptedPort final : public lm::ModelPort {
 public:
  struct Call {
    // The id of the answering session, counted from 1 in the order the sessions were made.
    int session = 0;
    std::string prompt;
    lm::Schema schema;
    lm::GenerationOptions options;
  };

  bool framework = true;
  lm::Availability availability_value = lm::Availability::Available;

  bool framework_present() const override { return framework; }
  lm::Availability availability() const override { return availability_value; }

  std::shared_ptr<lm::Session> make_session(const std::string& instructions) override {
    std::lock_guard lock(mu);
    // Ids start at 1, so session n has its entries at index n - 1 in instructions_ and prewarms_.
    // Both vectors grow together under the lock to keep that true.
    const int id = static_cast<int>(instructions_.size()) + 1;
    instructions_.push_back(instructions);
    prewarms_.push_back(0);
    return std::make_shared<ScriptedSession>(this, id);
  }

  void script(Reply r) {
    std::lock_guard lock(mu);
    replies.push_back(std::move(r));
  }
  // The gate stays open once opened, so later gated replies of the same port pass straight
  // through.
  void open_gate() {
    {
      std::lock_guard lock(mu);
      gate_open = true;
    }
    cv.notify_all();
  }
  // Waits (bounded) until `ready` holds under the lock.
  template <class F>
  bool wait(F ready) {
    // `ready` runs with mu held, so it must read the fields directly; calling instructions(),
    // prewarms() or calls() inside it would lock the same mutex twice.
    std::unique_lock lock(mu);
    // Gives the last value of the condition: false after 10 s, so a missing event fails the test
    // instead of hanging it.
    return cv.wait_for(lock, 10s, [&] { return ready(); });
  }

  // This and the next two getters return copies made under the lock, so a test can inspect them
  // while a task is still adding records.
  std::vector<std::string> instructions() {
    std::lock_guard lock(mu);
    return instructions_;
  }
  std::vector<int> prewarms() {
    std::lock_guard lock(mu);
    return prewarms_;
  }
  std::vector<Call> calls() {
    std::lock_guard lock(mu);
    return calls_;
  }

  // The fields from here on are shared between the test thread and the queue's tasks. Sessions
  // lock the same mutex, and one condition variable serves both the gate and wait().
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Reply> replies;
  bool gate_open = false;
  // Set by a gated reply from the cancel flag as it stood when the gate wait ended.
  bool saw_cancel = false;
  std::vector<std::string> instructions_;  // one per session made, in order
  std::vector<int> prewarms_;              // per session
  std::vector<Call> calls_;

 private:
  class ScriptedSession final : public lm::Session {
   public:
    ScriptedSession(ScriptedPort* port, int id) : port_(port), id_(id) {}
    void prewarm() override {
      {
        std::lock_guard lock(port_->mu);
        // Sessions are numbered from 1 and the vector from 0.
        port_->prewarms_[id_ - 1] += 1;
      }
      port_->cv.notify_all();
    }
    lm::Generated respond(const std::string& prompt, const lm::Schema& schema,
                          const lm::GenerationOptions& options,
                          const std::atomic<bool>& cancelled) override {
      std::unique_lock lock(port_->mu);
      // Recorded before a reply is chosen or the gate is waited for, so a question still being
      // held already shows up in calls().
      port_->calls_.push_back({id_, prompt, schema, options});
      port_->cv.notify_all();
      Reply r;
      // Replies are used in the order they were scripted, whichever session asks. An empty script
      // gives an error, so an unplanned question shows up in the answer.
      if (!port_->replies.empty()) {
        r = std::move(port_->replies.front());
        port_->replies.pop_front();
      } else {
        r.generated.error = "no scripted reply";
      }
      if (r.gated) {
        // Waiting releases mu, so the test can read records and open the gate meanwhile. The 10 s
        // limit lets the task end even if the gate stays shut.
        port_->cv.wait_for(lock, 10s, [&] { return port_->gate_open; });
        port_->saw_cancel = cancelled.load();
      }
      return r.generated;
    }

   private:
    // Not owning: a session is held by State or by a task using that State, and State holds the
    // port.
    ScriptedPort* port_;
    int id_;
  };
};

// Builds a reply from the members given; one left out is absent from the map, which is how the
// tests produce incomplete answers.
Reply members(std::string camera, std::optional<std::string> transition = std::nullopt,
              std::optional<std::int64_t> confidence = std::nullopt) {
  Reply r;
  r.generated.members["target_camera_id"] = std::move(camera);
  if (transition) r.generated.members["transition"] = *transition;
  if (confidence) r.generated.members["confidence"] = *confidence;
  return r;
}

const char* const kTwoCameras = R"(["wide","close"])";

TEST(OnDeviceLm, ReasonWordsAndAvailability) {
  struct Case {
    bool framework;
    lm::Availability availability;
    const char* word;
    bool available;
  };
  // The first case pairs a missing framework with an available model to show that the framework
  // check decides.
  const Case cases[] = {
      {false, lm::Availability::Available, "needs_macos_26", false},
      {true, lm::Availability::Available, "available", true},
      {true, lm::Availability::DeviceNotEligible, "device_not_eligible", false},
      {true, lm::Availability::IntelligenceOff, "apple_intelligence_off", false},
      {true, lm::Availability::ModelNotReady, "model_not_ready", false},
      {true, lm::Availability::Other, "unavailable", false},
  };
  for (const Case& c : cases) {
    auto port = std::make_shared<ScriptedPort>();
    port->framework = c.framework;
    port->availability_value = c.availability;
    lm::OnDeviceLm model(port);
    EXPECT_EQ(model.reason(), c.word);
    EXPECT_EQ(model.available(), c.available) << c.word;
  }
}

TEST(OnDeviceLm, LinuxPortIsNotEligibleAndAnswersAnError) {
  lm::OnDeviceLm model(lm::linux_port());
  EXPECT_FALSE(model.available());
  EXPECT_EQ(model.reason(), "device_not_eligible");
  // The spare made here has the instructions "instructions", not "sys", so the question below gets
  // a session of its own.
  model.prewarm("instructions");
  EXPECT_EQ(model.ask("sys", "user", kTwoCameras, R"(["cut"])", 3000),
            "ERR:this device has no on-device language model");
}

TEST(OnDeviceLm, ListsThatAreNotArraysOfTextsOrEmptyAreRefused) {
  auto port = std::make_shared<ScriptedPort>();
  lm::OnDeviceLm model(port);
  // Covers unparsable text, an object, a mixed list, empty lists, a list holding null and an empty
  // text, with the fault on either side.
  const std::pair<const char*, const char*> cases[] = {
      {"not json", R"(["cut"])"},
      {R"({"a":"b"})", R"(["cut"])"},
      {R"(["wide",3])", R"(["cut"])"},
      {"[]", R"(["cut"])"},
      {kTwoCameras, "[]"},
      {kTwoCameras, "[null]"},
      {kTwoCameras, ""},
  };
  for (const auto& [cameras, transitions] : cases) {
    EXPECT_EQ(model.ask("sys", "user", cameras, transitions, 1000), "ERR:no cameras or transitions")
        << cameras << " " << transitions;
  }
  EXPECT_TRUE(port->instructions().empty());  // no session was made
}

TEST(OnDeviceLm, WithoutTheFrameworkTheQuestionIsRefusedAfterTheListCheck) {
  auto port = std::make_shared<ScriptedPort>();
  port->framework = false;
  lm::OnDeviceLm model(port);
  // Both the list and the framework are unusable here, and the list error is the one returned.
  EXPECT_EQ(model.ask("sys", "user", "[]", R"(["cut"])", 1000), "ERR:no cameras or transitions");
  EXPECT_EQ(model.ask("sys", "user", kTwoCameras, R"(["cut"])", 1000),
            "ERR:needs a system with an on-device language model");
  model.prewarm("sys");
  EXPECT_TRUE(port->instructions().empty());
}

TEST(OnDeviceLm, SeveralTransitionsAskForTransitionAndConfidence) {
  auto port = std::make_shared<ScriptedPort>();
  // The confidence of 72 comes back as 0.72 in the answer below.
  port->script(members("wide", "cut", 72));
  lm::OnDeviceLm model(port);
  EXPECT_EQ(
      model.ask("sys", "what now?", kTwoCameras, R"(["cut","dissolve"])", 3000),
      R"({"action":"switch","confidence":0.72,"target_camera_id":"wide","transition":"cut"})");
  const auto calls = port->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].prompt, "what now?");
  const lm::Schema& s = calls[0].schema;
  EXPECT_EQ(s.name, "Decision");
  EXPECT_FALSE(s.include_in_prompt);
  ASSERT_EQ(s.members.size(), 3u);
  EXPECT_EQ(s.members[0].name, "target_camera_id");
  EXPECT_EQ(s.members[0].description, "the camera to show");
  EXPECT_EQ(s.members[0].choice_name, "Camera");
  EXPECT_EQ(s.members[0].values, (std::vector<std::string>{"wide", "close"}));
  EXPECT_EQ(s.members[1].name, "transition");
  EXPECT_EQ(s.members[1].description, "how to change cameras");
  EXPECT_EQ(s.members[1].choice_name, "Transition");
  EXPECT_EQ(s.members[1].values, (std::vector<std::string>{"cut", "dissolve"}));
  EXPECT_EQ(s.members[2].name, "confidence");
  EXPECT_EQ(s.members[2].description, "how sure you are, 0 to 100");
  EXPECT_EQ(s.members[2].kind, lm::SchemaMember::Kind::Integer);
  EXPECT_EQ(s.members[2].minimum, 0);
  EXPECT_EQ(s.members[2].maximum, 100);
  EXPECT_TRUE(calls[0].options.greedy);
  // Left unset: the question asks for greedy generation and gives no temperature.
  EXPECT_FALSE(calls[0].options.temperature);
  EXPECT_EQ(calls[0].options.max_tokens, 48);
}

TEST(OnDeviceLm, OneTransitionAsksOnlyForTheCamera) {
  auto port = std::make_shared<ScriptedPort>();
  port->script(members("close"));
  lm::OnDeviceLm model(port);
  // The reply held only the camera; "cut" is the single offered transition and 0.8 comes from the
  // fixed confidence of 80.
  EXPECT_EQ(
      model.ask("sys", "user", kTwoCameras, R"(["cut"])", 3000),
      R"({"action":"switch","confidence":0.8,"target_camera_id":"close","transition":"cut"})");
  const auto calls = port->calls();
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(calls[0].schema.members.size(), 1u);
  EXPECT_EQ(calls[0].schema.members[0].name, "target_camera_id");
  EXPECT_EQ(calls[0].options.max_tokens, 16);
}

TEST(OnDeviceLm, ConfidenceIsClampedAndWrittenInItsShortestForm) {
  // Values outside the range are clamped first: 140 becomes 100 and is written as 1, and -5
  // becomes 0. In between, 7 is divided to 0.07.
  const std::pair<std::int64_t, const char*> cases[] = {
      {140, "1"}, {-5, "0"}, {100, "1"}, {0, "0"}, {50, "0.5"}, {7, "0.07"}, {99, "0.99"}};
  for (const auto& [confidence, text] : cases) {
    EXPECT_EQ(lm::OnDeviceLm::answer_json("wide", "cut", confidence),
              std::string(R"({"action":"switch","confidence":)") + text +
                  R"(,"target_camera_id":"wide","transition":"cut"})");
  }
}

TEST(OnDeviceLm, ModelErrorsAndMissingMembersBecomeErrTexts) {
  struct Case {
    Reply reply;
    const char* transitions;
    const char* answer;
  };
  Reply failed;
  failed.generated.error = "guardrail violation";
  Reply no_camera;
  no_camera.generated.members["transition"] = std::string("cut");
  Reply number_camera;
  // The member is there but holds an integer, so it is reported just like a missing camera.
  number_camera.generated.members["target_camera_id"] = std::int64_t{3};
  const Case cases[] = {
      {failed, R"(["cut"])", "ERR:guardrail violation"},
      {no_camera, R"(["cut"])", "ERR:the answer has no text member target_camera_id"},
      {number_camera, R"(["cut"])", "ERR:the answer has no text member target_camera_id"},
      {members("wide"), R"(["cut","dissolve"])", "ERR:the answer has no text member transition"},
      {members("wide", "cut"), R"(["cut","dissolve"])",
       "ERR:the answer has no integer member confidence"},
  };
  for (const Case& c : cases) {
    auto port = std::make_shared<ScriptedPort>();
    port->script(c.reply);
    lm::OnDeviceLm model(port);
    EXPECT_EQ(model.ask("sys", "user", kTwoCameras, c.transitions, 3000), c.answer);
    // Every question leaves a prewarmed spare behind, also a failed one.
    EXPECT_TRUE(port->wait([&] { return port->prewarms_.size() == 2 && port->prewarms_[1] == 1; }));
  }
}

TEST(OnDeviceLm, QuestionsWithTheSameInstructionsUseTheSpareSession) {
  auto port = std::make_shared<ScriptedPort>();
  port->script(members("wide"));
  port->script(members("close"));
  port->script(members("wide"));
  lm::OnDeviceLm model(port);
  model.prewarm("sys");
  EXPECT_EQ(port->instructions(), (std::vector<std::string>{"sys"}));
  EXPECT_EQ(port->prewarms(), (std::vector<int>{1}));

  (void)model.ask("sys", "first", kTwoCameras, R"(["cut"])", 3000);
  // The first question used the prewarmed session 1; its last step prewarmed session 2.
  ASSERT_TRUE(port->wait([&] { return port->prewarms_.size() == 2 && port->prewarms_[1] == 1; }));
  (void)model.ask("sys", "second", kTwoCameras, R"(["cut"])", 3000);
  // Session 3 is now the spare for "sys". The next question asks with other instructions, so it
  // never gets to answer.
  ASSERT_TRUE(port->wait([&] { return port->prewarms_.size() == 3 && port->prewarms_[2] == 1; }));
  // Other instructions get a fresh session (4); the spare is then replaced by one for them (5).
  (void)model.ask("other", "third", kTwoCameras, R"(["cut"])", 3000);
  ASSERT_TRUE(port->wait([&] { return port->prewarms_.size() == 5 && port->prewarms_[4] == 1; }));

  const auto calls = port->calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].session, 1);
  EXPECT_EQ(calls[1].session, 2);
  EXPECT_EQ(calls[2].session, 4);
  // One entry per session: the explicit prewarm, a new spare after each "sys" question, then the
  // fresh session and the new spare for "other".
  EXPECT_EQ(port->instructions(),
            (std::vector<std::string>{"sys", "sys", "sys", "other", "other"}));
  EXPECT_EQ(port->prewarms()[3], 0);  // the fresh session answered without a prewarm
}

TEST(OnDeviceLm, ALateAnswerAfterTheDeadlineIsDropped) {
  auto port = std::make_shared<ScriptedPort>();
  Reply slow = members("wide");
  slow.gated = true;
  // The gate keeps this answer back well beyond the 30 ms deadline, so the question can only time
  // out.
  port->script(slow);
  port->script(members("close"));
  {
    // The inner scope destroys the model while its task is still held at the gate.
    lm::OnDeviceLm model(port);
    EXPECT_EQ(model.ask("sys", "user", kTwoCameras, R"(["cut"])", 30), "ERR:timed out after 30 ms");
    ASSERT_EQ(port->calls().size(), 1u);
  }
  // The asker and the model object are gone; the task still owns the cell and the model state.
  port->open_gate();
  // The late task noticed it was cancelled and still prewarmed a spare for its instructions.
  ASSERT_TRUE(port->wait([&] { return port->prewarms_.size() == 2 && port->prewarms_[1] == 1; }));
  {
    std::lock_guard lock(port->mu);
    // ask() set the flag before it returned, and the gate opened after that, so the session is
    // sure to read true.
    EXPECT_TRUE(port->saw_cancel);
  }
}

TEST(OnDeviceLm, AZeroDeadlineTimesOutUnlessTheAnswerIsAlreadyThere) {
  auto port = std::make_shared<ScriptedPort>();
  Reply slow = members("wide");
  slow.gated = true;
  port->script(slow);
  lm::OnDeviceLm model(port);
  // The gated reply cannot be ready, so the check at the deadline finds nothing and the zero
  // appears in the text.
  EXPECT_EQ(model.ask("sys", "user", kTwoCameras, R"(["cut"])", 0), "ERR:timed out after 0 ms");
  port->open_gate();
  // Waits until the late task has come past the gate and made its spare, so the test does not end
  // with it still held there.
  ASSERT_TRUE(port->wait([&] { return port->prewarms_.size() == 2 && port->prewarms_[1] == 1; }));
}

}  // namespace
