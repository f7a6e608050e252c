// MacBackend and driver_status over a scripted virtual-camera client and extension state.
#include "mac/backend.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "extension_config/camera_config.h"
#include "log/log.h"
#include "mac/capture.h"

namespace brindlecast_lib::mac {
namespace {

using brindlecast_core::backend::ConnectionState;
using brindlecast_core::backend::OutputFrame;
using brindlecast_core::config::VirtualCameraConfig;
using brindlecast_core::error::ErrorKind;

// The scripted kit: answers and what it was given.
struct Script {
  // Guards the script once a start runs on a second thread. Tests also touch the fields without
  // it, at points where no other thread is inside the kit.
  std::mutex mu;
  // The defaults describe a healthy extension: writes and starts succeed and the device is
  // present.
  std::int32_t sync_answer = 0, start_answer = 0, present = 1, ext_state = 0, ext_code = 0;
  std::vector<std::int32_t> push_answers;  // front first; 0 when empty
  // Handed to the backend as c_str(), so the pointer holds only until a test assigns a new text.
  std::string ext_error;
  std::vector<std::string> lists, started, stopped, pushed;
  int refreshes = 0;
  // A slow extension: while `hold` is set, ruru_start waits until the test lets it go (bounded,
  // so a start that blocks the test cannot hang it). What ran while a start waited is recorded.
  std::condition_variable cv;
  bool hold = false;
  // Number of ruru_start calls now held back. It is raised and lowered under `mu`, and both
  // wait_for_start and note depend on it.
  int waiting = 0;
  std::vector<std::string> while_waiting;

