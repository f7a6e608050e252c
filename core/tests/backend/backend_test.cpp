/*
 * Checks how a backend status is written as JSON and how RecordingBackend behaves as a camera
 * backend. The backend accepts calls, records each with its outcome, and can be told to fail
 * chosen ones. The tests make calls through the camera interface and then read the record back
 * through calls, count, pushes and last_pixels. Failures are scripted before the calls they are
 * meant for, and strict mode makes calls for an unknown camera fail.
 */
#include "backend/backend.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "support/recording_backend.h"

namespace brindlecast_core::backend {
namespace {

using error::CameraError;
using error::ErrorKind;
using testing::Call;
using testing::Op;
using testing::RecordingBackend;

// Everything but the id is fixed, so two configs made from the same id compare equal in the
// recorded calls.
config::VirtualCameraConfig cam(std::string id) { return {std::move(id), "Cam", 1280, 720, 30}; }

TEST(BackendStatus, WritesCompactJsonInFieldOrder) {
  struct Case {
    BackendStatus status;
    const char* json;
  };
  // The second case holds the largest 64-bit count, which must come out digit for digit, and
  // quotes that must be escaped.
  const Case cases[] = {
      {{ConnectionState::Stopped, "", 0, 0},
       R"({"state":"stopped","detail":"","frames_pushed":0,"frames_dropped":0})"},
      {{ConnectionState::Connected, "streaming to 2 \"clients\"", 18446744073709551615u, 7},
       R"({"state":"connected","detail":"streaming to 2 \"clients\"","frames_pushed":18446744073709551615,"frames_dropped":7})"},
      {{ConnectionState::Disconnected, "sink gone", 3, 1},
       R"({"state":"disconnected","detail":"sink gone","frames_pushed":3,"frames_dropped":1})"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::to_compact(c.status), c.json);
}

TEST(RecordingBackend, AcceptsEveryCallAndRecordsThemInOrder) {
  RecordingBackend b;
  auto dev = b.create_camera(cam("default"));
  ASSERT_TRUE(dev);
  EXPECT_EQ(*dev, "recorded:default");
  EXPECT_TRUE(b.start_camera("default"));
  auto st = b.status("default");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->state, ConnectionState::Connected);
  EXPECT_TRUE(b.stop_camera("default"));
  EXPECT_TRUE(b.remove_camera("default"));
  // Only Create carries a config; the last field tells whether the call succeeded.
  const std::vector<Call> want{{Op::Create, "default", cam("default"), true},
                               {Op::Start, "default", std::nullopt, true},
                               {Op::Status, "default", std::nullopt, true},
                               {Op::Stop, "default", std::nullopt, true},
                               {Op::Remove, "default", std::nullopt, true}};
  EXPECT_EQ(b.calls(), want);
  EXPECT_FALSE(b.known("default"));
  // Not strict: a camera it never saw is accepted too.
  EXPECT_TRUE(b.start_camera("other"));
}

TEST(RecordingBackend, ScriptedFailuresAreUsedUpInOrder) {
  RecordingBackend b;
  b.fail(Op::Start, CameraError::backend("no device"), "a", 2);
  b.fail(Op::Start, CameraError::transport("any"), "", 1);
  // Both scripts match "a", and the one queued first is used. So r1 and r3 take the two "a"
  // failures, r2 takes the any-camera one, and r4 finds none left.
  auto r1 = b.start_camera("a");
  auto r2 = b.start_camera("b");  // "a" failures do not match; the any-camera one does
  auto r3 = b.start_camera("a");
  auto r4 = b.start_camera("a");
  ASSERT_FALSE(r1);
  EXPECT_EQ(r1.error(), CameraError::backend("no device"));
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error(), CameraError::transport("any"));
  ASSERT_FALSE(r3);
  EXPECT_EQ(r3.error(), CameraError::backend("no device"));
  EXPECT_TRUE(r4);
  EXPECT_TRUE(b.started("a"));
  EXPECT_FALSE(b.started("b"));
  // Failed calls count as well: four starts in all, three of them for "a".
  EXPECT_EQ(b.count(Op::Start), 4u);
  EXPECT_EQ(b.count(Op::Start, "a"), 3u);
  EXPECT_FALSE(b.calls()[0].ok);
}

TEST(RecordingBackend, FailedCreateLeavesTheCameraUnknownInStrictMode) {
  RecordingBackend b;
  b.set_strict(true);
  b.fail(Op::Create, CameraError::invalid("size"), "", 1);
  EXPECT_FALSE(b.create_camera(cam("x")));
  // The failed create did not register "x", so strict mode answers not found until a create
  // succeeds.
  auto start = b.start_camera("x");
  ASSERT_FALSE(start);
  EXPECT_EQ(start.error().kind(), ErrorKind::NotFound);
  ASSERT_TRUE(b.create_camera(cam("x")));
  EXPECT_TRUE(b.start_camera("x"));
  EXPECT_TRUE(b.remove_camera("x"));
  auto stop = b.stop_camera("x");
  ASSERT_FALSE(stop);
  EXPECT_EQ(stop.error(), CameraError::not_found("x"));
}

TEST(RecordingBackend, CountsPushesAndKeepsTheLastPicture) {
  RecordingBackend b;
  ASSERT_TRUE(b.create_camera(cam("c")));
  std::vector<std::uint8_t> px(2 * 2 * 4, 9);
  b.fail(Op::Push, CameraError::transport("queue full"), "c", 1);
  OutputFrame f{px, 100, 2, 2, 8};
  EXPECT_FALSE(b.push_frame("c", f));
  // Changing a pixel between the pushes shows that the kept picture is the one from the second
  // push.
  px[0] = 1;
  f.pts_ns = 200;
  EXPECT_TRUE(b.push_frame("c", f));
  const auto pushes = b.pushes("c");
  ASSERT_EQ(pushes.size(), 2u);
  EXPECT_FALSE(pushes[0].ok);
  EXPECT_EQ(pushes[1].pts_ns, 200u);
  EXPECT_EQ(pushes[1].bytes_per_row, 8u);
  EXPECT_EQ(pushes[1].bytes, 16u);
  EXPECT_EQ(b.last_pixels("c"), px);
  auto st = b.status("c");
  ASSERT_TRUE(st);
  // The refused push counts as dropped, not pushed, yet both appear in the record.
  EXPECT_EQ(st->frames_pushed, 1u);
  EXPECT_EQ(st->frames_dropped, 1u);
  EXPECT_EQ(b.count(Op::Push, "c"), 2u);
}

TEST(RecordingBackend, WaitsForPushesFromOtherThreads) {
  RecordingBackend b;
  std::vector<std::uint8_t> px(4, 0);
  int hook_calls = 0;
  b.on_push([&](std::string_view id, const OutputFrame& f) {
    EXPECT_EQ(id, "t");
    EXPECT_EQ(f.width, 1u);
    ++hook_calls;  // only the pushing thread touches it
  });
  std::thread pusher([&] {
    for (int i = 0; i < 5; ++i) (void)b.push_frame("t", OutputFrame{px, std::uint64_t(i), 1, 1, 4});
  });
  EXPECT_TRUE(b.wait_for_pushes("t", 5));
  // Joining first makes the plain int readable here, after the thread's last write to it.
  pusher.join();
  EXPECT_EQ(hook_calls, 5);
  // No sixth push will come, so this wait must end by its time limit.
  EXPECT_FALSE(b.wait_for_pushes("t", 6, std::chrono::milliseconds(1)));
}

}  // namespace
}  // namespace brindlecast_core::backend
