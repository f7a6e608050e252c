// Virtual cameras: limits, creation, configuration changes, start and stop, compositions,
// release and shutdown.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "engine/fixture.h"
#include "log/log.h"

namespace brindlecast_core::engine::testing {
namespace {

using backend::testing::Op;
using error::CameraError;

using CamerasTest = EngineTest;

// One requested size and frame rate, and whether the engine should take it.
struct LimitCase {
  std::uint32_t w, h, fps;
  bool accepted;
};

// The accepted rows sit on the limits, 160 x 120 at 1 fps and 3840 x 2160 at 60 fps, and the
// refused ones lie just outside. 1281 and 721 are within range and fail because both sides must be
// even.
TEST_F(CamerasTest, SizeAndRateLimits) {
  const std::vector<LimitCase> cases = {
      {160, 120, 1, true},    {3840, 2160, 60, true},  {1280, 720, 30, true},
      {3842, 720, 30, false}, {1280, 2162, 30, false}, {1281, 720, 30, false},
      {1280, 721, 30, false}, {158, 720, 30, false},   {1280, 118, 30, false},
      {1280, 720, 0, false},  {1280, 720, 61, false},  {0, 0, 0, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "c" + std::to_string(n++);
    auto r = engine->create_camera_spec(camera_spec(id, c.w, c.h, c.fps));
    if (c.accepted) {
      EXPECT_TRUE(r) << id;
    } else {
      ASSERT_FALSE(r) << id;
      // The text carries the rejected numbers and the name, so a user can see which request
      // failed. "invalid argument: " is put in front by the error kind and isn't part of the
      // detail string.
      EXPECT_EQ(r.error().message(), "invalid argument: bad camera config " + std::to_string(c.w) +
                                         "x" + std::to_string(c.h) + "@" + std::to_string(c.fps) +
                                         " 'Camera'");
      EXPECT_EQ(engine->camera_state(id), std::nullopt);
    }
  }
  EXPECT_EQ(engine->camera_states().size(), 3u);
  EXPECT_EQ(backend->count(Op::Create), 3u);  // refused configurations never reach the backend
}

// An id and display name pair; the expected result depends on both, since an empty id is refused
// even with a good name.
struct NameCase {
  std::string id;
  std::string name;
  bool accepted;
};

// Two separate rules apply to the name: something must remain after trimming Unicode white space,
// and the untrimmed text may have at most 64 bytes. Trimming is only used for the first check, so
// " x " is stored with its spaces.
TEST_F(CamerasTest, IdAndNameLimits) {
  const std::vector<NameCase> cases = {
      {"a", "Studio", true},
      {"b", " x ", true},
      {"c", std::string(64, 'n'), true},
      {"d", std::string(62, 'n') + "\xC3\xA9", true},  // 64 bytes with a two-byte character
      {"e", "", false},
      {"f", "   ", false},
      {"g", "\t\n\u3000\u00A0\u2028", false},  // Unicode white space only
      {"h", std::string(65, 'n'), false},
      {"i", std::string(60, 'n') + "     ", false},  // 65 bytes as given, 60 after trimming
      {"", "Nameless", false},
  };
  for (const auto& c : cases) {
    // No layers and not running, so only the id and name can decide the result. Four of the cases
    // succeed, which stays below the limit of eight cameras.
    auto r = engine->create_camera_spec({camera_config(c.id, 320, 240, 10, c.name), {}, false});
    if (c.accepted) {
      EXPECT_TRUE(r) << c.id;
      EXPECT_EQ(camera(c.id).config.name, c.name);  // stored as given
    } else {
      ASSERT_FALSE(r) << c.id;
      // A bad id or name gives the same message as a bad size, even though the size shown,
      // 320x240@10, is fine.
      EXPECT_EQ(r.error(), CameraError::invalid("bad camera config 320x240@10 '" + c.name + "'"));
    }
  }
}

TEST_F(CamerasTest, AtMostEightCamerasAfterTheIdCheck) {
  for (int i = 0; i < 8; ++i)
    ASSERT_TRUE(engine->create_camera_spec(camera_spec("c" + std::to_string(i))));
  auto r = engine->create_camera_spec(camera_spec("c8"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CameraError::invalid("at most 8 cameras"));
  // The engine is full and the id is taken, so both errors would apply. The duplicate must win,
  // because it tells the caller what is wrong with this particular request.
  r = engine->create_camera_spec(camera_spec("c3"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CameraError::already_exists("c3"));
  EXPECT_EQ(backend->count(Op::Create), 8u);
}

// A layer to try, with a label for the failure output and the expected verdict.
struct CompCase {
  const char* what;
  config::Layer layer;
  bool accepted;
};

TEST_F(CamerasTest, LayerNumbersMustBeFinite) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Changes one field of a layer that is otherwise accepted, as the "plain" case confirms. A
  // refusal can then only come from the edited field.
  auto with = [](auto edit) {
    config::Layer l = full_layer("l", "s");
    edit(l);
    return l;
  };
  // Only NaN and infinity are refused; the range isn't checked. Opacity 5, a negative width and
  // 3e38, which is still below the float maximum of about 3.4e38, all pass.
  const std::vector<CompCase> cases = {
      {"plain", with([](auto&) {}), true},
      {"opacity 5", with([](auto& l) { l.opacity = 5.0f; }), true},
      {"rect w -1", with([](auto& l) { l.rect.w = -1.0f; }), true},
      {"huge rect", with([](auto& l) {
         l.rect = {-3e38f, 3e38f, 3e38f, 3e38f};
       }),
       true},
      {"nan opacity", with([nan](auto& l) { l.opacity = nan; }), false},
      {"inf crop w", with([inf](auto& l) { l.crop.w = inf; }), false},
      {"-inf rect x", with([inf](auto& l) { l.rect.x = -inf; }), false},
      {"nan crop y", with([nan](auto& l) { l.crop.y = nan; }), false},
      {"nan rect h", with([nan](auto& l) { l.rect.h = nan; }), false},
  };
  ASSERT_TRUE(engine->create_camera_spec(camera_spec("cam")));
  int n = 0;
  for (const auto& c : cases) {
    config::CameraSpec spec = camera_spec("x" + std::to_string(n++));
    // The layer under test comes second, after a good one, so a check that looked only at the
    // first layer would fail.
    spec.composition.layers = {full_layer("ok", "s"), c.layer};
    // The same layers go through creation, a later composition change and the validator itself.
    // All three must agree, or a composition refused by one route could get in by another.
    const auto created = engine->create_camera_spec(spec);
    const auto set = engine->set_composition("cam", spec.composition);
    const auto direct = validate_comp(spec.composition.layers);
    EXPECT_EQ(created.ok(), c.accepted) << c.what;
    EXPECT_EQ(set.ok(), c.accepted) << c.what;
    EXPECT_EQ(direct.ok(), c.accepted) << c.what;
    if (!c.accepted) {
      EXPECT_EQ(created.error(), CameraError::invalid("non-finite layer value")) << c.what;
      EXPECT_EQ(set.error(), CameraError::invalid("non-finite layer value")) << c.what;
    }
  }
  // The refused compositions never replaced the camera's.
  EXPECT_EQ(camera("cam").version, 1u + 4u);
}

TEST_F(CamerasTest, CreateMakesStoppedCameraAndIgnoresSavedRunningFlag) {
  log::ScopedCapture cap;
  config::CameraSpec spec = camera_spec("cam", 640, 360, 30);
  spec.composition.background = {1, 2, 3};
  spec.composition.layers = {full_layer("l1", "src")};
  // A saved spec can say the camera was running. Creation must ignore that, and the single Create
  // call expected below shows that no Start follows.
  spec.running = true;
  ASSERT_TRUE(engine->create_camera_spec(spec));

  const auto s = camera("cam");
  EXPECT_EQ(s.config, spec.config);
  EXPECT_FALSE(s.running);
  EXPECT_FALSE(s.active);
  EXPECT_FALSE(s.preview);
  EXPECT_EQ(s.last_error, std::nullopt);
  EXPECT_EQ(s.version, 1u);
  EXPECT_EQ(s.composition, spec.composition);
  EXPECT_EQ(s.stats, CameraStats::Values{});
  // The last field of a recorded call tells whether the backend accepted it. Comparing the whole
  // list also rules out extra calls.
  EXPECT_EQ(backend->calls(),
            (std::vector<backend::testing::Call>{{Op::Create, "cam", spec.config, true}}));

  const auto lines = cap->lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "INFO brindlecast_core::engine: camera created camera=\"cam\"");
}

// The backend's own error has to reach the caller with its kind and text intact, and the engine
// must not keep an entry for a camera that the backend doesn't have.
TEST_F(CamerasTest, BackendCreateFailureIsReturnedUnchanged) {
  backend->fail(Op::Create, CameraError::backend("default camera must be 1280x720"));
  auto r = engine->create_camera_spec(camera_spec("cam"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CameraError::backend("default camera must be 1280x720"));
  EXPECT_TRUE(engine->camera_states().empty());
}

// Starting a live camera succeeds without doing anything, so a caller may repeat the request
// without the device being started a second time.
TEST_F(CamerasTest, StartTwiceReachesTheBackendOnce) {
  ASSERT_TRUE(engine->create_camera_spec(camera_spec("cam")));
  ASSERT_TRUE(engine->start_camera("cam"));
  ASSERT_TRUE(engine->start_camera("cam"));
  EXPECT_EQ(backend->count(Op::Start, "cam"), 1u);
  const auto s = camera("cam");
  EXPECT_TRUE(s.active);
  EXPECT_TRUE(s.running);
}

TEST_F(CamerasTest, FailedStartKeepsLastErrorUntilASuccessfulStart) {
  ASSERT_TRUE(engine->create_camera_spec(camera_spec("cam")));
  // The final argument limits the failure to one call, so the second start further down goes
  // through.
  backend->fail(Op::Start, CameraError::transport("extension not running"), "cam", 1);
  auto r = engine->start_camera("cam");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CameraError::transport("extension not running"));
  auto s = camera("cam");
  EXPECT_FALSE(s.active);
  EXPECT_FALSE(s.running);
  // The stored text is the full message with the prefix of its kind, while the returned error
  // holds kind and detail. Only a start that succeeds clears it.
  EXPECT_EQ(s.last_error, "transport error: extension not running");

  ASSERT_TRUE(engine->start_camera("cam"));
  s = camera("cam");
  EXPECT_TRUE(s.active);
  EXPECT_EQ(s.last_error, std::nullopt);
}

// The caller gets the backend's error, but the engine's flags must drop anyway. If they stayed
// set, the camera would count as live with no device behind it, and its settings could not be
// changed.
TEST_F(CamerasTest, StopOfACameraTheBackendLostStillStopsIt) {
  ASSERT_TRUE(engine->create_camera_spec(camera_spec("cam")));
  ASSERT_TRUE(engine->start_camera("cam"));
  backend->set_strict(true);
  ASSERT_TRUE(backend->remove_camera("cam"));  // the device went away behind the engine's back
  auto r = engine->stop_camera("cam");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CameraError::not_found("cam"));
  const auto s = camera("cam");
  EXPECT_FALSE(s.active);
  EXPECT_FALSE(s.running);
}

// The arguments are valid apart from the id, so no other check can answer first. Updates in
// particular test the size limits before anything else.
TEST_F(CamerasTest, UnknownCameraIsNotFound) {
  const auto nf = CameraError::not_found("nope");
  EXPECT_EQ(engine->start_camera("nope").error(), nf);
  EXPECT_EQ(engine->stop_camera("nope").error(), nf);
  EXPECT_EQ(engine->set_composition("nope", {}).error(), nf);
  EXPECT_EQ(engine->set_preview("nope", true).error(), nf);
  EXPECT_EQ(engine->update_camera(camera_config("nope")).error(), nf);
  EXPECT_EQ(engine->camera_state("nope"), std::nullopt);
}

TEST_F(CamerasTest, UpdateOfALiveCamera) {
  ASSERT_TRUE(engine->create_camera_spec(camera_spec("cam")));
  ASSERT_TRUE(engine->start_camera("cam"));
  // Taken after the start, so the later comparison shows that neither the unchanged update nor the
  // refused one reached the backend.
  const auto calls = backend->calls().size();
  // Identical settings are accepted even while live, because there is nothing to change. Real
  // changes need a stopped camera, as they remove and re-create the device.
  EXPECT_TRUE(engine->update_camera(camera_config("cam")));  // the same values
  auto r = engine->update_camera(camera_config("cam", 320, 240, 10, "Renamed"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CameraError::invalid("stop the camera before changing its settings"));
  EXPECT_EQ(camera("cam").config, camera_config("cam"));
  EXPECT_EQ(backend->calls().size(), calls);
  // The limits come before everything else.
  r = engine->update_camera(camera_config("cam", 321, 240, 10));
  EXPECT_EQ(r.error(), CameraError::invalid("bad camera config 321x240@10 'Camera'"));
}

// The backend is given no way to edit a camera, so a change is a Remove followed by a Create with
// the new values. The order matters because both calls use the same id.
TEST_F(CamerasTest, UpdateRecreatesTheCameraInTheBackend) {
  ASSERT_TRUE(engine->create_camera_spec(camera_spec("cam")));
  const auto next = camera_config("cam", 640, 480, 25, "BrindleCast Camera");
  ASSERT_TRUE(engine->update_camera(next));
  EXPECT_EQ(camera("cam").config, next);
  const auto calls = backend->calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1], (backend::testing::Call{Op::Remove, "cam", std::nullopt, true}));
  EXPECT_EQ(calls[2], (backend::testing::Call{Op::Create, "cam", next, true}));
}

TEST_F(CamerasTest, RefusedRemoveKeepsTheOldConfiguration) {
  ASSERT_TRUE(engine->create_camera_spec(camera_spec("cam")));
  // Set up after the camera exists and limited to one call, so it hits the Remove at the beginning
  // of the update.
  backend->fail(Op::Remove, CameraError::backend("busy"), "cam", 1);
  auto r = engine->update_camera(camera_config("cam", 640, 480, 25));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CameraError::backend("busy"));
  EXPECT_EQ(camera("cam").config, camera_config("cam"));
  // The only Create is the original one: once Remove is refused, the update must stop, as the old
  // device is still there.
  EXPECT_EQ(backend->count(Op::Create), 1u);
}