  // The caller holds `mu`. Outside a held start nothing is recorded, so `while_waiting` lists just
  // the kit calls that overlapped one.
  void note(const std::string& what) {
    if (waiting > 0) while_waiting.push_back(what);
  }
  // Returns silently after ten seconds even if no start arrived; the checks that follow then fail
  // instead of the test hanging.
  void wait_for_start() {
    std::unique_lock l(mu);
    cv.wait_for(l, std::chrono::seconds(10), [&] { return waiting > 0; });
  }
  void release() {
    std::lock_guard l(mu);
    hold = false;
    cv.notify_all();
  }
};
// The kit table holds plain function pointers, which a capturing lambda cannot become, so the
// scripted functions reach the current test's script through this pointer. It is null outside a
// BackendTest.
Script* g = nullptr;

// The table is built once and lives until the program ends, because its users may keep a reference
// to it, as MacCaptureProvider does. Functions not replaced here remain the kit's own.
const KitApi& scripted_api() {
  static const KitApi api = [] {
    KitApi a;
    a.ruru_sync = [](const char* t) {
      std::lock_guard l(g->mu);
      g->lists.push_back(t);
      return g->sync_answer;
    };
    a.ruru_device_present = [](const char*) {
      std::lock_guard l(g->mu);
      g->note("present");
      return g->present;
    };
    a.ruru_start = [](const char* uid, int32_t, int32_t, int32_t, int32_t) {
      std::unique_lock l(g->mu);
      // Recorded before the wait, so a test can see that a start has begun while it is still held.
      g->started.push_back(uid);
      if (g->hold) {
        ++g->waiting;
        g->cv.notify_all();
        // Waiting gives up the lock, which lets status, stop and push calls enter the script
        // meanwhile. The answer is read after the wait, so a test may still change it while the
        // start is held.
        g->cv.wait_for(l, std::chrono::seconds(10), [] { return !g->hold; });
        --g->waiting;
      }
      return g->start_answer;
    };
    a.ruru_stop = [](const char* uid) {
      std::lock_guard l(g->mu);
      g->note("stop");
      g->stopped.push_back(uid);
    };
    a.ruru_push = [](const char* uid, uint32_t, uint32_t, int64_t, const uint8_t*, uint64_t) {
      std::lock_guard l(g->mu);
      g->note("push");
      g->pushed.push_back(uid);
      // Each push uses up one scripted answer; when they run out, pushes succeed.
      if (g->push_answers.empty()) return 0;
      const std::int32_t r = g->push_answers.front();
      g->push_answers.erase(g->push_answers.begin());
      return r;
    };
    a.camera_extension_status = [] { return g->ext_state; };
    a.camera_extension_error = [] { return g->ext_error.c_str(); };
    a.camera_extension_error_code = [] { return g->ext_code; };
    a.refresh_camera_extension = [] { ++g->refreshes; };
    return a;
  }();
  return api;
}

class BackendTest : public ::testing::Test {
 protected:
  // `g` is set after the fixture's members are built and cleared before they are destroyed, so a
  // scripted call from the backend's constructor or destructor would meet a null pointer.
  void SetUp() override { g = &script; }
  void TearDown() override { g = nullptr; }
  Script script;
  MacBackend backend{scripted_api()};
  // Exactly one 16 by 16 frame: 1024 bytes in rows of 64. It must be declared before `frame`,
  // which is initialised from it.
  std::vector<std::uint8_t> px = std::vector<std::uint8_t>(16 * 16 * 4);
  OutputFrame frame{px, 0, 16, 16, 64};
};

// The first hash fills bytes 0 to 7 and the second bytes 8 to 15, high byte first. Then byte 6
// becomes (b & 0x0f) | 0x40 and byte 8 becomes (b & 0x3f) | 0x80, the version 4 and variant marks
// of a UUID. An id that already reads as a UUID, with or without hyphens, braces or the urn
// prefix, keeps its own bytes and is only rewritten in upper case with hyphens.
TEST(DeviceUid, DerivedFromTheIdByTheFixedRules) {
  // "a": FNV-1a from the standard basis 0xaf63dc4c8601ec8c, from the swapped basis
  // 0x789e3e398d3ff5ff; byte 6 0xec -> 0x4c, byte 8 0x78 -> 0xb8.
  // "side": 0x4e0c8a18e635803e and 0x744c06bdce544a2f; byte 6 0x80 -> 0x40, byte 8 0x74 -> 0xb4.
  const struct {
    const char* id;
    const char* uid;
  } cases[] = {
      {"default", "8068CC6B-4E07-4652-B209-09CA6B99AAE5"},
      {"cam2", "B5133290-E838-447A-AF48-4D3494ED3D93"},
      {"presenter", "B66FF346-3132-441B-B290-BD0FC0072AFC"},
      {"a", "AF63DC4C-8601-4C8C-B89E-3E398D3FF5FF"},
      {"side", "4E0C8A18-E635-403E-B44C-06BDCE544A2F"},
      {"b7f6c1d2-0a1b-4c3d-8e9f-a0b1c2d3e4f5", "B7F6C1D2-0A1B-4C3D-8E9F-A0B1C2D3E4F5"},
      {"B7F6C1D20A1B4C3D8E9FA0B1C2D3E4F5", "B7F6C1D2-0A1B-4C3D-8E9F-A0B1C2D3E4F5"},
      {"{b7f6c1d2-0a1b-4c3d-8e9f-a0b1c2d3e4f5}", "B7F6C1D2-0A1B-4C3D-8E9F-A0B1C2D3E4F5"},
      {"urn:uuid:b7f6c1d2-0a1b-4c3d-8e9f-a0b1c2d3e4f5", "B7F6C1D2-0A1B-4C3D-8E9F-A0B1C2D3E4F5"},
  };
  for (const auto& c : cases) EXPECT_EQ(device_uid(c.id), c.uid) << c.id;
  // The last two ids only resemble UUIDs: one ends in Z, the other is too short. They must still
  // give a well-formed uid. Index 14 is the first digit of the third group (8 + 1 + 4 + 1) and
  // index 19 that of the fourth (14 + 4 + 1).
  for (const char* id :
       {"cam2", "presenter", "a", "x", "b7f6c1d2-0a1b-4c3d-8e9f-a0b1c2d3e4fZ", "{b7f6c1d2}"}) {
    const std::string uid = device_uid(id);
    ASSERT_EQ(uid.size(), 36u) << id;
    EXPECT_EQ(uid[14], '4') << id;
    EXPECT_NE(std::string("89AB").find(uid[19]), std::string::npos) << id;
  }
}

TEST_F(BackendTest, DefaultCameraTakesOnlyItsTwoSizes) {
  EXPECT_TRUE(backend.create_camera({"default", "BrindleCast Camera", 1280, 720, 30}).ok());
  // Without the removal the next creation would fail as a duplicate before it could say anything
  // about the size.
  ASSERT_TRUE(backend.remove_camera("default").ok());
  EXPECT_TRUE(backend.create_camera({"default", "BrindleCast Camera", 1920, 1080, 30}).ok());
  ASSERT_TRUE(backend.remove_camera("default").ok());
  // Width and height are checked as a pair: 1280 and 1080 are each allowed, but not together.
  auto r = backend.create_camera({"default", "BrindleCast Camera", 1280, 1080, 30});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Invalid);
  EXPECT_EQ(r.error().text(), "the default camera supports 1280x720 or 1920x1080");
  // The restriction is tied to the id "default"; another camera may have 640x360.
  EXPECT_TRUE(backend.create_camera({"side", "Side", 640, 360, 15}).ok());
  auto dup = backend.create_camera({"side", "Side", 640, 360, 15});
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().kind(), ErrorKind::AlreadyExists);
  EXPECT_EQ(dup.error().text(), "side");
}

