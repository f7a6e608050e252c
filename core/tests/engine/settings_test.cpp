// The settings holders and their setters.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <thread>
#include <string>
#include <vector>

#include "engine/fixture.h"

namespace brindlecast_core::engine::testing {
namespace {

using error::CameraError;

using SettingsTest = EngineTest;

// StartsWithDefaults checks that this is the id of the engine's first studio. It is a string_view,
// so lookups in the state's maps wrap it in std::string.
constexpr std::string_view kStudio = "ceo_office";

// perf_prefs starts as nullopt rather than as a default struct, so "never set" can be told apart
// from any stored value.
TEST_F(SettingsTest, StartsWithDefaults) {
  EXPECT_EQ(engine->keying(), keying::KeyingSettings{});
  EXPECT_EQ(engine->director_prefs(), config::DirectorPrefs{});
  EXPECT_EQ(engine->perf_prefs(), std::nullopt);
  EXPECT_EQ(engine->studio_state(), studio::StudioState{});
  ASSERT_FALSE(engine->studios().empty());
  EXPECT_EQ(engine->studios()[0].id, kStudio);
}

// A refused set must leave the earlier accepted settings in place, so the good set is stored first
// and read back after the bad one.
TEST_F(SettingsTest, SetKeyingValidatesFirst) {
  keying::KeyingSettings good;
  good.edge_softness = 1.0f;
  good.seg_every = 4;
  ASSERT_TRUE(engine->set_keying(good));
  EXPECT_EQ(engine->keying(), good);

  keying::KeyingSettings bad = good;
  // The copy differs from the accepted set in scale alone, so the refusal can only come from that
  // field.
  bad.scale = 3.01f;
  auto r = engine->set_keying(bad);
  ASSERT_FALSE(r);
  // Comparing with validate()'s own result shows that the setter passes the error on unchanged,
  // and keeps the test free of its wording.
  EXPECT_EQ(r.error(), bad.validate().error());
  EXPECT_EQ(r.error().kind(), error::ErrorKind::Invalid);
  EXPECT_EQ(engine->keying(), good);
}

// Reset returns auto_keying, fallback, x and scale to their defaults but carries seg_quality and
// seg_every over. The expected value is therefore a default struct with just those two filled in.
TEST_F(SettingsTest, ResetKeyingKeepsSegmentationChoices) {
  keying::KeyingSettings k;
  k.auto_keying = false;
  k.fallback = keying::Fallback::Hide;
  k.seg_quality = keying::SegQuality::Balanced;
  k.seg_every = 3;
  k.x = 0.1f;
  k.scale = 2.0f;
  ASSERT_TRUE(engine->set_keying(k));
  engine->reset_keying();
  keying::KeyingSettings expected;
  expected.seg_quality = keying::SegQuality::Balanced;
  expected.seg_every = 3;
  EXPECT_EQ(engine->keying(), expected);
}

TEST_F(SettingsTest, PerfAndDirectorPrefs) {
  config::PerfPrefs p{true, false, 15, 1280, true};
  engine->set_perf_prefs(p);
  EXPECT_EQ(engine->perf_prefs(), p);

  // The setter takes a function that edits the stored prefs in place. The second call touches only
  // the nested dissolve time, so enabled and profile must survive from the first.
  engine->set_director_prefs([](config::DirectorPrefs& d) {
    d.enabled = true;
    d.profile = "calm";
  });
  engine->set_director_prefs([](config::DirectorPrefs& d) { d.transitions.dissolve_ms = 400; });
  const auto d = engine->director_prefs();
  EXPECT_TRUE(d.enabled);
  EXPECT_EQ(d.profile, "calm");
  EXPECT_EQ(d.transitions.dissolve_ms, 400u);
}

// The arguments reach six setter calls with an id that no studio has. Each must answer with the
// same error and leave the whole state as it was.
TEST_F(SettingsTest, UnknownStudioIsRefusedByEveryStudioSetter) {
  const auto before = engine->studio_state();
  // Wrapping the calls in std::function lets one loop check setters with different parameters.
  // Clearing a placement with nullopt is listed too: it succeeds on a known studio with nothing
  // stored, but the id is still checked.
  const std::vector<std::function<CameraResult<>()>> calls = {
      [&] { return engine->set_active_studio("attic"); },
      [&] { return engine->set_placement("attic", studio::Placement{}); },
      [&] { return engine->set_placement("attic", std::nullopt); },
      [&] {
        return engine->set_look("attic", studio::Look{"warm", "#ffaa00"});
      },
      [&] { return engine->set_display_fit("attic", studio::DisplayFit::Cover); },
      [&] { return engine->set_camera_ai("attic", "wide", false); },
  };
  for (const auto& call : calls) {
    auto r = call();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), CameraError::invalid("unknown studio attic"));
  }
  EXPECT_EQ(engine->studio_state(), before);
}

// Easing is one value for the whole state and its setter takes no studio id, while the display fit
// is kept per studio in a map.
TEST_F(SettingsTest, ActiveStudioEasingAndDisplayFit) {
  ASSERT_TRUE(engine->set_active_studio(kStudio));
  engine->set_easing(studio::Easing::Linear);
  ASSERT_TRUE(engine->set_display_fit(kStudio, studio::DisplayFit::Cover));
  const auto s = engine->studio_state();
  EXPECT_EQ(s.active, std::string(kStudio));
  EXPECT_EQ(s.easing, studio::Easing::Linear);
  EXPECT_EQ(s.display_fit.at(std::string(kStudio)), studio::DisplayFit::Cover);
}

// One placement and the expected answer; the members of the placement are x, y, z and scale in
// that order.
struct PlacementCase {
  studio::Placement placement;
  bool accepted;
};