TEST_F(CamerasTest, RefusedCreateOnUpdateGivesTheBackendItsOldCameraBack) {
  ASSERT_TRUE(engine->create_camera_spec(camera_spec("cam")));
  backend->set_strict(true);
  // Fails just the first Create of the update, the one with the new settings. The second, which
  // puts the old settings back, succeeds.
  backend->fail(Op::Create, CameraError::backend("size not allowed"), "cam", 1);
  const auto next = camera_config("cam", 1920, 1080, 30);
  auto r = engine->update_camera(next);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CameraError::backend("size not allowed"));
  EXPECT_EQ(camera("cam").config, camera_config("cam"));

  const auto calls = backend->calls();
  // The expected sequence is the first Create, Remove, the refused Create with the new settings,
  // then a Create with the old ones. Without the last step the engine would list a camera that the
  // backend had already dropped.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[1].op, Op::Remove);
  EXPECT_EQ(calls[2], (backend::testing::Call{Op::Create, "cam", next, false}));
  EXPECT_EQ(calls[3], (backend::testing::Call{Op::Create, "cam", camera_config("cam"), true}));
  EXPECT_TRUE(backend->known("cam"));
  // Both sides agree, so the camera still starts.
  EXPECT_TRUE(engine->start_camera("cam"));
}

