// Source registry, capture retries, roles and slot getters.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "engine/fixture.h"
#include "log/log.h"

namespace brindlecast_core::engine::testing {
namespace {

using error::CameraError;
using error::ErrorKind;
using namespace std::chrono_literals;

using SourcesTest = EngineTest;

// The second webcam finds the presenter role taken, and the window finds the display role taken,
// so neither replaces the earlier holder.
TEST_F(SourcesTest, AddStartsCaptureSharesCellAndFillsFreeRoles) {
  ASSERT_TRUE(engine->add_source(webcam("w1")));
  ASSERT_TRUE(engine->add_source(display("d1")));
  ASSERT_TRUE(engine->add_source(webcam("w2")));
  ASSERT_TRUE(engine->add_source(window("x1")));

  // starts counts every attempt to start a capture, while live counts the handles still held.
  EXPECT_EQ(provider->starts("w1"), 1);
  EXPECT_EQ(provider->live("w1"), 1);
  const auto s = source("w1");
  EXPECT_TRUE(s.capturing);
  EXPECT_EQ(s.error, std::nullopt);
  EXPECT_EQ(s.next_retry, std::nullopt);
  EXPECT_EQ(s.attempts, 0u);
  // The cell handed to the capture is the registered one.
  EXPECT_EQ(engine->source_slot("w1"), provider->slot("w1"));
  // These compare pointers, so an equal copy would not pass: the capture must write into the very
  // cell that readers get.
  EXPECT_EQ(engine->source_status("w1"), provider->status("w1"));
  // The first suitable source of each kind keeps its role.
  EXPECT_EQ(engine->roles().presenter, "w1");
  EXPECT_EQ(engine->roles().display, "d1");

  // The states come back in the order of adding, whatever the ids and kinds.
  std::vector<std::string> order;
  for (const auto& st : engine->source_states()) order.push_back(st.spec.id);
  EXPECT_EQ(order, (std::vector<std::string>{"w1", "d1", "w2", "x1"}));
}

// A test pattern may hold the display role, but only when set_role asks for it. A renderer is
// refused for both roles.
TEST_F(SourcesTest, TestPatternAndRendererTakeNoRoleOnAdd) {
  ASSERT_TRUE(engine->add_source(test_pattern("t")));
  ASSERT_TRUE(engine->add_source(renderer("r")));
  EXPECT_EQ(engine->roles(), config::Roles{});
}

TEST_F(SourcesTest, RepeatedIdIsRefusedAndTheFirstStaysUntouched) {
  ASSERT_TRUE(engine->add_source(webcam("w")));
  // A different kind under the same id, so that an overwritten spec would show in the comparison
  // below.
  auto again = display("w");
  auto r = engine->add_source(again);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CameraError::already_exists("w"));
  EXPECT_EQ(provider->starts("w"), 1);
  EXPECT_EQ(provider->live("w"), 1);
  EXPECT_EQ(source("w").spec, webcam("w"));
  EXPECT_EQ(engine->source_states().size(), 1u);
}

// A source whose capture fails is still added. It gets its role, an error text and a time for the
// first retry.
TEST_F(SourcesTest, FailedStartKeepsSourceWithErrorStatusAndRetryAfterOneSecond) {
  log::ScopedCapture cap;
  provider->fail_always("w", CameraError::permission("camera access"));
  // The time is read before the add so that the retry can be checked exactly; the clock stands
  // still unless a test moves it.
  const auto t0 = clock->now();
  ASSERT_TRUE(engine->add_source(webcam("w")));

  const auto s = source("w");
  EXPECT_FALSE(s.capturing);
  EXPECT_EQ(s.status, "error");
  EXPECT_EQ(s.error, "permission denied: camera access");
  // The first retry is due one second after the failed start.
  EXPECT_EQ(s.next_retry, t0 + 1s);
  EXPECT_EQ(engine->roles().presenter, "w");  // roles follow the spec, not the capture

  const auto events = cap->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, log::Level::Warn);
  EXPECT_EQ(events[0].target, "brindlecast_core::engine");
  EXPECT_EQ(log::format_fields(events[0]),
            "capture failed to start source=\"w\" error=\"permission denied: camera access\"");