TEST_F(SettingsTest, PlacementLimits) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<PlacementCase> cases = {
      {{-1.0f, 0.0f, 0.0f, 2.0f}, true},  {{1.0f, 1.0f, -1.0f, 0.5f}, true},
      {{0.0f, 0.0f, 0.0f, 2.01f}, false}, {{0.0f, 0.0f, 0.0f, 0.49f}, false},
      {{0.0f, 0.0f, 1.5f, 1.0f}, false},  {{-1.01f, 0.0f, 0.0f, 1.0f}, false},
      {{nan, 0.0f, 0.0f, 1.0f}, false},   {{0.0f, 0.0f, 0.0f, nan}, false},
      {{0.0f, inf, 0.0f, 1.0f}, false},
  };
  for (const auto& c : cases) {
    // Read anew for each case, since accepted placements change the state. A refused one must
    // leave the value stored by the last accepted case.
    const auto before = engine->studio_state();
    auto r = engine->set_placement(kStudio, c.placement);
    if (c.accepted) {
      ASSERT_TRUE(r);
      EXPECT_EQ(engine->studio_state().placements.at(std::string(kStudio)), c.placement);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(),
                CameraError::invalid("placement out of range (x,y,z in -1..1 m, scale 0.5..2)"));
      EXPECT_EQ(engine->studio_state(), before);
    }
  }
  // Clearing erases the map entry instead of storing a default placement, so the map ends up
  // empty.
  ASSERT_TRUE(engine->set_placement(kStudio, std::nullopt));
  EXPECT_TRUE(engine->studio_state().placements.empty());
  ASSERT_TRUE(engine->set_placement(kStudio, std::nullopt));  // removing nothing is fine
}

// Hex digits of either case are accepted and stored as written, whereas the lighting id must be
// lower case.
TEST_F(SettingsTest, LookIsValidatedAndCanBeRemoved) {
  ASSERT_TRUE(engine->set_look(kStudio, studio::Look{"warm_evening", "#FFaa00"}));
  EXPECT_EQ(engine->studio_state().looks.at(std::string(kStudio)),
            (studio::Look{"warm_evening", "#FFaa00"}));
  // The led value is valid here, so the capital W in the lighting id is what gets the look
  // refused. The earlier look must stay.
  auto r = engine->set_look(kStudio, studio::Look{"Warm", "#ffaa00"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CameraError::invalid("look: lighting is a [a-z_] id, led is #rrggbb"));
  EXPECT_EQ(engine->studio_state().looks.at(std::string(kStudio)).lighting, "warm_evening");
  ASSERT_TRUE(engine->set_look(kStudio, std::nullopt));
  EXPECT_TRUE(engine->studio_state().looks.empty());
}

// Two cameras are the minimum for this test: one to switch off and one that has to stay on.
TEST_F(SettingsTest, CameraAiKeepsOneCameraEnabled) {
  const auto& cams = engine->studios()[0].cameras;
  ASSERT_GE(cams.size(), 2u);
  auto r = engine->set_camera_ai(kStudio, "no_such_camera", false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CameraError::invalid("unknown camera no_such_camera"));

  // Starting at 1 leaves the first camera enabled, so each of these calls succeeds. Switching off
  // index 0 afterwards would leave none and is refused.
  for (std::size_t i = 1; i < cams.size(); ++i)
    ASSERT_TRUE(engine->set_camera_ai(kStudio, cams[i].id, false));
  const auto before = engine->studio_state();
  r = engine->set_camera_ai(kStudio, cams[0].id, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CameraError::invalid("at least one camera must stay AI-enabled"));
  EXPECT_EQ(engine->studio_state(), before);
  // The switches live in the studio state, not in the studio description, so the query needs both
  // the studio and the camera id.
  EXPECT_TRUE(before.ai_enabled(engine->studios()[0], cams[0].id));
  EXPECT_FALSE(before.ai_enabled(engine->studios()[0], cams[1].id));
}

// While a slow capture start is under way, settings and cells stay readable, and a setter
// stores its value.
TEST_F(SettingsTest, ReadersDoNotWaitForTheEngineMutex) {
  ASSERT_TRUE(engine->add_source(webcam("w")));
  // Must come before the adding thread starts, or the capture could start without being held.
  provider->block_starts("slow");
  std::thread adder([&] { EXPECT_TRUE(engine->add_source(display("slow"))); });
  // Without this wait the reads below might run before the add has begun and would prove nothing.
  ASSERT_TRUE(provider->wait_for_blocked_start());

  // The setter gets its own thread because it also needs the engine mutex before it returns.
  // Called directly, it could block the test before release_starts is reached.
  keying::KeyingSettings k;
  k.seg_every = 2;
  std::thread setter([&] { EXPECT_TRUE(engine->set_keying(k)); });
  // The setter stores under the holder's lock and only then takes the engine mutex to save.
  const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The limit is measured in real time, so a setter that never stores ends in a failed expectation
  // instead of an endless loop.
  while (engine->keying().seg_every != 2 && std::chrono::steady_clock::now() < guard)
    std::this_thread::yield();
  EXPECT_EQ(engine->keying().seg_every, 2u)
      << "the setter waited for the engine mutex before storing";
  EXPECT_EQ(engine->director_prefs(), config::DirectorPrefs{});
  EXPECT_EQ(engine->studio_state(), studio::StudioState{});
  EXPECT_EQ(engine->perf_prefs(), std::nullopt);
  EXPECT_EQ(engine->source_slot("w"), provider->slot("w"));

  // The held start has to be released before the joins, since both threads may be waiting on it.
  provider->release_starts();
  adder.join();
  setter.join();
  EXPECT_EQ(engine->source_states().size(), 2u);
}

}  // namespace
}  // namespace brindlecast_core::engine::testing