TEST_F(CamerasTest, CameraTheBackendCannotTakeBackIsLogged) {
  ASSERT_TRUE(engine->create_camera_spec(camera_spec("cam")));
  // Two failures cover both the new settings and the attempt to restore the old ones. The engine
  // then keeps its old configuration, and the warning is the only sign that the backend no longer
  // has the camera.
  backend->fail(Op::Create, CameraError::backend("device gone"), "cam", 2);
  log::ScopedCapture cap(log::Level::Warn);
  auto r = engine->update_camera(camera_config("cam", 640, 480, 25));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CameraError::backend("device gone"));
  EXPECT_EQ(camera("cam").config, camera_config("cam"));
  ASSERT_EQ(cap->size(), 1u);
  EXPECT_EQ(cap->lines()[0],
            "WARN brindlecast_core::engine: could not re-create camera camera=\"cam\" "
            "error=\"backend error: device gone\"");
}

// Versions start at 1 on creation, so the three changes give 2, 3 and 4. A reader can compare
// versions to notice a new composition without comparing the layers.
TEST_F(CamerasTest, SetCompositionRaisesTheVersionByOne) {
  ASSERT_TRUE(engine->create_camera_spec(camera_spec("cam")));
  ASSERT_TRUE(engine->start_camera("cam"));  // allowed while live
  config::Composition comp;
  comp.background = {9, 8, 7};
  for (int i = 1; i <= 3; ++i) {
    comp.layers.push_back(full_layer("l" + std::to_string(i), "s"));
    ASSERT_TRUE(engine->set_composition("cam", comp));
    const auto s = camera("cam");
    EXPECT_EQ(s.version, 1u + static_cast<std::uint64_t>(i));
    EXPECT_EQ(s.composition, comp);
  }
}