  // One millisecond before the due time nothing is tried; at exactly one second the source is
  // started again.
  engine->retry_failed_sources(t0 + 999ms);
  EXPECT_EQ(provider->starts("w"), 1);
  engine->retry_failed_sources(t0 + 1s);
  EXPECT_EQ(provider->starts("w"), 2);
}

// The waits double and then stay at 30 s: 1, 2, 4, 8, 16, 30, 30, 30. Added up, they give the
// seconds expected below: 1, 3, 7, 15, 31, 61, 91 and 121.
TEST_F(SourcesTest, RetriesBackOffThenGiveUp) {
  log::ScopedCapture cap;
  provider->fail_always("w", CameraError::backend("no device"));
  const auto t0 = clock->now();
  ASSERT_TRUE(engine->add_source(webcam("w")));

  // The shell's retry thread ticks once a second.
  std::vector<int> tried_at;
  std::vector<std::string> texts;
  // The time is passed in, so the engine's clock need not move. Running on to 200 s shows that
  // nothing follows the eighth retry, where another 30 s wait would have ended at 151.
  for (int sec = 1; sec <= 200; ++sec) {
    const int before = provider->starts("w");
    engine->retry_failed_sources(t0 + std::chrono::seconds(sec));
    // A changed start count marks the ticks that really tried; the error text is read at once,
    // before a later retry rewrites it.
    if (provider->starts("w") != before) {
      tried_at.push_back(sec);
      texts.push_back(source("w").error.value_or("<none>"));
    }
  }
  EXPECT_EQ(tried_at, (std::vector<int>{1, 3, 7, 15, 31, 61, 91, 121}));
  const std::string dash = " \u2014 ";
  std::vector<std::string> expected;
  // Failures 1 to 7 announce how far the retries have come. The eighth is the last, so its text
  // says that they are over.
  for (int n = 1; n <= 7; ++n) {
    expected.push_back("backend error: no device" + dash + "retrying (" + std::to_string(n) +
                       "/8)");
  }
  expected.push_back("backend error: no device" + dash + "gave up retrying, press Restart");
  EXPECT_EQ(texts, expected);

  const auto s = source("w");
  EXPECT_EQ(s.next_retry, std::nullopt);
  // Only retries are counted. With the first start from add_source the provider has been asked
  // nine times.
  EXPECT_EQ(s.attempts, 8u);
  EXPECT_EQ(s.status, "error");  // retries leave the status cell alone
  EXPECT_EQ(cap->size(), 1u);    // only the first failure is logged
}

TEST_F(SourcesTest, SuccessfulRetryClearsErrorAndLogsAttempt) {
  // The two failures are used up by the start inside add_source and by the first retry, so the
  // second retry succeeds.
  provider->fail_next("w", 2, CameraError::backend("busy"));
  const auto t0 = clock->now();
  ASSERT_TRUE(engine->add_source(webcam("w")));
  engine->retry_failed_sources(t0 + 1s);  // attempt 1 fails: next at +3 s
  EXPECT_EQ(source("w").error, "backend error: busy \u2014 retrying (1/8)");

  // Opened only now, so the warning from the failed first start is not among the captured events.
  log::ScopedCapture cap;
  engine->retry_failed_sources(t0 + 3s);  // attempt 2 succeeds
  const auto s = source("w");
  EXPECT_TRUE(s.capturing);
  EXPECT_EQ(s.error, std::nullopt);
  EXPECT_EQ(s.next_retry, std::nullopt);
  ASSERT_EQ(cap->size(), 1u);
  const auto ev = cap->events()[0];
  EXPECT_EQ(ev.level, log::Level::Info);
  EXPECT_EQ(log::format_fields(ev), "capture recovered source=\"w\" attempt=2");

  // Success clears the due time, so a much later tick starts nothing. The three starts are the
  // first one and two retries.
  engine->retry_failed_sources(t0 + 100s);
  EXPECT_EQ(provider->starts("w"), 3);
  EXPECT_EQ(provider->live("w"), 1);
}

