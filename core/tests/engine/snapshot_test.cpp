// The engine snapshot: what it reads from sources, cells, cameras and the backend, and its
// compact JSON text byte for byte.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "engine/fixture.h"

namespace brindlecast_core::engine::testing {
namespace {

using backend::testing::Op;
using error::CameraError;
using namespace std::chrono_literals;

using SnapshotTest = EngineTest;

// The JSON of one element of the snapshot's "sources" or "cameras".
std::string json_of(const SourceInfo& s) { return json::to_compact(s); }
// Lets a test compare the text of one camera without spelling out the roles and the other lists.
std::string json_of(const CameraInfo& c) { return json::to_compact(c); }

// Empty values keep their keys: a free role is written as null and an empty list as [].
TEST_F(SnapshotTest, EmptyEngine) {
  EXPECT_EQ(to_json(engine->snapshot()),
            R"({"roles":{"presenter":null,"display":null},"sources":[],"cameras":[]})");
}

// Builds the snapshot by hand, without an engine, so the text depends on the writer alone. Across
// the two sources and two cameras, each optional field appears once with a value and once as null.
TEST(SnapshotJson, EveryFieldInOrder) {
  Snapshot s;
  s.roles = {"cam-1", std::nullopt};
  SourceInfo src;
  src.id = "cam-1";
  // The quotes in the name must come out escaped, as must those in the second camera's last error.
  src.name = "Face \"Cam\"";
  src.kind = config::SourceKind::Webcam{"0x1234"};
  src.status = "running";
  src.error = "io error: busy \u2014 retrying (1/8)";
  src.input_fps = 29.97;
  // The largest unsigned 64-bit value, 2^64 - 1. A detour through a signed type would print -1,
  // and one through double would round it to 18446744073709551616.
  src.frames_in = 18446744073709551615ull;
  src.age_ms = 33;
  s.sources.push_back(src);
  SourceInfo idle;
  idle.id = "tp";
  idle.name = "Bars";
  idle.kind = config::SourceKind::TestPattern{};
  s.sources.push_back(idle);

  CameraInfo cam;
  cam.id = "default";
  cam.name = "BrindleCast Camera";
  cam.width = 1280;
  cam.height = 720;
  cam.fps = 30;
  cam.composition.background = {0, 10, 255};
  config::Layer layer;
  layer.id = "l1";
  layer.source_id = "renderer";
  // Whole numbers among the floats keep a decimal part in the text: 0.0 and 1.0, not 0 and 1. The
  // crop is left at its default, which covers the full source from 0 to 1.
  layer.rect = {0.0f, 0.5f, 0.25f, 1.0f};
  layer.fit = config::Fit::Cover;
  // Written as 0.3, the shortest text for this float. Widening it to double before printing would
  // give 0.30000001192092896.
  layer.opacity = 0.3f;
  cam.composition.layers = {layer};
  cam.running = true;
  cam.output_active = true;
  cam.output_fps = 30.0;
  cam.frames_out = 901;
  cam.dropped_frames = 2;
  cam.push_errors = 1;
  cam.process_ms = 4.125;
  cam.backend = backend::BackendStatus{backend::ConnectionState::Connected, "streaming", 900, 3};
  cam.last_error = std::nullopt;
  s.cameras.push_back(cam);
  // A copy, so the counters repeat in the second element. Only the fields set below may differ in
  // its text.
  CameraInfo off = cam;
  off.id = "off";
  off.composition = {};
  off.output_fps = 0.0;
  off.process_ms = 0.001;
  off.backend = std::nullopt;
  off.last_error = "backend error: no \"device\"";
  s.cameras.push_back(off);

  EXPECT_EQ(
      to_json(s),
      R"({"roles":{"presenter":"cam-1","display":null},"sources":[)"
      R"({"id":"cam-1","name":"Face \"Cam\"","kind":{"type":"webcam","device_id":"0x1234"},"status":"running",)"
      "\"error\":\"io error: busy \u2014 retrying (1/8)\","
      R"("input_fps":29.97,"frames_in":18446744073709551615,"age_ms":33},)"
      R"({"id":"tp","name":"Bars","kind":{"type":"test_pattern"},"status":"","error":null,"input_fps":0.0,)"
      R"("frames_in":0,"age_ms":null}],"cameras":[)"
      R"({"id":"default","name":"BrindleCast Camera","width":1280,"height":720,"fps":30,)"
      R"("composition":{"background":[0,10,255],"layers":[{"id":"l1","source_id":"renderer",)"
      R"("rect":{"x":0.0,"y":0.5,"w":0.25,"h":1.0},"crop":{"x":0.0,"y":0.0,"w":1.0,"h":1.0},"fit":"cover",)"
      R"("visible":true,"opacity":0.3}]},"running":true,"output_active":true,"output_fps":30.0,)"
      R"("frames_out":901,"dropped_frames":2,"push_errors":1,"process_ms":4.125,)"
      R"("backend":{"state":"connected","detail":"streaming","frames_pushed":900,"frames_dropped":3},)"
      R"("last_error":null},)"
      R"({"id":"off","name":"BrindleCast Camera","width":1280,"height":720,"fps":30,)"
      R"("composition":{"background":[0,0,0],"layers":[]},"running":true,"output_active":true,)"
      R"("output_fps":0.0,"frames_out":901,"dropped_frames":2,"push_errors":1,"process_ms":0.001,)"
      R"("backend":null,"last_error":"backend error: no \"device\""}]})");
}