// Every write carries the whole set of cameras, so the last list holds all three. What is sorted
// is the keys inside an entry, from "fps" to "width"; the entries are looked up by text, so their
// order is not checked.
TEST_F(BackendTest, TheListHasOneSortedEntryPerCamera) {
  ASSERT_TRUE(backend.create_camera({"default", "BrindleCast Camera", 1280, 720, 30}).ok());
  ASSERT_TRUE(backend.create_camera({"cam2", "Two", 320, 240, 15}).ok());
  ASSERT_TRUE(backend.create_camera({"presenter", "P", 640, 480, 60}).ok());
  auto list = brindlecast_extension::decode_list(script.lists.back());
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list.value().size(), 3u);
  for (
      const char* entry :
      {R"({"fps":30,"height":720,"id":"default","name":"BrindleCast Camera","uuid":"8068CC6B-4E07-4652-B209-09CA6B99AAE5","width":1280})",
       R"({"fps":15,"height":240,"id":"cam2","name":"Two","uuid":"B5133290-E838-447A-AF48-4D3494ED3D93","width":320})"}) {
    EXPECT_NE(script.lists.back().find(entry), std::string::npos) << script.lists.back();
  }
}

TEST_F(BackendTest, AFailedWriteIsRepeatedOnTheNextPollAndLoggedOnce) {
  script.sync_answer = -1;
  // Creation succeeds although the list could not be written. The camera is kept and the backend
  // remembers that a write is owed.
  ASSERT_TRUE(backend.create_camera({"default", "BrindleCast Camera", 1280, 720, 30}).ok());
  EXPECT_TRUE(backend.needs_resync());
  auto start = backend.start_camera("default");
  ASSERT_FALSE(start.ok());
  EXPECT_EQ(start.error().text(),
            "camera extension is not active \u2014 install and approve it in Settings");
  EXPECT_TRUE(script.started.empty());  // no sink stream without a list
  // Code -1 has a sentence of its own about installing and approving; -2 falls into the general
  // one that shows the code.
  script.sync_answer = -2;
  auto other = backend.sync();
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().text(), "could not configure camera extension (code -2)");

  // Opened after the failed writes, so that only the lines of the two polls are counted. The first
  // poll writes the list and settles the debt, the second finds nothing owed, and the message
  // appears once.
  brindlecast_core::log::ScopedCapture cap;
  script.sync_answer = 0;
  backend.resync_if_needed();
  backend.resync_if_needed();
  EXPECT_FALSE(backend.needs_resync());
  int lines = 0;
  for (const auto& e : cap->events())
    lines += e.message == "camera extension device list synchronised";
  EXPECT_EQ(lines, 1);
}

// One camera goes through all the rows: a failed start leaves it Stopped and able to start again,
// so the successful answer comes last. The status keeps a short text with the code, while the
// caller gets a fuller sentence.
TEST_F(BackendTest, StartResultsBecomeStatusesAndErrors) {
  ASSERT_TRUE(backend.create_camera({"default", "BrindleCast Camera", 1280, 720, 30}).ok());
  const struct {
    std::int32_t answer;
    const char* status;
    const char* error;
  } cases[] = {
      {-1, "sink stream unavailable (code -1)",
       "virtual camera device did not appear \u2014 is the extension installed and approved?"},
      {-3, "sink stream unavailable (code -3)", "could not open the camera sink stream (code -3)"},
      {0, "streaming", nullptr},
  };
  for (const auto& c : cases) {
    script.start_answer = c.answer;
    auto r = backend.start_camera("default");
    EXPECT_EQ(r.ok(), c.error == nullptr);
    if (c.error) {
      EXPECT_EQ(r.error().text(), c.error);
    }
    auto s = backend.status("default");
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s.value().detail, c.status);
    EXPECT_EQ(s.value().state,
              c.answer == 0 ? ConnectionState::Connected : ConnectionState::Stopped);
  }
  // The kit is addressed by the derived uid, never by the camera's id.
  EXPECT_EQ(script.started.back(), "8068CC6B-4E07-4652-B209-09CA6B99AAE5");
}