// A running source has no retry time, so a tick long after the add must not start a second
// capture.
TEST_F(SourcesTest, RetryLeavesRunningSourcesAlone) {
  ASSERT_TRUE(engine->add_source(webcam("w")));
  engine->retry_failed_sources(clock->now() + 10s);
  EXPECT_EQ(provider->starts("w"), 1);
}

TEST_F(SourcesTest, RestartStopsOldCaptureClearsCellAndStartsAgain) {
  ASSERT_TRUE(engine->add_source(webcam("w")));
  // Puts a frame in the cell, so that the restart has something to clear.
  provider->deliver("w", 4, 2, {1, 2, 3, 255});
  auto cell = engine->source_slot("w");
  const auto seq = cell->seq();
  ASSERT_TRUE(cell->latest());

  ASSERT_TRUE(engine->restart_source("w"));
  EXPECT_EQ(provider->starts("w"), 2);
  // Two starts but one live handle: a restart must not leave the old capture running beside the
  // new one.
  EXPECT_EQ(provider->live("w"), 1);  // the first handle was released
  EXPECT_FALSE(cell->latest());
  // Emptying the cell moves its sequence number on by one, so a reader that compares numbers can
  // notice that the frame is gone.
  EXPECT_EQ(cell->seq(), seq + 1);
  // Code that already holds the cell keeps seeing the source after a restart and need not fetch it
  // again.
  EXPECT_EQ(engine->source_slot("w"), cell);  // the same cell stays registered
}

// A restart by hand reports the failure to its caller and also opens a new round of automatic
// retries, even after the earlier round has ended.
TEST_F(SourcesTest, FailedRestartReturnsProviderErrorAndHandsOverToRetries) {
  provider->fail_always("w", CameraError::backend("gone"));
  const auto t0 = clock->now();
  ASSERT_TRUE(engine->add_source(webcam("w")));
  // Ticks at exactly the times when retries are due, which uses up all eight.
  for (int sec : {1, 3, 7, 15, 31, 61, 91, 121})
    engine->retry_failed_sources(t0 + std::chrono::seconds(sec));
  ASSERT_EQ(source("w").next_retry, std::nullopt);  // given up

  // restart_source takes no time argument and reads the engine's clock, so the new retry time
  // counts from here and not from t0.
  clock->advance(200s);
  // A marker text: the failed restart must not overwrite it, unlike the failed first start, which
  // sets the status to "error".
  provider->status("w")->set("custom");
  auto r = engine->restart_source("w");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CameraError::backend("gone"));
  auto s = source("w");
  // The error is the plain one again, without a retry note, and the attempt count is back at 0.
  EXPECT_EQ(s.error, "backend error: gone");
  EXPECT_EQ(s.attempts, 0u);
  EXPECT_EQ(s.next_retry, clock->now() + 1s);
  EXPECT_EQ(s.status, "custom");  // the status cell belongs to the capture

  engine->retry_failed_sources(clock->now() + 1s);
  // Counting starts afresh at 1 of 8 rather than going on from the used-up round.
  EXPECT_EQ(source("w").error, "backend error: gone \u2014 retrying (1/8)");
}

TEST_F(SourcesTest, RestartOfGivenUpSourceThatNowWorks) {
  // Nine failures cover the first start and all eight retries, so the tenth start, made by
  // restart_source, is the first to succeed.
  provider->fail_next("w", 9, CameraError::backend("gone"));
  const auto t0 = clock->now();
  ASSERT_TRUE(engine->add_source(webcam("w")));
  for (int sec : {1, 3, 7, 15, 31, 61, 91, 121})
    engine->retry_failed_sources(t0 + std::chrono::seconds(sec));
  ASSERT_TRUE(engine->restart_source("w"));
  const auto s = source("w");
  EXPECT_TRUE(s.capturing);
  EXPECT_EQ(s.error, std::nullopt);
  EXPECT_EQ(s.attempts, 0u);
}