// Before the first frame the age is null rather than 0, since 0 would mean a frame that has just
// arrived. The webcam takes the free presenter role as soon as it is added.
TEST_F(SnapshotTest, SourceWithoutFrames) {
  ASSERT_TRUE(engine->add_source(webcam("W")));
  const auto s = engine->snapshot();
  ASSERT_EQ(s.sources.size(), 1u);
  EXPECT_EQ(
      json_of(s.sources[0]),
      R"({"id":"W","name":"Cam W","kind":{"type":"webcam","device_id":"dev-W"},"status":"","error":null,)"
      R"("input_fps":0.0,"frames_in":0,"age_ms":null})");
  EXPECT_EQ(s.roles, (config::Roles{"W", std::nullopt}));
}

// The measured rate shows while the newest frame is at most 2500 ms old.
TEST_F(SnapshotTest, InputRateUntilTheNewestFrameIsOlderThan2500Ms) {
  ASSERT_TRUE(engine->add_source(display("D")));
  provider->status("D")->set("running");
  // The first of two frames delivered 1000 ms apart, which together close a one-second measuring
  // window.
  provider->deliver("D", 4, 4, {1, 2, 3, 255});
  clock->advance(1000ms);
  provider->deliver("D", 4, 4, {1, 2, 3, 255});  // 2 frames over the first second
  // The cell keeps the rate in hundredths: 2 frames in 1 s is 2.00 per second, stored as 200.
  ASSERT_EQ(engine->source_slot("D")->fps_x100(), 200u);

  // Moves the clock to exactly the limit. An age of 2500 ms still counts as fresh, so the rate
  // shows as 200 / 100 = 2.0.
  clock->advance(2500ms);
  auto s = engine->snapshot().sources.at(0);
  EXPECT_EQ(s.age_ms, 2500u);
  EXPECT_EQ(s.input_fps, 2.0);
  EXPECT_EQ(s.frames_in, 2u);
  EXPECT_EQ(
      json_of(s),
      R"({"id":"D","name":"Display D","kind":{"type":"display","display_id":1},"status":"running",)"
      R"("error":null,"input_fps":2.0,"frames_in":2,"age_ms":2500})");

  // One millisecond further, with no new frame, the age is 2501 and the rate drops to 0.0. The
  // frame count stays, so only the rate depends on freshness.
  clock->advance(1ms);
  s = engine->snapshot().sources.at(0);
  EXPECT_EQ(s.age_ms, 2501u);
  EXPECT_EQ(s.input_fps, 0.0);
  EXPECT_EQ(s.frames_in, 2u);
  EXPECT_EQ(
      json_of(s),
      R"({"id":"D","name":"Display D","kind":{"type":"display","display_id":1},"status":"running",)"
      R"("error":null,"input_fps":0.0,"frames_in":2,"age_ms":2501})");
}

// Adding succeeds although the capture cannot start: the source stays registered and carries the
// error. The text has no retry note yet, because no retry has been made.
TEST_F(SnapshotTest, SourceWhoseFirstStartFailed) {
  provider->fail_always("F", CameraError::io("no such file"));
  ASSERT_TRUE(engine->add_source(video_file("F")));
  const auto s = engine->snapshot().sources.at(0);
  EXPECT_EQ(s.status, "error");
  EXPECT_EQ(s.error, "io error: no such file");
  EXPECT_EQ(s.input_fps, 0.0);
  EXPECT_EQ(
      json_of(s),
      R"({"id":"F","name":"File F","kind":{"type":"video_file","path":"/tmp/a.mp4"},"status":"error",)"
      R"("error":"io error: no such file","input_fps":0.0,"frames_in":0,"age_ms":null})");
}