TEST_F(BackendTest, PushResultsCountAndDisconnect) {
  ASSERT_TRUE(backend.create_camera({"cam2", "Two", 16, 16, 30}).ok());
  // This push fails before it reaches the kit.
  auto before = backend.push_frame("cam2", frame);
  ASSERT_FALSE(before.ok());
  EXPECT_EQ(before.error().text(), "camera not started");
  ASSERT_TRUE(backend.start_camera("cam2").ok());
  // Traced through the pushes: 0 counts one frame as pushed, 1 counts a drop, and -2 counts a
  // second drop, marks the camera Disconnected and asks for a resync. That gives 1 pushed and 2
  // dropped before the last 0 is used.
  script.push_answers = {0, 1, -2, 0};
  EXPECT_TRUE(backend.push_frame("cam2", frame).ok());
  EXPECT_TRUE(backend.push_frame("cam2", frame).ok());  // a drop is no error
  auto gone = backend.push_frame("cam2", frame);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().text(), "push failed (code -2)");
  EXPECT_TRUE(backend.needs_resync());
  auto s = backend.status("cam2").value();
  EXPECT_EQ(s.state, ConnectionState::Disconnected);
  EXPECT_EQ(s.detail, "extension disconnected");
  EXPECT_EQ(s.frames_pushed, 1u);
  EXPECT_EQ(s.frames_dropped, 2u);
  // No resync ran in between: a push that succeeds is enough to make the camera Connected again.
  // It does not rewrite the detail, which therefore still speaks of the disconnection.
  EXPECT_TRUE(backend.push_frame("cam2", frame).ok());  // reconnects, the text stays
  s = backend.status("cam2").value();
  EXPECT_EQ(s.state, ConnectionState::Connected);
  EXPECT_EQ(s.detail, "extension disconnected");
  // Presence is asked at the time of the status call, so a missing device turns a Connected camera
  // into Disconnected without any push, and a remark is added to the kept text.
  script.present = 0;
  s = backend.status("cam2").value();
  EXPECT_EQ(s.state, ConnectionState::Disconnected);
  EXPECT_EQ(s.detail, "extension disconnected (device not visible to the system)");
  // Stopping twice succeeds both times, and Stopped takes precedence over the missing device.
  ASSERT_TRUE(backend.stop_camera("cam2").ok());
  ASSERT_TRUE(backend.stop_camera("cam2").ok());
  EXPECT_EQ(backend.status("cam2").value().state, ConnectionState::Stopped);
  // An unknown id gives NotFound with the id as the text from each of the four calls.
  for (auto r : {backend.stop_camera("nope"), backend.remove_camera("nope"),
                 backend.start_camera("nope"), backend.push_frame("nope", frame)}) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::NotFound);
    EXPECT_EQ(r.error().text(), "nope");
  }
}

// Waits (bounded) until the camera's status satisfies `ok`.
template <class Pred>
bool eventually(MacBackend& backend, const char* id, Pred ok) {
  // The steady clock keeps the limit independent of changes to the system time. The camera must
  // exist throughout, because the status is unwrapped without a check.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    if (ok(backend.status(id).value())) return true;
    std::this_thread::yield();
  }
  return false;
}

TEST_F(BackendTest, ResyncReopensStartedCamerasThatLostTheirExtensionWithoutWaitingForThem) {
  ASSERT_TRUE(backend.create_camera({"cam2", "Two", 16, 16, 30}).ok());
  ASSERT_TRUE(backend.start_camera("cam2").ok());
  script.push_answers = {-2};
  ASSERT_FALSE(backend.push_frame("cam2", frame).ok());
  const std::size_t starts = script.started.size();
  // Must be set before the resync, or the reopening start could pass through before the test looks
  // at it.
  script.hold = true;
  // If the start ran on this thread, the call would sit in the scripted wait for up to ten seconds
  // and the check for a waiting start below would fail.
  backend.resync_if_needed();  // returns while the device is still awaited
  script.wait_for_start();
  EXPECT_EQ(backend.status("cam2").value().state, ConnectionState::Disconnected);
  {
    // The reopening start now runs on another thread, so the script is read under its lock.
    std::lock_guard l(script.mu);
    EXPECT_EQ(script.waiting, 1);
    EXPECT_EQ(script.started.size(), starts + 1);
  }
  script.release();
  // The start's result arrives on the other thread, so it is polled for. Waiting for "streaming"
  // also ensures that the held kit call has returned before the fixture clears `g`.
  EXPECT_TRUE(eventually(backend, "cam2", [](const auto& s) {
    return s.state == ConnectionState::Connected && s.detail == "streaming";
  }));
}