// Calls that act on a source return a not-found error with the id, while the getters answer with a
// null pointer or nullopt.
TEST_F(SourcesTest, UnknownIdsAreNotFound) {
  const auto nf = CameraError::not_found("nope");
  EXPECT_EQ(engine->remove_source("nope").error(), nf);
  EXPECT_EQ(engine->restart_source("nope").error(), nf);
  EXPECT_EQ(engine->control_source("nope", "pause", 1).error(), nf);
  EXPECT_EQ(engine->set_role(config::Role::Display, "nope").error(), nf);
  EXPECT_EQ(engine->source_slot("nope"), nullptr);
  EXPECT_EQ(engine->source_status("nope"), nullptr);
  EXPECT_EQ(engine->source_state("nope"), std::nullopt);
}

// Removing the webcam frees only the presenter role; the display role stays with its holder until
// that source goes as well.
TEST_F(SourcesTest, RemoveStopsCaptureForgetsCellAndClearsRoles) {
  ASSERT_TRUE(engine->add_source(webcam("w")));
  ASSERT_TRUE(engine->add_source(display("d")));
  ASSERT_TRUE(engine->remove_source("w"));
  EXPECT_EQ(provider->live("w"), 0);
  EXPECT_EQ(engine->source_slot("w"), nullptr);
  EXPECT_EQ(engine->roles().presenter, std::nullopt);
  EXPECT_EQ(engine->roles().display, "d");
  ASSERT_TRUE(engine->remove_source("d"));
  EXPECT_EQ(engine->roles(), config::Roles{});
  EXPECT_TRUE(engine->source_states().empty());
  // The id can be registered again, with a fresh cell.
  ASSERT_TRUE(engine->add_source(webcam("w")));
  // The provider's count runs on across both registrations: one start before the removal and one
  // after it.
  EXPECT_EQ(provider->starts("w"), 2);
}

TEST_F(SourcesTest, ControlGoesToTheRunningCapture) {
  provider->accept("v", "pause");
  ASSERT_TRUE(engine->add_source(video_file("v")));
  // The negative value must reach the capture unchanged, as the recorded call below shows.
  EXPECT_TRUE(engine->control_source("v", "pause", -5));
  EXPECT_EQ(provider->controls(), (std::vector<FakeProvider::Control>{{"v", "pause", -5}}));

  // A refused action, a capture without a handle and a failed capture all answer Unsupported.
  EXPECT_EQ(engine->control_source("v", "loop", 1).error(),
            CameraError::unsupported("control loop on v"));
  // The capture starts without giving back a handle. Adding still succeeds, but there is nothing
  // to send a control to.
  provider->no_handle("r");
  ASSERT_TRUE(engine->add_source(renderer("r")));
  EXPECT_EQ(engine->control_source("r", "restart", 0).error(),
            CameraError::unsupported("control restart on r"));
  provider->fail_always("f", CameraError::backend("x"));
  ASSERT_TRUE(engine->add_source(video_file("f")));
  EXPECT_EQ(engine->control_source("f", "pause", 0).error(),
            CameraError::unsupported("control pause on f"));
}

// One source, the role to try it in and whether set_role should take it.
struct RoleCase {
  config::SourceSpec spec;
  config::Role role;
  bool accepted;
};