TEST_F(CamerasTest, RemovingASourceDropsItsLayersFromEveryCamera) {
  ASSERT_TRUE(engine->add_source(display("d")));
  ASSERT_TRUE(engine->add_source(webcam("w")));
  config::CameraSpec a = camera_spec("a");
  // The layers of "d" stand on both sides of the one for "w", so the removal has to find all
  // matches and keep the rest.
  a.composition.layers = {full_layer("1", "d"), full_layer("2", "w"), full_layer("3", "d")};
  ASSERT_TRUE(engine->create_camera_spec(a));
  ASSERT_TRUE(engine->create_camera_spec(camera_spec("b")));

  ASSERT_TRUE(engine->remove_source("d"));
  const auto sa = camera("a");
  ASSERT_EQ(sa.composition.layers.size(), 1u);
  EXPECT_EQ(sa.composition.layers[0].id, "2");
  // Two layers are dropped but the version rises only once, since the removal is a single change
  // to the composition.
  EXPECT_EQ(sa.version, 2u);
  EXPECT_EQ(camera("b").version, 2u);  // also for a camera without such a layer
  EXPECT_EQ(engine->roles().display, std::nullopt);
}

TEST_F(CamerasTest, ShutdownStopsLiveCamerasJoinsThreadsAndReleasesCaptures) {
  ASSERT_TRUE(engine->add_source(webcam("w")));
  ASSERT_TRUE(engine->create_camera_spec(camera_spec("live")));
  ASSERT_TRUE(engine->create_camera_spec(camera_spec("idle")));
  ASSERT_TRUE(engine->start_camera("live"));
  // Preview makes the idle camera do work without being live. Shutdown must end that work too, but
  // must not send a Stop for a device that was never started.
  ASSERT_TRUE(engine->set_preview("idle", true));

  engine->shutdown();
  EXPECT_EQ(backend->count(Op::Stop, "live"), 1u);
  EXPECT_EQ(backend->count(Op::Stop, "idle"), 0u);
  EXPECT_TRUE(engine->camera_states().empty());
  EXPECT_TRUE(engine->source_states().empty());
  EXPECT_EQ(engine->source_slot("w"), nullptr);
  EXPECT_EQ(provider->live("w"), 0);
  // Every render thread has ended: nobody sleeps on the clock any more.
  EXPECT_EQ(clock->sleeping(), 0u);
}