// Neither list is in alphabetical order, so a snapshot that sorted by id would fail. Sources and
// cameras keep the order in which they were added.
TEST_F(SnapshotTest, SourcesAndCamerasInTheirOrder) {
  for (const char* id : {"z", "a", "m"}) ASSERT_TRUE(engine->add_source(test_pattern(id)));
  for (const char* id : {"c2", "c1"}) ASSERT_TRUE(engine->create_camera_spec(camera_spec(id)));
  const auto s = engine->snapshot();
  std::vector<std::string> ids;
  for (const auto& src : s.sources) ids.push_back(src.id);
  for (const auto& cam : s.cameras) ids.push_back(cam.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"z", "a", "m", "c2", "c1"}));
}

// A camera that has never started still has a backend object, with state "stopped" and zero
// counters. Null is kept for a status call that fails.
TEST_F(SnapshotTest, CameraCreatedAndNeverStarted) {
  ASSERT_TRUE(engine->create_camera_spec(camera_spec("cam", 320, 240, 10)));
  const auto c = engine->snapshot().cameras.at(0);
  EXPECT_EQ(
      json_of(c),
      R"({"id":"cam","name":"Camera","width":320,"height":240,"fps":10,)"
      R"("composition":{"background":[0,0,0],"layers":[]},"running":false,"output_active":false,)"
      R"("output_fps":0.0,"frames_out":0,"dropped_frames":0,"push_errors":0,"process_ms":0.0,)"
      R"("backend":{"state":"stopped","detail":"stopped","frames_pushed":0,"frames_dropped":0},)"
      R"("last_error":null})");
}

// Two cameras are needed to show that a failed status call for one does not disturb the other's
// element.
TEST_F(SnapshotTest, BackendStatusFailureGivesNullAndNothingElseChanges) {
  ASSERT_TRUE(engine->create_camera_spec(camera_spec("a")));
  ASSERT_TRUE(engine->create_camera_spec(camera_spec("b")));
  const auto before = engine->snapshot();
  ASSERT_TRUE(before.cameras.at(0).backend.has_value());

  backend->fail(Op::Status, CameraError::not_found("a"), "a");
  const auto after = engine->snapshot();
  EXPECT_EQ(after.cameras.at(0).backend, std::nullopt);
  EXPECT_EQ(after.cameras.at(1), before.cameras.at(1));
  // Starting from the earlier element and clearing only the backend catches a change in any other
  // field.
  CameraInfo expected = before.cameras.at(0);
  expected.backend = std::nullopt;
  EXPECT_EQ(after.cameras.at(0), expected);
  // The failed status call is not recorded as the camera's last error, which stays null beside the
  // null backend.
  EXPECT_NE(to_json(after).find(R"("process_ms":0.0,"backend":null,"last_error":null})"),
            std::string::npos);
}

// The error of a failed start stays readable in the snapshot while the camera is not running, and
// the next successful start clears it.
TEST_F(SnapshotTest, FailedStartShowsItsErrorUntilAStartSucceeds) {
  ASSERT_TRUE(engine->create_camera_spec(camera_spec("cam")));
  // The trailing 1 limits the failure to a single start, so the second start_camera goes through.
  backend->fail(Op::Start, CameraError::backend("no device"), "cam", 1);
  ASSERT_FALSE(engine->start_camera("cam"));
  auto c = engine->snapshot().cameras.at(0);
  EXPECT_EQ(c.last_error, "backend error: no device");
  EXPECT_FALSE(c.running);
  EXPECT_FALSE(c.output_active);

  ASSERT_TRUE(engine->start_camera("cam"));
  c = engine->snapshot().cameras.at(0);
  EXPECT_EQ(c.last_error, std::nullopt);
  EXPECT_TRUE(c.running);
  EXPECT_TRUE(c.output_active);
  ASSERT_TRUE(c.backend.has_value());
  EXPECT_EQ(c.backend->state, backend::ConnectionState::Connected);

  // Stopping clears both flags: running and output_active.
  ASSERT_TRUE(engine->stop_camera("cam"));
  c = engine->snapshot().cameras.at(0);
  EXPECT_FALSE(c.running);
  EXPECT_FALSE(c.output_active);
}