// Covers six kinds in both roles. Presenter takes only a webcam; Display takes a display, window,
// video file or test pattern.
TEST_F(SourcesTest, RolesAcceptOnlySuitableKinds) {
  const std::vector<RoleCase> cases = {
      {webcam("a"), config::Role::Presenter, true},
      {display("b"), config::Role::Presenter, false},
      {window("c"), config::Role::Presenter, false},
      {video_file("d"), config::Role::Presenter, false},
      {test_pattern("e"), config::Role::Presenter, false},
      {renderer("f"), config::Role::Presenter, false},
      {webcam("g"), config::Role::Display, false},
      {display("h"), config::Role::Display, true},
      {window("i"), config::Role::Display, true},
      {video_file("j"), config::Role::Display, true},
      {test_pattern("k"), config::Role::Display, true},
      {renderer("l"), config::Role::Display, false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(engine->add_source(c.spec));
    // Read after the add, because adding can fill a free role by itself: "b" becomes the display
    // holder that way. Read earlier, that change would be blamed on set_role.
    const auto before = engine->roles();
    auto r = engine->set_role(c.role, c.spec.id);
    const auto after = engine->roles();
    // Picks the role under test, so that an accepted source is looked for in the right place.
    const auto& held = c.role == config::Role::Presenter ? after.presenter : after.display;
    if (c.accepted) {
      EXPECT_TRUE(r) << c.spec.id;
      EXPECT_EQ(held, c.spec.id);
    } else {
      ASSERT_FALSE(r) << c.spec.id;
      const std::string name = c.role == config::Role::Presenter ? "Presenter" : "Display";
      EXPECT_EQ(r.error(), CameraError::unsupported("source " + c.spec.id + " cannot be " + name));
      // A refused request leaves both roles as they were, including the one that was asked for.
      EXPECT_EQ(after, before);
    }
  }
}

// The display takes the role on being added, so the test pattern has to push it out. The slot
// getter then returns the new holder's cell.
TEST_F(SourcesTest, SetRoleReplacesTheEarlierHolder) {
  ASSERT_TRUE(engine->add_source(display("d1")));
  ASSERT_TRUE(engine->add_source(test_pattern("t")));
  ASSERT_TRUE(engine->set_role(config::Role::Display, "t"));
  EXPECT_EQ(engine->roles().display, "t");
  EXPECT_EQ(engine->display_slot(), engine->source_slot("t"));
}

// The getters look up the holder on each call: null without a holder, its registered cell while
// there is one, and null again once it is removed.
TEST_F(SourcesTest, SlotGettersFollowTheRoles) {
  EXPECT_EQ(engine->presenter_slot(), nullptr);
  EXPECT_EQ(engine->display_slot(), nullptr);
  ASSERT_TRUE(engine->add_source(webcam("w")));
  ASSERT_TRUE(engine->add_source(display("d")));
  EXPECT_EQ(engine->presenter_slot(), provider->slot("w"));
  EXPECT_EQ(engine->display_slot(), provider->slot("d"));
  ASSERT_TRUE(engine->remove_source("d"));
  EXPECT_EQ(engine->display_slot(), nullptr);
}

// The display counts as unavailable if its holder failed to start or its status begins with
// "unavailable". Without a holder the answer is false.
TEST_F(SourcesTest, DisplayUnavailable) {
  EXPECT_FALSE(engine->display_unavailable());  // no display role
  ASSERT_TRUE(engine->add_source(display("d")));
  EXPECT_FALSE(engine->display_unavailable());  // running
  provider->status("d")->set("unavailable: display disconnected");
  EXPECT_TRUE(engine->display_unavailable());
  // Ten bytes, one short of the prefix, so the comparison must cope with a status shorter than the
  // text it looks for.
  provider->status("d")->set("unavailabl");  // fewer than the 11 bytes
  EXPECT_FALSE(engine->display_unavailable());
  provider->status("d")->set("running");
  EXPECT_FALSE(engine->display_unavailable());

  provider->fail_always("x", CameraError::permission("screen"));
  ASSERT_TRUE(engine->add_source(window("x")));
  // Needed because "d" already holds the role, so adding the window does not give it to "x".
  ASSERT_TRUE(engine->set_role(config::Role::Display, "x"));
  EXPECT_TRUE(engine->display_unavailable());  // start error
  ASSERT_TRUE(engine->remove_source("x"));
  // The failed source no longer counts once it is removed, although "d" is still registered.
  EXPECT_FALSE(engine->display_unavailable());
}

}  // namespace
}  // namespace brindlecast_core::engine::testing
