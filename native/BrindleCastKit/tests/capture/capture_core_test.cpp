// The capture core over scripted capture kinds: description decoding, the rate clamp, ids,
// control, and the callback gate's promises under races (run also under ASan and TSan).

#include "capture_core.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "BrindleCastKit.h"
#include "receiver.h"
#include "scripted_capture.h"

namespace brindlecast_kit::testing {
namespace {

using namespace std::chrono_literals;

// Result of one start: id and error text (taken and released).
struct Start {
  // 0 when nothing was started; running captures have ids above 0.
  std::int64_t id = 0;
  // Empty when the start left the error slot untouched.
  std::optional<std::string> err;
};

// Passes the receiver as the callbacks' raw context, so `r` must live until the capture is
// stopped. The error text belongs to the caller: it is copied, then released with vc_free.
Start start(const ScriptedKinds& kinds, const char* spec, Receiver& r, std::int32_t fps = 30) {
  char* err = nullptr;
  Start s;
  s.id = capture_start(kinds, spec, fps, &Receiver::on_frame, &Receiver::on_status, &r, &err);
  if (err != nullptr) {
    s.err = err;
    vc_free(err);
  }
  return s;
}

// The order matters: callbacks are still allowed until vc_capture_stop returns, and setting
// `stopped` earlier would count them as late.
void stop(std::int64_t id, Receiver& r) {
  vc_capture_stop(id);
  r.stopped.store(true);
}

struct SpecCase {
  const char* spec;
  const char* error;  // null: starts
};

TEST(CaptureCoreTest, CaptureRequestsThatDoNotStart) {
  // Three groups: text that is no object, or a field of the wrong type or range, is invalid; a
  // needed field that is absent or null is missing; a type that is not known is unsupported. A
  // null type counts as invalid, not missing. Display ids must fit 32 bits, so 4294967296 (2^32)
  // is refused, and type names are case-sensitive.
  const SpecCase cases[] = {
      {"", "invalid source spec"},
      {"not json", "invalid source spec"},
      {"[1,2]", "invalid source spec"},
      {R"("display")", "invalid source spec"},
      {R"({"display_id":1})", "invalid source spec"},
      {R"({"type":null,"display_id":1})", "invalid source spec"},
      {R"({"type":7})", "invalid source spec"},
      {R"({"type":"display","display_id":-1})", "invalid source spec"},
      {R"({"type":"display","display_id":"1"})", "invalid source spec"},
      {R"({"type":"display","display_id":1.5})", "invalid source spec"},
      {R"({"type":"display","display_id":4294967296})", "invalid source spec"},
      {R"({"type":"window","window_id":3,"app":5})", "invalid source spec"},
      {R"({"type":"webcam","device_id":"cam","prompt":"yes"})", "invalid source spec"},
      {R"({"type":"display","display_id":1} x)", "invalid source spec"},
      {R"({"type":"webcam"})", "missing device_id"},
      {R"({"type":"webcam","device_id":null})", "missing device_id"},
      {R"({"type":"display"})", "missing display_id"},
      {R"({"type":"window","app":"Editor","title":"notes"})", "missing window_id"},
      {R"({"type":"video_file"})", "missing path"},
      {R"({"type":"file","path":null})", "missing path"},
      {R"({"type":"Webcam","device_id":"cam"})", "unsupported source type Webcam"},
      {R"({"type":"test_pattern"})", "unsupported source type test_pattern"},
      {R"({"type":"renderer"})", "unsupported source type renderer"},
  };
  ScriptedKinds kinds;
  for (const auto& c : cases) {
    Receiver r;
    const Start s = start(kinds, c.spec, r);
    EXPECT_EQ(s.id, 0) << c.spec;
    EXPECT_EQ(s.err, std::optional<std::string>(c.error)) << c.spec;
  }
  // Every refusal came from decoding the description, before a kind was asked to build anything.
  EXPECT_TRUE(kinds.built().empty());
}

// A null description gets the same answer as unreadable text and is never parsed.
TEST(CaptureCoreTest, NullCaptureRequestIsInvalid) {
  ScriptedKinds kinds;
  Receiver r;
  const Start s = start(kinds, nullptr, r);
  EXPECT_EQ(s.id, 0);
  EXPECT_EQ(s.err, "invalid source spec");
}

TEST(CaptureCoreTest, CaptureRequestsBuildTheirKinds) {
  struct Case {
    const char* spec;
    Built built;
  };
  // An absent or null prompt means true, and unknown fields are ignored. Webcams and files are
  // built without a rate, so their fps stays at 0, and files take no prompt, so theirs stays
  // false. The 30 is the default rate of start(). 4294967295 is the largest display id that fits.
  const Case cases[] = {
      {R"({"type":"webcam","device_id":"usb-1"})", {"webcam", "usb-1", "", "", 0, true}},
      {R"({"type":"webcam","device_id":"usb-1","prompt":false})",
       {"webcam", "usb-1", "", "", 0, false}},
      {R"({"type":"webcam","device_id":"usb-1","prompt":null})",
       {"webcam", "usb-1", "", "", 0, true}},
      {R"({"type":"display","display_id":4294967295,"prompt":true})",
       {"display", "4294967295", "", "", 30, true}},
      {R"({"type":"window","window_id":9})", {"window", "9", "", "", 30, true}},
      {R"({"type":"window","window_id":9,"app":"Editor","title":"notes","prompt":false})",
       {"window", "9", "Editor", "notes", 30, false}},
      {R"({"type":"video_file","path":"/v/a.mp4"})", {"file", "/v/a.mp4", "", "", 0, false}},
      {R"({"type":"file","path":"/v/a.mp4"})", {"file", "/v/a.mp4", "", "", 0, false}},
      {R"({"extra":[1,{"x":2}],"type":"display","display_id":2,"device_id":null})",
       {"display", "2", "", "", 30, true}},
  };
  for (const auto& c : cases) {
    ScriptedKinds kinds;
    Receiver r;
    const Start s = start(kinds, c.spec, r);
    ASSERT_GT(s.id, 0) << c.spec;
    EXPECT_FALSE(s.err.has_value());
    // Stopped before the checks below: a failing ASSERT leaves the test at once, and the capture
    // would go on calling a destroyed receiver.
    stop(s.id, r);
    const auto built = kinds.built();
    ASSERT_EQ(built.size(), 1u) << c.spec;
    EXPECT_EQ(built[0].kind, c.built.kind) << c.spec;
    EXPECT_EQ(built[0].target, c.built.target) << c.spec;
    EXPECT_EQ(built[0].app, c.built.app) << c.spec;
    EXPECT_EQ(built[0].title, c.built.title) << c.spec;
    EXPECT_EQ(built[0].fps, c.built.fps) << c.spec;
    EXPECT_EQ(built[0].prompt, c.built.prompt) << c.spec;
  }
}

TEST(CaptureCoreTest, RateIsClampedToOneToSixty) {
  // Pairs of requested and used rate. -5 and 0 are raised to 1, 61 and 120 are lowered to 60, and
  // the bounds themselves pass unchanged.
  const std::pair<std::int32_t, int> cases[] = {{-5, 1},  {0, 1},   {1, 1},   {2, 2},
                                                {30, 30}, {60, 60}, {61, 60}, {120, 60}};
  for (const auto& [fps, used] : cases) {
    ScriptedKinds kinds;
    Receiver r;
    const Start s = start(kinds, R"({"type":"display","display_id":1})", r, fps);
    ASSERT_GT(s.id, 0);
    stop(s.id, r);
    EXPECT_EQ(kinds.built().at(0).fps, used) << fps;
  }
}

TEST(CaptureCoreTest, IdsRiseByOneAndAreNeverReused) {
  ScriptedKinds kinds;
  Receiver r1, r2, r3;
  const Start a = start(kinds, R"({"type":"display","display_id":1})", r1);
  ASSERT_GT(a.id, 0);
  stop(a.id, r1);
  // A start that fails takes no id: `b` below still gets a.id + 1. It also leaves nothing running,
  // so `r2` can be used again.
  const Start bad = start(kinds, R"({"type":"display"})", r2);
  EXPECT_EQ(bad.id, 0);
  const Start b = start(kinds, R"({"type":"display","display_id":1})", r2);
  const Start c = start(kinds, R"({"type":"webcam","device_id":"x"})", r3);
  EXPECT_EQ(b.id, a.id + 1);
  EXPECT_EQ(c.id, b.id + 1);
  stop(b.id, r2);
  stop(c.id, r3);
}

TEST(CaptureCoreTest, FirstStatusComesBeforeStartReturnsAndErrSlotIsLeftAloneOnSuccess) {
  ScriptedKinds kinds;
  Receiver r;
  char sentinel = 0;
  // The slot starts with a pointer that no start could produce, so even writing null to it on
  // success would be noticed.
  char* err = &sentinel;
  const std::int64_t id = capture_start(kinds, R"({"type":"display","display_id":1})", 30,
                                        &Receiver::on_frame, &Receiver::on_status, &r, &err);
  ASSERT_GT(id, 0);
  EXPECT_EQ(err, &sentinel);
  // Read without waiting, which is what shows that the text came before the start returned.
  EXPECT_EQ(r.status_texts(), std::vector<std::string>{"running"});
  {
    std::lock_guard lock(r.mu);
    EXPECT_NE(r.status_thread, std::this_thread::get_id());  // on the capture's queue
  }
  // Three frames give the overlap check several callbacks to judge.
  ASSERT_TRUE(r.wait([](Receiver& x) { return x.frames >= 3; }));
  stop(id, r);
  EXPECT_EQ(r.overlaps.load(), 0);
}

TEST(CaptureCoreTest, FailedStartToleratesNullErr) {
  ScriptedKinds kinds;
  Receiver r;
  // Covers both ways to fail with no error slot: here the description does not decode, and below
  // the kind's constructor throws.
  EXPECT_EQ(capture_start(kinds, "{", 30, &Receiver::on_frame, &Receiver::on_status, &r, nullptr),
            0);
  Script script;
  script.fail_with = "device exploded";
  kinds.set_script(script);
  EXPECT_EQ(capture_start(kinds, R"({"type":"webcam","device_id":"x"})", 30, &Receiver::on_frame,
                          &Receiver::on_status, &r, nullptr),
            0);
}

TEST(CaptureCoreTest, FramesArriveWithTheirRowsAsDelivered) {
  ScriptedKinds kinds;
  Script script;
  script.width = 7;
  script.height = 5;
  // Each row is 7 * 4 = 28 bytes of pixels plus 36 of padding, 64 in all. The callback must
  // receive that stride unchanged, not a repacked 28.
  script.padding = 36;
  kinds.set_script(script);
  Receiver r;
  // Taken before the start from the host clock, as a lower bound for the frame's timestamp.
  const std::uint64_t before = host_ns();
  const Start s = start(kinds, R"({"type":"webcam","device_id":"x"})", r);
  ASSERT_GT(s.id, 0);
  ASSERT_TRUE(r.wait([](Receiver& x) { return x.frames >= 2; }));
  stop(s.id, r);
  // Locked only after the stop: a callback needs this mutex to finish and stop waits for a running
  // callback, so holding it across the stop could deadlock.
  std::lock_guard lock(r.mu);
  EXPECT_EQ(r.width, 7u);
  EXPECT_EQ(r.height, 5u);
  EXPECT_EQ(r.bytes_per_row, 7 * 4 + 36);
  // 7 pixels of 4 bytes; the receiver copies the pixels and leaves the padding out.
  ASSERT_EQ(r.first_row.size(), 28u);
  EXPECT_EQ(r.first_row[4 + 1], 1);  // green byte of pixel 1 is its column
  EXPECT_EQ(r.first_row[3], 255);
  EXPECT_GE(r.ts_ns, before);
}

TEST(CaptureCoreTest, FramesInAnotherPixelFormatAreDropped) {
  ScriptedKinds kinds;
  Script script;
  // Packs four characters into 32 bits, the first in the highest byte, to get a code other than
  // kFourccBGRA.
  script.format = ('N' << 24) | ('V' << 16) | ('1' << 8) | '2';
  kinds.set_script(script);
  Receiver r;
  const Start s = start(kinds, R"({"type":"display","display_id":1})", r);
  ASSERT_GT(s.id, 0);
  // Waits on frames offered to the gate, since none will reach the receiver. Without five offers,
  // a count of zero would prove nothing.
  ASSERT_TRUE(kinds.wait_offered(5));
  stop(s.id, r);
  EXPECT_EQ(r.frame_count(), 0u);
  // Dropped frames are not reported either: the start's text remains the only one.
  EXPECT_EQ(r.status_texts(), std::vector<std::string>{"running"});
}

TEST(CaptureCoreTest, ControlAnswersOnlyForHandledCommandsOfRunningCaptures) {
  ScriptedKinds kinds;
  Script script;
  script.handled_commands = {"pause"};
  kinds.set_script(script);
  Receiver r;
  const Start s = start(kinds, R"({"type":"file","path":"/a.mp4"})", r);
  ASSERT_GT(s.id, 0);
  // Only a command named in the script, sent to a running id, answers 1. An unhandled or null
  // command, an unknown id and 0 all answer 0, as does the same id once it is stopped.
  EXPECT_EQ(vc_capture_control(s.id, "pause", 1), 1);
  EXPECT_EQ(vc_capture_control(s.id, "loop", 1), 0);
  EXPECT_EQ(vc_capture_control(s.id, nullptr, 0), 0);
  EXPECT_EQ(vc_capture_control(s.id + 1000, "pause", 1), 0);
  EXPECT_EQ(vc_capture_control(0, "pause", 1), 0);
  stop(s.id, r);
  EXPECT_EQ(vc_capture_control(s.id, "pause", 1), 0);
  vc_capture_stop(s.id);  // a second stop is ignored
  vc_capture_stop(-4);
}

// The callback holds the gate while stop runs on another thread: stop returns only after the
// callback has finished, and nothing follows.
TEST(CaptureCoreTest, StopWaitsForTheFrameCallbackInProgress) {
  ScriptedKinds kinds;
  Receiver r;
  std::atomic<std::int64_t> id{0};
  std::atomic<bool> stopping{false}, stop_returned{false}, stop_returned_inside{false};
  std::mutex m;
  std::condition_variable cv;
  r.frame_hook = [&](std::uint64_t n) {
    // Only the second frame's callback blocks; the others pass straight through.
    if (n != 2) return;
    {
      std::unique_lock lock(m);
      // Bounded, so that a stopper that never comes makes the test go on instead of hanging it.
      cv.wait_for(lock, 10s, [&] { return stopping.load(); });
      // The stopper is inside vc_capture_stop now or about to be; it must not come back while
      // this callback runs. A short bounded look for the contrary.
      cv.wait_for(lock, 20ms, [&] { return stop_returned.load(); });
    }
    // Records what was seen while this callback was still running; true would mean that stop did
    // not wait for it.
    stop_returned_inside.store(stop_returned.load());
  };
  const Start s = start(kinds, R"({"type":"display","display_id":1})", r);
  ASSERT_GT(s.id, 0);
  id.store(s.id);
  // The receiver counts a frame and releases its mutex before running the hook, so this wait can
  // end while the second callback is still blocked in there.
  ASSERT_TRUE(r.wait([](Receiver& x) { return x.frames >= 2; }));
  std::thread stopper([&] {
    {
      // Changing the flag under `m` keeps the wake-up from being lost between the hook's check of
      // the flag and its wait.
      std::lock_guard lock(m);
      stopping.store(true);
    }
    cv.notify_all();
    vc_capture_stop(id.load());
    r.stopped.store(true);
    {
      std::lock_guard lock(m);
      stop_returned.store(true);
    }
    cv.notify_all();
  });
  // Joined before the checks, so the stop has returned and its flags are final.
  stopper.join();
  EXPECT_FALSE(stop_returned_inside.load());
  EXPECT_EQ(r.frame_count(), 2u);
  EXPECT_EQ(r.late.load(), 0);
  EXPECT_EQ(r.overlaps.load(), 0);
}

// A frame callback stops its own capture: the stop returns inside the callback, the callback
// finishes, and no callback follows.
TEST(CaptureCoreTest, StopFromInsideACallback) {
  ScriptedKinds kinds;
  Receiver r;
  std::atomic<std::int64_t> id{0};
  std::atomic<bool> returned{false};
  r.frame_hook = [&](std::uint64_t n) {
    if (n != 3) return;
    vc_capture_stop(id.load());
    r.stopped.store(true);
    returned.store(true);
  };
  const Start s = start(kinds, R"({"type":"window","window_id":4})", r);
  ASSERT_GT(s.id, 0);
  id.store(s.id);
  ASSERT_TRUE(r.wait([](Receiver& x) { return x.frames >= 3; }));
  // The frame count reaches 3 before the hook runs, so this second wait is needed to know that the
  // stop inside the callback has returned.
  ASSERT_TRUE(r.wait([&](Receiver&) { return returned.load(); }));
  // Time for a further frame to show up if the queue still ticked: let another capture run.
  Receiver other;
  // The second capture serves as a clock: while it delivers ten frames, a first queue that still
  // ticked would have had time to deliver a fourth.
  const Start o = start(kinds, R"({"type":"window","window_id":5})", other);
  ASSERT_GT(o.id, 0);
  ASSERT_TRUE(other.wait([](Receiver& x) { return x.frames >= 10; }));
  stop(o.id, other);
  EXPECT_EQ(r.frame_count(), 3u);
  EXPECT_EQ(r.late.load(), 0);
  // The id is gone although its stop was called from the capture's own callback.
  EXPECT_EQ(vc_capture_control(s.id, "x", 0), 0);
}

// A constructor that fails after its queue delivered frames: the start fails with its text and
// no callback follows the failed start.
TEST(CaptureCoreTest, ConstructorFailingHalfWay) {
  // Runs with a constructor that ends its queue before it fails, and with one that leaves it
  // running; the caller must see the same result in both.
  for (const bool leak : {false, true}) {
    ScriptedKinds kinds;
    Script script;
    script.fail_with = "camera busy or unavailable (in use by another app?): busy";
    script.frames_before_failure = 3;
    script.leak_on_failure = leak;
    kinds.set_script(script);
    Receiver r;
    const Start s = start(kinds, R"({"type":"webcam","device_id":"x"})", r);
    // There is no id to stop after a failure, so callbacks are forbidden from the moment the start
    // returns.
    r.stopped.store(true);
    EXPECT_EQ(s.id, 0);
    EXPECT_EQ(s.err, script.fail_with);
    // At least three, because the queue may deliver more before the constructor fails.
    EXPECT_GE(r.frame_count(), 3u);
    EXPECT_EQ(r.status_texts(), std::vector<std::string>{"running"});
    if (leak) {
      // The faulty constructor's queue goes on offering frames; the closed gate drops them.
      const std::uint64_t offered = kinds.frames_offered();
      // Counts from the current total, so the five offers are made after the failed start has
      // returned.
      ASSERT_TRUE(kinds.wait_offered(offered + 5));
      kinds.end_leaked();
    }
    EXPECT_EQ(r.late.load(), 0) << leak;
  }
}

// Many captures started and stopped at random moments while frames flow, from several threads.
TEST(CaptureCoreTest, StartStopRacesKeepTheGatePromises) {
  ScriptedKinds kinds;
  constexpr int kThreads = 4;
  constexpr int kRounds = 25;
  std::vector<std::thread> threads;
  std::atomic<int> late{0}, overlaps{0}, started{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // A new receiver each round, destroyed right after its stop: a callback that came later
        // would use a dead object, which ASan can report.
        Receiver r;
        const Start s = start(kinds, R"({"type":"display","display_id":1})", r, 60);
        // A failed start is skipped here but not lost: the count of started captures would then
        // miss the 100 expected below.
        if (s.id == 0) continue;
        started.fetch_add(1);
        // Varies the moment of the stop from 0 to 3 frames, offset by thread: thread 2 in round 3
        // waits for 5 % 4 = 1 frame. With 0 the stop follows the start at once.
        const std::uint64_t want = static_cast<std::uint64_t>((t + i) % 4);
        (void)r.wait([&](Receiver& x) { return x.frames >= want; });
        // Adds control calls to the race in every third round. The default script handles no
        // commands, so the answer is of no interest.
        if (i % 3 == 0) (void)vc_capture_control(s.id, "pause", 1);
        stop(s.id, r);
        // Added up only after the stop has returned, when no callback may change the counters any
        // more.
        late.fetch_add(r.late.load());
        overlaps.fetch_add(r.overlaps.load());
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(started.load(), kThreads * kRounds);
  EXPECT_EQ(late.load(), 0);
  EXPECT_EQ(overlaps.load(), 0);
}

}  // namespace
}  // namespace brindlecast_kit::testing