// Status polls, stops and removals go on while a start waits for a slow extension; a stop or
// removal that came meanwhile wins over the start.
TEST_F(BackendTest, AStartWaitingForTheExtensionBlocksNothingElse) {
  const struct {
    const char* change;  // what happens while the start waits
    const char* status;  // the status text afterwards ("" when the camera is gone)
  } cases[] = {{"none", "streaming"}, {"stop", "stopped"}, {"remove", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change);
    ASSERT_TRUE(backend.create_camera({"cam2", "Two", 16, 16, 30}).ok());
    // The rows share one script, so the records of the row before must go.
    script.stopped.clear();
    script.while_waiting.clear();
    script.hold = true;
    brindlecast_core::error::CameraResult<> started;
    // `started` is written by this thread and may be read only after the join.
    std::thread starter([&] { started = backend.start_camera("cam2"); });
    script.wait_for_start();
    // A waiting start leaves the status untouched: until the kit answers, the camera is Stopped
    // with the text it got at creation.
    auto polled = backend.status("cam2");
    ASSERT_TRUE(polled.ok());
    EXPECT_EQ(polled.value().state, ConnectionState::Stopped);
    EXPECT_EQ(polled.value().detail, "created");
    EXPECT_FALSE(backend.push_frame("cam2", frame).ok());  // not started yet: no kit call
    const std::string change = c.change;
    if (change == "stop") {
      ASSERT_TRUE(backend.stop_camera("cam2").ok());
    }
    if (change == "remove") {
      ASSERT_TRUE(backend.remove_camera("cam2").ok());
    }
    {
      std::lock_guard l(script.mu);
      // The single "present" comes from the status poll above. A stop and a removal each add a kit
      // stop even though the stream is not open yet, and the refused push adds nothing.
      std::vector<std::string> expected = {"present"};
      if (change != "none") expected.push_back("stop");
      EXPECT_EQ(script.while_waiting, expected);
    }
    script.release();
    starter.join();
    if (change == "none") {
      EXPECT_TRUE(started.ok());
      EXPECT_TRUE(script.stopped.empty());
    } else {
      // Both changes end the waiting start with NotFound, even after a stop, where the camera
      // itself still exists. One of the two kit stops came from the stop or removal, the other
      // from the start closing what it had opened too late.
      ASSERT_FALSE(started.ok());
      EXPECT_EQ(started.error().kind(), ErrorKind::NotFound);
      EXPECT_EQ(started.error().text(), "cam2");
      // The stream the late start opened is closed again.
      EXPECT_EQ(script.stopped.size(), 2u);
    }
    auto after = backend.status("cam2");
    // A removed camera has no status any more. In the other rows it is removed at the end, so that
    // the next row can create "cam2" again.
    if (*c.status == '\0') {
      EXPECT_FALSE(after.ok());
    } else {
      ASSERT_TRUE(after.ok());
      EXPECT_EQ(after.value().detail, c.status);
      EXPECT_EQ(after.value().state,
                change == "none" ? ConnectionState::Connected : ConnectionState::Stopped);
      (void)backend.remove_camera("cam2");
    }
  }
}