// Both cameras get the same layers, so removing a source must clean up the composition of each
// camera and not just the first.
TEST_F(SnapshotTest, CompositionIsTheLiveOne) {
  ASSERT_TRUE(engine->add_source(webcam("W")));
  ASSERT_TRUE(engine->add_source(display("D")));
  ASSERT_TRUE(engine->create_camera_spec(camera_spec("a")));
  ASSERT_TRUE(engine->create_camera_spec(camera_spec("b")));
  config::Composition comp;
  comp.background = {5, 6, 7};
  comp.layers = {full_layer("l1", "W"), full_layer("l2", "D"), full_layer("l3", "W")};
  ASSERT_TRUE(engine->set_composition("a", comp));
  ASSERT_TRUE(engine->set_composition("b", comp));
  EXPECT_EQ(engine->snapshot().cameras.at(0).composition, comp);

  // Takes away l1 and l3, which both show W, and leaves l2 and the background colour untouched.
  // The presenter role held by W becomes free while D keeps the display role.
  ASSERT_TRUE(engine->remove_source("W"));
  const auto s = engine->snapshot();
  config::Composition left;
  left.background = {5, 6, 7};
  left.layers = {full_layer("l2", "D")};
  EXPECT_EQ(s.cameras.at(0).composition, left);
  EXPECT_EQ(s.cameras.at(1).composition, left);
  EXPECT_EQ(s.roles, (config::Roles{std::nullopt, "D"}));
}

// The render thread's counters, driven step by step through the manual clock: each push takes
// 1234 µs of clock time, so the last pass lasts exactly that long.
TEST_F(SnapshotTest, CameraCountersComeFromTheRenderThread) {
  // Time moves only when the test or this hook advances the clock, so the measured pass is exactly
  // 1234 / 1000 = 1.234 ms.
  backend->on_push(
      [this](std::string_view, const backend::OutputFrame&) { clock->advance(1234us); });
  ASSERT_TRUE(engine->create_camera_spec(camera_spec("cam", 320, 240, 10)));
  // The render thread must already be in its idle sleep here. If it were not, that sleep could be
  // taken for the one that follows the first push, and the snapshot would be read too early.
  ASSERT_TRUE(clock->wait_for_sleeper(clock->now() + 40ms));  // idling

  // The count has to be read before the action that wakes the thread; read afterwards, it could
  // already include the awaited sleep, and the wait would find no newer one.
  auto n = clock->sleeps();
  ASSERT_TRUE(engine->start_camera("cam"));
  ASSERT_TRUE(clock->wait_for_sleep_after(n));  // one push made, waiting for the next interval
  auto c = engine->snapshot().cameras.at(0);
  EXPECT_EQ(c.frames_out, 1u);
  EXPECT_EQ(c.push_errors, 0u);
  EXPECT_EQ(c.process_ms, 1.234);
  EXPECT_TRUE(c.output_active);
  ASSERT_TRUE(c.backend.has_value());
  EXPECT_EQ(c.backend->frames_pushed, 1u);

  // One refused push, then on to the end of the first one-second window.
  backend->fail(Op::Push, CameraError::transport("queue full"), "cam", 1);
  // At 10 fps the interval is 100 ms, so ten steps cover the one-second window. Each step jumps to
  // the thread's own deadline and then waits until it sleeps again.
  for (int i = 0; i < 10; ++i) {
    n = clock->sleeps();
    clock->advance_to(clock->next_sleeper());
    ASSERT_TRUE(clock->wait_for_sleep_after(n));
  }
  c = engine->snapshot().cameras.at(0);
  const auto stats = engine->camera_state("cam")->stats;
  // A refused push still counts as a frame out: 1 from the start plus 10 steps gives 11, one of
  // them an error.
  EXPECT_EQ(c.frames_out, 11u);
  EXPECT_EQ(c.push_errors, 1u);
  EXPECT_EQ(c.dropped_frames, stats.dropped);
  // Makes sure the window has closed; otherwise the comparison below could pass as 0 against 0.
  EXPECT_GT(stats.out_fps_x100, 0u);
  EXPECT_EQ(c.output_fps, static_cast<double>(stats.out_fps_x100) / 100.0);
  EXPECT_EQ(c.process_ms, 1.234);
  // The backend counts for itself: of the 11 pushes it took 10 and dropped the refused one.
  EXPECT_EQ(c.backend->frames_pushed, 10u);
  EXPECT_EQ(c.backend->frames_dropped, 1u);
}

}  // namespace
}  // namespace brindlecast_core::engine::testing