// ---- render threads that cannot be started ----

class SpawnFailureTest : public EngineTest {
 protected:
  // Number of coming thread starts to refuse. Each refusal uses one up, so after setting it to 1
  // the next attempt fails and the one after it works.
  std::atomic<int> refuse{0};
  // Replaces the fixture's own setup without calling it, so backend and provider must already
  // exist at this point. The hook reads the counter on each call, which lets a test change it
  // after the engine has been created.
  void SetUp() override {
    EngineOptions o = options();
    o.start_thread = [this](const std::string& name,
                            std::function<void()> body) -> Result<std::thread> {
      if (refuse.load() > 0) {
        refuse.fetch_sub(1);
        return Err("Resource temporarily unavailable");
      }
      return start_named_thread(name, std::move(body));
    };
    engine = Engine::create(backend, provider, std::nullopt, o);
  }
};

// A camera without a render thread must not remain on either side. If the backend kept it, the id
// would be in use there while the engine knew nothing of it.
TEST_F(SpawnFailureTest, CreateReturnsTheErrorAndTheBackendForgetsTheCamera) {
  refuse = 1;
  auto r = engine->create_camera_spec(camera_spec("cam"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "io error: spawn render thread: Resource temporarily unavailable");
  EXPECT_TRUE(engine->camera_states().empty());
  EXPECT_FALSE(backend->known("cam"));
  // Nothing is left behind: the id can be created again.
  EXPECT_TRUE(engine->create_camera_spec(camera_spec("cam")));
}

TEST_F(SpawnFailureTest, UpdateReportsItAndTheNextStartTriesAgain) {
  ASSERT_TRUE(engine->create_camera_spec(camera_spec("cam")));
  // The thread fails after the backend has taken the new settings. So unlike a refusal by the
  // backend, this error leaves the new configuration in place, and a caller must not read it as
  // "nothing changed".
  refuse = 1;
  auto r = engine->update_camera(camera_config("cam", 640, 480, 10));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "io error: spawn render thread: Resource temporarily unavailable");
  EXPECT_EQ(camera("cam").config, camera_config("cam", 640, 480, 10));  // the backend has it too

  // While no thread can be started, the camera does not go live.
  refuse = 1;
  r = engine->start_camera("cam");
  ASSERT_FALSE(r);
  auto s = camera("cam");
  EXPECT_FALSE(s.active);
  EXPECT_EQ(s.last_error, "io error: spawn render thread: Resource temporarily unavailable");
  // The thread has to exist before the backend is asked to start. Otherwise the device would be
  // live with nothing producing its frames.
  EXPECT_EQ(backend->count(Op::Start), 0u);

  ASSERT_TRUE(engine->start_camera("cam"));
  ASSERT_TRUE(backend->wait_for_pushes("cam", 1));
  // The refusal has been used up, so this start makes the missing thread. A width of 640 shows
  // that it renders with the updated settings.
  EXPECT_EQ(backend->pushes("cam")[0].width, 640u);
}