// The engine over this backend: its snapshot and stop stay prompt while starting the camera
// waits for the extension's device.
TEST_F(BackendTest, EngineSnapshotAndStopAnswerWhileAStartWaits) {
  // The backend belongs to the fixture, so the shared pointer gets a deleter that does nothing;
  // the default one would delete a member.
  auto engine = brindlecast_core::engine::Engine::create(
      std::shared_ptr<MacBackend>(&backend, [](MacBackend*) {}),
      std::make_shared<MacCaptureProvider>(scripted_api()), std::nullopt);
  brindlecast_core::config::CameraSpec spec;
  spec.config = {"default", "BrindleCast Camera", 1280, 720, 30};
  ASSERT_TRUE(engine->create_camera_spec(spec));
  script.hold = true;
  brindlecast_core::error::CameraResult<> started;
  std::thread starter([&] { started = engine->start_camera("default"); });
  script.wait_for_start();
  // Must return while the start is held. The camera shows no active output yet, and its backend
  // detail is still the one from creation.
  auto snap = engine->snapshot();
  ASSERT_EQ(snap.cameras.size(), 1u);
  EXPECT_FALSE(snap.cameras[0].output_active);
  ASSERT_TRUE(snap.cameras[0].backend);
  EXPECT_EQ(snap.cameras[0].backend->detail, "created");
  ASSERT_TRUE(engine->stop_camera("default"));
  {
    std::lock_guard l(script.mu);
    // The snapshot asked for the device once and the engine's stop reached the kit, both before
    // the start was let go.
    EXPECT_EQ(script.while_waiting, (std::vector<std::string>{"present", "stop"}));
  }
  script.release();
  starter.join();
  ASSERT_FALSE(started.ok());
  // The stop that came during the wait wins: the late start reports NotFound, and the camera
  // neither runs nor has output.
  EXPECT_EQ(started.error().kind(), ErrorKind::NotFound);
  snap = engine->snapshot();
  EXPECT_FALSE(snap.cameras[0].output_active);
  EXPECT_FALSE(snap.cameras[0].running);
  engine->shutdown();
}

TEST_F(BackendTest, DriverStatusWordsAndSentences) {
  const std::string hint =
      "Run BrindleCast from the install tree of the project's release build, where the camera "
      "extension is "
      "installed beside the application.";
  script.ext_error = "Missing entitlement (code 2)";
  const struct {
    // State 3 depends on presence: enabled without a visible device still reads as
    // "activation_requested". In state 4 the codes 2 and 3 mean "unavailable" and append the hint
    // after a full stop, while 9 is a plain "error". The unknown state 42 is answered like 7.
    std::int32_t state, code, present;
    std::string word, detail;
    bool refresh;
  } cases[] = {
      {0, 0, 1, "not_installed", "Camera extension is not installed.", false},
      {1, 0, 1, "activation_requested",
       "Activation requested. If the system prompts for approval, open extension settings.", true},
      {2, 0, 1, "awaiting_approval",
       "Enable BrindleCast in the extension settings \u2192 Camera Extensions.", true},
      {3, 0, 1, "activated", "Camera extension is active.", false},
      {3, 0, 0, "activation_requested",
       "Extension enabled; waiting for the camera device to appear\u2026", false},
      {4, 2, 1, "unavailable", "Missing entitlement (code 2). " + hint, false},
      {4, 3, 1, "unavailable", "Missing entitlement (code 2). " + hint, false},
      {4, 9, 1, "error", "Missing entitlement (code 2)", false},
      {5, 0, 1, "unavailable",
       "This build has no embedded camera extension (development build). " + hint, false},
      {6, 0, 1, "not_installed", "Deactivation requested\u2026", false},
      {7, 0, 1, "not_installed", "Camera extension was removed.", false},
      {8, 0, 1, "awaiting_approval",
       "Restart the computer to finish activating the camera extension.", false},
      {42, 0, 1, "not_installed", "Camera extension was removed.", false},
  };
  for (const auto& c : cases) {
    script.ext_state = c.state;
    script.ext_code = c.code;
    script.present = c.present;
    // The counter runs on across the rows, so the difference is compared. Only states 1 and 2 ask
    // the kit for a refresh.
    const int refreshes = script.refreshes;
    // The sentence comes first in the pair, the status word second.
    const auto [detail, word] = driver_status(scripted_api());
    EXPECT_EQ(word, c.word) << c.state;
    EXPECT_EQ(detail, c.detail) << c.state;
    EXPECT_EQ(script.refreshes - refreshes, c.refresh ? 1 : 0) << c.state;
  }
  script.ext_state = 4;
  script.ext_code = 9;
  // The byte 0xff cannot occur in UTF-8. It is replaced by U+FFFD, so the text handed on stays
  // valid, and the rest of the message is kept.
  script.ext_error = "bad \xff byte";
  EXPECT_EQ(driver_status(scripted_api()).first, "bad \uFFFD byte");
}

}  // namespace
}  // namespace brindlecast_lib::mac