TEST_F(SpawnFailureTest, PreviewStartsAMissingThread) {
  ASSERT_TRUE(engine->create_camera_spec(camera_spec("cam")));
  // Makes the update fail at the thread, leaving a camera that has its new settings but nothing to
  // render it.
  refuse = 1;
  ASSERT_FALSE(engine->update_camera(camera_config("cam", 640, 480, 10)));
  std::atomic<int> previews{0};
  engine->set_preview_sink(
      [&](std::string_view, std::uint32_t w, std::uint32_t, std::vector<std::uint8_t>) {
        // Counts only pictures with the width of the updated configuration.
        if (w == 640) previews.fetch_add(1);
      });
  refuse = 1;
  auto r = engine->set_preview("cam", true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "io error: spawn render thread: Resource temporarily unavailable");
  EXPECT_TRUE(camera("cam").preview);  // wanted all the same; the next try starts the thread
  ASSERT_TRUE(engine->set_preview("cam", true));
  // At 10 fps the next frame is due after 100 ms. Once the render thread sleeps until that moment
  // it has finished its first frame, and as the clock isn't moved on, exactly one preview can be
  // counted.
  ASSERT_TRUE(clock->wait_for_sleeper(clock->now() + std::chrono::milliseconds(100)));
  EXPECT_EQ(previews.load(), 1);
}

}  // namespace
}  // namespace brindlecast_core::engine::testing
