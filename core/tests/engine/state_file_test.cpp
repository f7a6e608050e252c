// The state file: what every change writes, how a failed write leaves the old file, and how
// restore rebuilds an engine from the file (repairing what it can, skipping what it cannot,
// moving an unreadable file aside).

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <future>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "engine/fixture.h"
#include "engine/state_support.h"
#include "log/log.h"

namespace brindlecast_core::engine::testing {
namespace {

using backend::testing::Op;
using error::CameraError;
namespace fs = std::filesystem;

// The engine must know this id: setters called with it are expected to succeed, and a restored
// placement under it survives while one under "gone" is dropped.
constexpr std::string_view kStudio = "ceo_office";

// Most tests here change the engine and then read the file back through on_disk() or slurp(), or
// write a file first and restore from it. Opening an engine neither reads nor writes the file, so
// a test can put a file in place after SetUp and before it calls restore.
class StateFileTest : public EngineTest {
 protected:
  TempDir dir;
  // Built from dir, so dir must stay declared above it. The data folder does not exist yet when a
  // test starts, which leaves its creation to the first save.
  fs::path path = dir.path() / "data" / "state.json";

  // Does not call the base class's SetUp; it only gives the fixture an engine tied to a file.
  void SetUp() override { engine = open(path); }

  // A new engine on `at`, as in a new process: its own backend and provider unless given.
  std::shared_ptr<Engine> open(const fs::path& at,
                               std::shared_ptr<backend::testing::RecordingBackend> b = nullptr,
                               std::shared_ptr<FakeProvider> p = nullptr) {
    // A null backend or provider falls back to the fixture's own, so engines opened that way share
    // scripted failures and recorded calls. Pass fresh ones where the test must tell the new
    // engine's calls from the old one's.
    EngineOptions o = options();
    o.start_thread = idle_threads();
    return Engine::create(b ? b : backend, p ? p : provider, at, o);
  }

  // A missing or unparsable file is recorded as a non-fatal failure and a default state is
  // returned, so the caller's later comparisons still run. A missing file is parsed as empty text.
  config::PersistedState on_disk() const {
    auto text = slurp(path);
    EXPECT_TRUE(text.has_value()) << path;
    auto state = config::read_state(text.value_or(""));
    EXPECT_TRUE(state) << (state ? "" : state.error());
    return state ? state.value() : config::PersistedState{};
  }

  // The warnings of `cap` with this message.
  static std::vector<log::Event> warnings(const log::ScopedCapture& cap, std::string_view message) {
    // Matches the whole message text and keeps the order of the capture, which lets a test pair
    // the results with expected failures by index.
    std::vector<log::Event> out;
    for (const auto& e : cap->events()) {
      if (e.level == log::Level::Warn && e.message == message) out.push_back(e);
    }
    return out;
  }
  static std::string text_field(const log::Event& e, std::string_view name) {
    const log::FieldValue* v = e.field(name);
    if (!v || !std::holds_alternative<std::string>(*v)) return "<none>";
    return std::get<std::string>(*v);
  }
};

// ---- saving ----

TEST(StateFileNames, TemporaryLockAndAsideFilesLieBesideTheStateFile) {
  // The temporary name replaces the extension, while the lock and aside names are added after it:
  // state.json gives state.tmp. but state.json.lock and state.json.corrupt.
  EXPECT_EQ(temp_prefix_of("/data/app/state.json"), fs::path("/data/app/state.tmp."));
  EXPECT_EQ(lock_path_of("/data/app/state.json"), fs::path("/data/app/state.json.lock"));
  EXPECT_EQ(aside_path_of("/data/app/state.json"), fs::path("/data/app/state.json.corrupt"));
  // A bare name with neither folder nor extension still gets the prefix, with no folder put in
  // front.
  EXPECT_EQ(temp_prefix_of("state"), fs::path("state.tmp."));
}

TEST_F(StateFileTest, EmptyEngineSavesTheExactIndentedText) {
  // A change that adds no source, camera or role, so the remaining values in the file are the
  // defaults.
  engine->set_easing(studio::Easing::Linear);
  // Pins key order, two-space indentation, explicit nulls and the absence of a final newline. The
  // float fields must appear in short form: 0.3f widened to double and printed in full would read
  // 0.30000001192092896 instead of 0.3.
  EXPECT_EQ(slurp(path), std::string(R"({
  "schema_version": 4,
  "sources": [],
  "cameras": [],
  "roles": {
    "presenter": null,
    "display": null
  },
  "keying": {
    "auto_keying": true,
    "edge_softness": 0.3,
    "mask_stabilization": 0.5,
    "x": 0.5,
    "y": 0.5,
    "scale": 1.0,
    "fallback": "original",
    "seg_quality": "fast",
    "seg_every": 1
  },
  "studio": {
    "easing": "linear",
    "active": null,
    "placements": {},
    "looks": {},
    "display_fit": {},
    "ai": {}
  },
  "director": {
    "enabled": false,
    "profile": null,
    "transitions": {
      "style": "auto",
      "dissolve_ms": null,
      "track_ms": null
    }
  },
  "perf": null
})"));
  // A completed save must leave no temporary file beside the state file.
  EXPECT_EQ(temps_of(path), std::vector<fs::path>{});
}

TEST_F(StateFileTest, SaveWritesTheLiveValues) {
  ASSERT_TRUE(engine->add_source(webcam("W")));
  ASSERT_TRUE(engine->add_source(test_pattern("T")));
  config::CameraSpec spec = camera_spec("cam", 640, 360, 30);
  spec.composition.background = {1, 2, 3};
  spec.composition.layers = {full_layer("l1", "W")};
  ASSERT_TRUE(engine->create_camera_spec(spec));
  ASSERT_TRUE(engine->start_camera("cam"));
  ASSERT_TRUE(engine->set_role(config::Role::Display, "T"));
  config::PerfPrefs perf{true, false, 15, 1280, true};
  engine->set_perf_prefs(perf);

  config::PersistedState expected;
  expected.sources = {webcam("W"), test_pattern("T")};
  // The spec was created stopped and started afterwards, so the file has to take this flag from
  // the live camera and not from the spec that was passed in.
  spec.running = true;
  expected.cameras = {spec};
  // Only the display role was set by hand. The presenter is W because the engine gave that role to
  // the webcam on its own.
  expected.roles = {"W", "T"};
  expected.perf = perf;
  EXPECT_EQ(on_disk(), expected);
  // Equal values are not enough: the engine's text must also match write_state byte for byte, so
  // both have to use the same formatting.
  EXPECT_EQ(slurp(path), config::write_state(expected));
}

// Which operations save: each row starts from a saved engine with a source and a camera, removes
// the file, runs the operation and looks whether the file came back.
struct SaveCase {
  const char* name;
  std::function<void(Engine&)> run;
  // Whether the file is written, which is separate from whether the call succeeds: restart_source
  // succeeds without saving, and an update refused on a live camera still saves.
  bool saves;
};

// The rows share one engine and run in order, so many depend on earlier ones: D2 is removed after
// it was added, and the update refused while live needs the start_camera row before it. Moving or
// deleting a row can break those below it.
TEST_F(StateFileTest, EveryChangeSavesAndNothingElseDoes) {
  // Keeps one source failing throughout, so that the retry_failed_sources row has something to
  // retry.
  provider->fail_always("bad", CameraError::backend("gone"));
  const std::vector<SaveCase> cases = {
      {"add_source", [](Engine& e) { ASSERT_TRUE(e.add_source(display("D2"))); }, true},
      {"add_source refused", [](Engine& e) { ASSERT_FALSE(e.add_source(webcam("W"))); }, false},
      {"remove_source", [](Engine& e) { ASSERT_TRUE(e.remove_source("D2")); }, true},
      {"remove_source unknown", [](Engine& e) { ASSERT_FALSE(e.remove_source("nope")); }, false},
      {"set_role", [](Engine& e) { ASSERT_TRUE(e.set_role(config::Role::Presenter, "W")); }, true},
      {"set_role refused",
       [](Engine& e) { ASSERT_FALSE(e.set_role(config::Role::Presenter, "T")); }, false},
      {"set_keying", [](Engine& e) { ASSERT_TRUE(e.set_keying({})); }, true},
      {"set_keying refused",
       [](Engine& e) {
         keying::KeyingSettings k;
         // Above the upper limit of 4, so the whole call is refused and nothing is stored.
         k.seg_every = 9;
         ASSERT_FALSE(e.set_keying(k));
       },
       false},
      {"reset_keying", [](Engine& e) { e.reset_keying(); }, true},
      {"set_perf_prefs", [](Engine& e) { e.set_perf_prefs({}); }, true},
      {"set_director_prefs",
       [](Engine& e) { e.set_director_prefs([](config::DirectorPrefs& d) { d.enabled = true; }); },
       true},
      {"set_active_studio", [](Engine& e) { ASSERT_TRUE(e.set_active_studio(kStudio)); }, true},
      {"set_active_studio refused", [](Engine& e) { ASSERT_FALSE(e.set_active_studio("nope")); },
       false},
      {"set_easing", [](Engine& e) { e.set_easing(studio::Easing::Snappy); }, true},
      {"set_placement",
       [](Engine& e) {
         ASSERT_TRUE(e.set_placement(kStudio, studio::Placement{0, 0, 0, 1}));
       },
       true},
      {"set_placement refused",
       [](Engine& e) {
         // The last member is the scale, and 9 is out of range; the row above passes with 1.
         ASSERT_FALSE(e.set_placement(kStudio, studio::Placement{0, 0, 0, 9}));
       },
       false},
      {"set_look",
       [](Engine& e) {
         ASSERT_TRUE(e.set_look(kStudio, studio::Look{"day", "#ffffff"}));
       },
       true},
      {"set_display_fit",
       [](Engine& e) { ASSERT_TRUE(e.set_display_fit(kStudio, studio::DisplayFit::Cover)); }, true},
      {"set_camera_ai", [](Engine& e) { ASSERT_TRUE(e.set_camera_ai(kStudio, "wide", false)); },
       true},
      {"set_camera_ai refused",
       [](Engine& e) { ASSERT_FALSE(e.set_camera_ai(kStudio, "nope", false)); }, false},
      {"create_camera_spec",
       [](Engine& e) { ASSERT_TRUE(e.create_camera_spec(camera_spec("cam2"))); }, true},
      {"create_camera_spec refused",
       [](Engine& e) { ASSERT_FALSE(e.create_camera_spec(camera_spec("cam"))); }, false},
      {"update_camera",
       [](Engine& e) { ASSERT_TRUE(e.update_camera(camera_config("cam", 640, 480))); }, true},
      {"update_camera unchanged",
       [](Engine& e) { ASSERT_TRUE(e.update_camera(camera_config("cam", 640, 480))); }, true},
      {"update_camera unknown",
       [](Engine& e) { ASSERT_FALSE(e.update_camera(camera_config("nope"))); }, false},
      {"start_camera", [](Engine& e) { ASSERT_TRUE(e.start_camera("cam")); }, true},
      {"start_camera unknown", [](Engine& e) { ASSERT_FALSE(e.start_camera("nope")); }, false},
      {"update_camera refused while live",
       [](Engine& e) { ASSERT_FALSE(e.update_camera(camera_config("cam"))); }, true},
      {"stop_camera", [](Engine& e) { ASSERT_TRUE(e.stop_camera("cam")); }, true},
      {"set_composition", [](Engine& e) { ASSERT_TRUE(e.set_composition("cam", {})); }, true},
      {"set_composition unknown", [](Engine& e) { ASSERT_FALSE(e.set_composition("nope", {})); },
       false},
      {"set_preview", [](Engine& e) { ASSERT_TRUE(e.set_preview("cam", true)); }, true},
      {"restart_source", [](Engine& e) { ASSERT_TRUE(e.restart_source("W")); }, false},
      {"control_source", [](Engine& e) { ASSERT_FALSE(e.control_source("W", "pause", 1)); }, false},
      {"retry_failed_sources",
       [](Engine& e) { e.retry_failed_sources(e.clock()->now() + std::chrono::hours(1)); }, false},
      {"set_preview_sink", [](Engine& e) { e.set_preview_sink([](auto, auto, auto, auto) {}); },
       false},
      {"snapshot and getters",
       [](Engine& e) {
         (void)e.snapshot();
         (void)e.roles();
         (void)e.keying();
         (void)e.studio_state();
         (void)e.camera_states();
       },
       false},
  };
  ASSERT_TRUE(engine->add_source(webcam("W")));
  ASSERT_TRUE(engine->add_source(test_pattern("T")));
  ASSERT_TRUE(engine->add_source(display("bad")));
  ASSERT_TRUE(engine->create_camera_spec(camera_spec("cam")));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The removal must succeed, so the file has to exist at the start of each row. The last line
    // of the loop sees to that.
    ASSERT_TRUE(fs::remove(path));
    c.run(*engine);
    EXPECT_EQ(fs::exists(path), c.saves);
    // Sets the easing to the value it already has. That changes nothing in the engine, but
    // set_easing saves even then, and the next row gets its file back.
    if (!fs::exists(path)) engine->set_easing(engine->studio_state().easing);  // saved again
  }
  // The file always matched the engine: the last save holds the final live values.
  const auto state = on_disk();
  EXPECT_EQ(state.roles.presenter, "W");
  ASSERT_EQ(state.cameras.size(), 2u);
  // The camera was started and then stopped by later rows, so the file has to follow it back to
  // stopped.
  EXPECT_FALSE(state.cameras[0].running);
  // Still 640x480: the update refused while the camera was live asked for the default size, and
  // none of that may reach the file although the row saved.
  EXPECT_EQ(state.cameras[0].config, camera_config("cam", 640, 480));
}

TEST_F(StateFileTest, ShutdownDoesNotSaveSoALiveCameraStartsAgain) {
  ASSERT_TRUE(engine->create_camera_spec(camera_spec("cam")));
  ASSERT_TRUE(engine->start_camera("cam"));
  // Shutting down stops the cameras. A save at this point would write running as false, and the
  // next start would leave the camera off.
  engine->shutdown();
  ASSERT_EQ(on_disk().cameras.size(), 1u);
  EXPECT_TRUE(on_disk().cameras[0].running);
  engine.reset();

  // A separate backend, so that a recorded start of "cam" can only come from the restored engine
  // and not from the first one.
  auto backend2 = std::make_shared<backend::testing::RecordingBackend>();
  auto next = open(path, backend2);
  next->restore();
  EXPECT_TRUE(next->camera_state("cam")->active);
  EXPECT_TRUE(backend2->started("cam"));
}

// ---- failed saves ----

TEST_F(StateFileTest, FailedWriteKeepsTheOldFileAndTheChangeStillSucceeds) {
  ASSERT_TRUE(engine->add_source(webcam("W")));
  // Taken after one good save, so there is an old file to compare with when the next save fails.
  const auto before = slurp(path);
  ASSERT_TRUE(before.has_value());
  // A folder where the lock file goes: the save fails even for root.
  fs::remove(lock_path_of(path));
  // The lock path has to be cleared first, because a folder cannot be created where an earlier
  // save may have left a regular file.
  fs::create_directories(lock_path_of(path));

  log::ScopedCapture cap(log::Level::Warn);
  // The call reports success although its save fails: the change counts as made in memory, and the
  // failure shows up only as a warning.
  ASSERT_TRUE(engine->add_source(display("D")));
  EXPECT_EQ(slurp(path), before);
  const auto w = warnings(cap, "could not persist state");
  ASSERT_EQ(w.size(), 1u);
  // The error names the step and the path, followed by the system's own text for opening a folder
  // as a file.
  EXPECT_EQ(text_field(w[0], "error"),
            "io error: lock " + lock_path_of(path).string() + ": Is a directory");
  EXPECT_EQ(engine->source_states().size(), 2u);

  // Once the obstacle is gone the next change writes everything, the earlier change included.
  fs::remove(lock_path_of(path));
  engine->set_easing(studio::Easing::Snappy);
  EXPECT_EQ(on_disk().sources, (std::vector<config::SourceSpec>{webcam("W"), display("D")}));
}

TEST_F(StateFileTest, FolderThatCannotBeCreatedIsLogged) {
  // A regular file in the middle of the path makes creating the folders below it impossible,
  // whatever the permissions are.
  spit(dir.path() / "blocker", "a file, not a folder");
  auto blocked = open(dir.path() / "blocker" / "sub" / "state.json");
  log::ScopedCapture cap(log::Level::Warn);
  ASSERT_TRUE(blocked->add_source(webcam("W")));
  const auto w = warnings(cap, "could not persist state");
  ASSERT_EQ(w.size(), 1u);
  // Only the start is compared, so the path and the system's reason after it are not fixed by this
  // test.
  EXPECT_TRUE(text_field(w[0], "error").starts_with("io error: create folder "))
      << text_field(w[0], "error");
  EXPECT_EQ(blocked->source_states().size(), 1u);
}

TEST_F(StateFileTest, NoPathNeitherSavesNorRestores) {
  // Without a path, saving is off altogether and is not treated as a failed save, so no warning is
  // expected for the change below.
  auto memory_only = Engine::create(backend, provider, std::nullopt, options());
  const RestoredSettings r = memory_only->restore_settings();
  EXPECT_EQ(r.outcome, StateFileOutcome::NoFile);
  EXPECT_TRUE(r.first_run());
  EXPECT_FALSE(r.state.has_value());
  log::ScopedCapture cap;
  ASSERT_TRUE(memory_only->add_source(webcam("W")));
  EXPECT_TRUE(warnings(cap, "could not persist state").empty());
  // Covers the fixture's own engine as well: opening it on a path has written nothing either.
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

// ---- restore: the file itself ----

TEST_F(StateFileTest, RestoreWithoutFileChangesNothingAndWritesNothing) {
  // A missing file is the normal first start, so neither restore call may log anything.
  log::ScopedCapture cap;
  const RestoredSettings r = engine->restore_settings();
  EXPECT_EQ(r.outcome, StateFileOutcome::NoFile);
  EXPECT_TRUE(r.first_run());
  engine->restore();
  EXPECT_EQ(cap->size(), 0u);
  // Restoring must not create the folder, which also means it leaves no lock file behind.
  EXPECT_FALSE(fs::exists(path.parent_path()));
  EXPECT_EQ(engine->keying(), keying::KeyingSettings{});
  EXPECT_EQ(engine->studio_state(), studio::StudioState{});

  // The first change creates the folder and the file.
  ASSERT_TRUE(engine->create_camera_spec(camera_spec("default", 1280, 720, 30)));
  EXPECT_EQ(on_disk().cameras.size(), 1u);
}

struct CorruptCase {
  const char* name;
  std::string text;
};

TEST_F(StateFileTest, UnreadableFileIsMovedAsideAndCountsAsFirstRun) {
  // Broken syntax, a missing required key, a value of the wrong type and a repeated key all reject
  // the file as a whole. sources and cameras are both required, and perf must be complete if
  // present, unlike keying, whose bad values are repaired one at a time.
  const std::vector<CorruptCase> cases = {
      {"not json", "this is not json"},
      {"empty", ""},
      {"trailing characters", R"({"sources":[],"cameras":[]} x)"},
      {"no cameras", R"({"sources":[]})"},
      {"perf without leanAi",
       R"({"sources":[],"cameras":[],"perf":{"antialias":true,"shadows":true,"displayHz":1,"displayMaxW":2}})"},
      {"null director", R"({"sources":[],"cameras":[],"director":null})"},
      {"repeated key", R"({"sources":[],"sources":[],"cameras":[]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Put back before each case, so every round shows that the newer corrupt file replaces the
    // older copy.
    spit(aside_path_of(path), "an older corrupt file");
    spit(path, c.text);
    // A fresh engine per case keeps the camera created at the end of one round out of the next.
    auto fresh = open(path);
    log::ScopedCapture cap(log::Level::Warn);
    const RestoredSettings r = fresh->restore_settings();
    EXPECT_EQ(r.outcome, StateFileOutcome::MovedAside);
    EXPECT_TRUE(r.first_run());
    EXPECT_FALSE(r.state.has_value());
    const auto corrupt = warnings(cap, "ignoring corrupt state file");
    ASSERT_EQ(corrupt.size(), 1u);
    EXPECT_NE(text_field(corrupt[0], "error"), "");
    const auto moved = warnings(cap, "moved unreadable state file aside");
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(text_field(moved[0], "path"), aside_path_of(path).string());
    // The user's bytes are kept beside, replacing the older copy; nothing else changed.
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(slurp(aside_path_of(path)), c.text);
    // Nothing from a rejected file may be applied, not even the parts that could be parsed, so the
    // settings stay at their defaults.
    EXPECT_EQ(fresh->keying(), keying::KeyingSettings{});
    EXPECT_EQ(fresh->director_prefs(), config::DirectorPrefs{});
    // The shell's first-run camera then writes a fresh file.
    ASSERT_TRUE(fresh->create_camera_spec(camera_spec("default", 1280, 720, 30)));
    EXPECT_EQ(on_disk().cameras.size(), 1u);
    // The later save goes to the state file only and must leave the copy set aside as it was.
    EXPECT_EQ(slurp(aside_path_of(path)), c.text);
  }
}

TEST_F(StateFileTest, FileThatCannotBeReadIsMovedAsideToo) {
  // Opening a folder for reading its content fails even for root, yet it can still be renamed, so
  // this reaches the read error and then a successful move.
  fs::create_directories(path);  // a folder named state.json
  log::ScopedCapture cap(log::Level::Warn);
  const RestoredSettings r = engine->restore_settings();
  EXPECT_EQ(r.outcome, StateFileOutcome::MovedAside);
  EXPECT_TRUE(r.first_run());
  const auto w = warnings(cap, "could not read state file");
  ASSERT_EQ(w.size(), 1u);
  // A read error has its own message, different from the one for text that was read but could not
  // be parsed.
  EXPECT_EQ(text_field(w[0], "error"), "io error: read " + path.string() + ": Is a directory");
  EXPECT_TRUE(fs::is_directory(aside_path_of(path)));
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(StateFileTest, FileThatCannotBeMovedAsideIsKeptAndIsNoFirstRun) {
  fs::create_directories(path);                        // unreadable: a folder
  // Renaming a folder onto an existing regular file is refused by the system, which makes the move
  // itself fail.
  spit(aside_path_of(path), "an older corrupt file");  // a folder cannot replace a file
  log::ScopedCapture cap(log::Level::Warn);
  const RestoredSettings r = engine->restore_settings();
  EXPECT_EQ(r.outcome, StateFileOutcome::Kept);
  // The old data is still in place, so a caller that sets up defaults on a first run must not do
  // so here. This is what sets Kept apart from MovedAside, although neither returns a state.
  EXPECT_FALSE(r.first_run());
  EXPECT_FALSE(r.state.has_value());
  EXPECT_EQ(warnings(cap, "could not move state file aside").size(), 1u);
  EXPECT_TRUE(fs::is_directory(path));
  EXPECT_EQ(slurp(aside_path_of(path)), "an older corrupt file");
}

// ---- restore: settings ----

TEST_F(StateFileTest, KeyingValuesAreRepairedFieldByField) {
  // Values out of range go back to their defaults and are not clamped: edge_softness 1.5 becomes
  // 0.3 and not 1, x -0.1 becomes 0.5, scale 0.05 becomes 1.0 and seg_every 9 becomes 1. The valid
  // neighbours, such as y 0.7, are kept.
  spit(path, R"({"sources":[],"cameras":[],"keying":{"auto_keying":false,"edge_softness":1.5,
      "mask_stabilization":0.2,"x":-0.1,"y":0.7,"scale":0.05,"fallback":"hide",
      "seg_quality":"balanced","seg_every":9}})");
  const RestoredSettings r = engine->restore_settings();
  ASSERT_EQ(r.outcome, StateFileOutcome::Restored);
  EXPECT_FALSE(r.first_run());
  keying::KeyingSettings expected;
  expected.auto_keying = false;
  expected.edge_softness = 0.3f;
  expected.mask_stabilization = 0.2f;
  expected.x = 0.5f;
  expected.y = 0.7f;
  expected.scale = 1.0f;
  expected.fallback = keying::Fallback::Hide;
  expected.seg_quality = keying::SegQuality::Balanced;
  expected.seg_every = 1;
  EXPECT_EQ(engine->keying(), expected);
  // The returned state carries the repaired values too, so the object phase does not receive the
  // raw ones.
  EXPECT_EQ(r.state->keying, expected);
  EXPECT_EQ(temps_of(path), std::vector<fs::path>{});
}

// Both functions edit a default KeyingSettings, so expected lists only what should differ from the
// defaults; an empty one means every bad field was reset.
struct KeyingCase {
  const char* name;
  std::function<void(keying::KeyingSettings&)> loaded;
  std::function<void(keying::KeyingSettings&)> expected;
};

TEST(SanitizeKeying, EachFieldOnItsOwn) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  using K = keying::KeyingSettings;
  // The limits are inclusive: 0 to 1 for edge_softness, mask_stabilization, x and y, 0.1 to 3.0
  // for scale, and 1 to 4 for seg_every.
  const std::vector<KeyingCase> cases = {
      {"bounds kept",
       [](K& k) {
         k.edge_softness = 0;
         k.mask_stabilization = 1;
         k.x = 0;
         k.y = 1;
         k.scale = 0.1f;
         k.seg_every = 4;
       },
       [](K& k) {
         k.edge_softness = 0;
         k.mask_stabilization = 1;
         k.x = 0;
         k.y = 1;
         k.scale = 0.1f;
         k.seg_every = 4;
       }},
      {"upper scale kept", [](K& k) { k.scale = 3.0f; }, [](K& k) { k.scale = 3.0f; }},
      {"just outside",
       [](K& k) {
         // The smallest steps past a limit are already refused, so 1.0001 goes back to the default
         // instead of being rounded to 1.
         k.edge_softness = 1.0001f;
         k.mask_stabilization = -0.0001f;
         k.scale = 3.01f;
         k.seg_every = 0;
       },
       [](K&) {}},
      {"not finite",
       [](K& k) {
         // NaN compares false with everything, so a test such as "below the minimum or above the
         // maximum" would let it through. The check has to refuse it explicitly or ask whether the
         // value lies inside the range.
         k.edge_softness = kNaN;
         k.x = kInf;
         k.y = -kInf;
         k.scale = kNaN;
       },
       [](K&) {}},
      {"others kept",
       [](K& k) {
         k.auto_keying = false;
         k.fallback = keying::Fallback::Hide;
         k.seg_quality = keying::SegQuality::Balanced;
       },
       [](K& k) {
         k.auto_keying = false;
         k.fallback = keying::Fallback::Hide;
         k.seg_quality = keying::SegQuality::Balanced;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    K loaded, expected;
    c.loaded(loaded);
    c.expected(expected);
    EXPECT_EQ(sanitize_keying(loaded), expected);
  }
}

TEST_F(StateFileTest, SettingsPhaseStoresStudioDirectorAndPerf) {
  // The entries naming "gone" refer to a studio the engine does not know, and the look holds "Bad"
  // and "#fff". They are dropped one by one, while the easing and the ceo_office placement next to
  // them stay.
  spit(path, R"({"schema_version":4,"sources":[],"cameras":[],
    "studio":{"easing":"linear","active":"gone","placements":{"ceo_office":{"x":0.5,"y":0,"z":0,"scale":1.5},
      "gone":{"x":0,"z":0,"scale":1}},"looks":{"ceo_office":{"lighting":"Bad","led":"#fff"}}},
    "director":{"enabled":true,"profile":"calm","transitions":{"style":"cut","dissolve_ms":300,"track_ms":null}},
    "perf":{"antialias":true,"shadows":false,"displayHz":12,"displayMaxW":960,"leanAi":true},
    "extra":"skipped"})");
  const RestoredSettings r = engine->restore_settings();
  ASSERT_EQ(r.outcome, StateFileOutcome::Restored);
  // Only the two surviving values are set here, so the comparison also shows that active fell back
  // to none and that no look was kept.
  studio::StudioState studio;
  studio.easing = studio::Easing::Linear;
  studio.placements.emplace("ceo_office", studio::Placement{0.5f, 0, 0, 1.5f});
  EXPECT_EQ(engine->studio_state(), studio);
  EXPECT_TRUE(engine->director_prefs().enabled);
  EXPECT_EQ(engine->director_prefs().profile, "calm");
  // The duration is kept although the style is "cut", so a stored time is not cleared for a style
  // that does not use it.
  EXPECT_EQ(engine->director_prefs().transitions.dissolve_ms, 300u);
  EXPECT_EQ(engine->perf_prefs(), (config::PerfPrefs{true, false, 12, 960, true}));
  // The settings phase writes nothing; the object phase's final save drops the unknown key.
  EXPECT_NE(slurp(path)->find("extra"), std::string::npos);
  // With no cameras and no sources to rebuild, this call still ends in a save.
  engine->restore_objects(r.state);
  EXPECT_EQ(slurp(path)->find("extra"), std::string::npos);
  EXPECT_EQ(on_disk().studio, studio);
}

// ---- restore: roles, cameras and sources ----

struct RolesCase {
  const char* name;
  std::string file;
  config::Roles expected;
};

TEST_F(StateFileTest, RolesOfOldAndNewFiles) {
  // One webcam and one display, the plain case: W becomes the presenter and D the display when the
  // file names no roles.
  const std::string sources =
      R"("sources":[{"id":"W","name":"W","kind":{"type":"webcam","device_id":"w"}},
      {"id":"D","name":"D","kind":{"type":"display","display_id":1}}],"cameras":[])";
  // Two sources share the id X, first a webcam and then a display. Only the first can be added, so
  // the result depends on whether roles are given out before or after the second is dropped.
  const std::string twins =
      R"("sources":[{"id":"X","name":"X","kind":{"type":"webcam","device_id":"w"}},
      {"id":"X","name":"X2","kind":{"type":"display","display_id":1}}],"cameras":[])";
  // Traced for the twins: version 1 sees a webcam X and a display X and gives both roles to X,
  // which still exists afterwards. Version 4 sees only the added webcam, so the display role stays
  // empty.
  const std::vector<RolesCase> cases = {
      {"version 1 without roles", "{\"schema_version\":1," + sources + "}", {"W", "D"}},
      {"no version reads as 1", "{" + sources + "}", {"W", "D"}},
      {"version 3 without roles: the prune fills them",
       "{\"schema_version\":3," + sources + "}",
       {"W", "D"}},
      {"a role naming a missing source is cleared and refilled",
       "{\"schema_version\":4," + sources +
           ",\"roles\":{\"presenter\":\"gone\",\"display\":\"D\"}}",
       {"W", "D"}},
      {"a role whose source exists is kept whatever its kind",
       "{\"schema_version\":4," + sources + ",\"roles\":{\"presenter\":null,\"display\":\"W\"}}",
       {"W", "W"}},
      // Old files give out roles by the sources of the file, before repeated ids are dropped;
      // newer files only by the sources that were added.
      {"version 1 with a repeated id", "{\"schema_version\":1," + twins + "}", {"X", "X"}},
      {"version 4 with a repeated id", "{\"schema_version\":4," + twins + "}", {"X", std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    spit(path, c.file);
    auto fresh = open(path);
    fresh->restore();
    EXPECT_EQ(fresh->roles(), c.expected);
    // The roles that were filled in must be saved as well, not just held in memory.
    EXPECT_EQ(on_disk().roles, c.expected);
    // Whatever version was read, the file is written back as version 4.
    EXPECT_EQ(on_disk().schema_version, 4u);
  }
}

TEST_F(StateFileTest, CamerasThatCannotBeRecreatedOrStartedAreSkippedOrStopped) {
  config::PersistedState saved;
  config::CameraSpec odd = camera_spec("odd", 1281, 720, 30);
  config::CameraSpec live = camera_spec("live", 1280, 720, 30);
  live.running = true;
  live.composition.layers = {full_layer("l", "W")};
  config::CameraSpec refused = camera_spec("refused");
  config::CameraSpec stuck = camera_spec("stuck");
  stuck.running = true;
  // Listed after the first "live", so the earlier entry wins and this one fails as a duplicate.
  config::CameraSpec twin = camera_spec("live");
  saved.cameras = {odd, live, refused, stuck, twin};
  // Thirteen cameras are listed. Those refused take up no place, so "live" and "stuck" leave room
  // for more0 to more5 under the limit of 8, and more6 and more7 are turned away.
  for (int i = 0; i < 8; ++i) saved.cameras.push_back(camera_spec("more" + std::to_string(i)));
  saved.sources = {webcam("W"), webcam("W")};
  spit(path, config::write_state(saved));

  // Both failures are bound to a camera id, so the other cameras are created and started normally.
  backend->fail(Op::Create, CameraError::backend("no device"), "refused");
  backend->fail(Op::Start, CameraError::backend("start refused"), "stuck");
  log::ScopedCapture cap(log::Level::Warn);
  engine->restore();

  std::vector<std::string> ids;
  for (const auto& c : engine->camera_states()) ids.push_back(c.config.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"live", "stuck", "more0", "more1", "more2", "more3",
                                           "more4", "more5"}));
  EXPECT_TRUE(engine->camera_state("live")->active);
  EXPECT_TRUE(backend->started("live"));
  // A camera that was created but would not start is kept, stopped, with the reason in last_error.
  // Only a failed creation drops a camera from the list.
  EXPECT_FALSE(engine->camera_state("stuck")->active);
  EXPECT_EQ(engine->camera_state("stuck")->last_error, "backend error: start refused");

  const auto failed = warnings(cap, "restore camera failed");
  ASSERT_EQ(failed.size(), 5u);
  // In file order, because the loop below pairs them with the warnings by index.
  const std::vector<std::pair<std::string, std::string>> expected_failures = {
      {"odd", "invalid argument: bad camera config 1281x720@30 'Camera'"},
      {"refused", "backend error: no device"},
      {"live", "already exists: live"},
      {"more6", "invalid argument: at most 8 cameras"},
      {"more7", "invalid argument: at most 8 cameras"},
  };
  for (std::size_t i = 0; i < failed.size(); ++i) {
    EXPECT_EQ(text_field(failed[i], "camera"), expected_failures[i].first);
    EXPECT_EQ(text_field(failed[i], "error"), expected_failures[i].second);
  }
  const auto autostart = warnings(cap, "auto-start failed");
  ASSERT_EQ(autostart.size(), 1u);
  EXPECT_EQ(text_field(autostart[0], "camera"), "stuck");
  EXPECT_EQ(text_field(autostart[0], "error"), "backend error: start refused");
  // The repeated source id is dropped without a word.
  EXPECT_EQ(cap->size(), failed.size() + autostart.size());

  const auto state = on_disk();
  ASSERT_EQ(state.cameras.size(), 8u);
  // Equality includes the running flag and the layer that shows W, so the camera comes back
  // complete.
  EXPECT_EQ(state.cameras[0], live);
  EXPECT_EQ(state.cameras[1].config.id, "stuck");
  // The file records what is really running, so the failed start is not attempted again at the
  // next restore.
  EXPECT_FALSE(state.cameras[1].running);
  EXPECT_EQ(state.sources, (std::vector<config::SourceSpec>{webcam("W")}));
}

TEST_F(StateFileTest, SourceWhoseCaptureFailsIsKeptAndRetried) {
  config::PersistedState saved;
  saved.sources = {webcam("W"), display("D")};
  spit(path, config::write_state(saved));
  // Only the first start of D fails, which lets the retry further down succeed.
  provider->fail_next("D", 1, CameraError::permission("screen recording"));
  engine->restore();
  EXPECT_EQ(source("D").status, "error");
  EXPECT_EQ(source("D").error, "permission denied: screen recording");
  // A source that cannot capture stays in the file. Dropping it would lose the user's entry over a
  // passing problem such as a missing permission.
  EXPECT_EQ(on_disk().sources, saved.sources);
  // The caller passes the time, so the retry can be made due without waiting; one second ahead is
  // enough after a first failure.
  engine->retry_failed_sources(clock->now() + std::chrono::seconds(1));
  EXPECT_TRUE(source("D").capturing);
}

// While the object phase runs, the file keeps the old text; a change made meanwhile reaches the
// final save.
TEST_F(StateFileTest, RestoreHoldsSavesBackUntilItsFinalSave) {
  config::PersistedState saved;
  saved.sources = {webcam("W"), display("D")};
  saved.cameras = {camera_spec("a"), camera_spec("b")};
  // An older version number makes the final save visible, since that save writes 4.
  saved.schema_version = 3;
  const std::string text = config::write_state(saved);
  spit(path, text);

  // Holds the restore inside the start of D, the second source, at a point where the cameras and W
  // are already done.
  provider->block_starts("D");
  RestoredSettings settings = engine->restore_settings();
  // Runs on its own thread because it will not return until the blocked start is released.
  auto restoring = std::async(std::launch::async, [&] { engine->restore_objects(settings.state); });
  ASSERT_TRUE(provider->wait_for_blocked_start());
  // Both cameras and the first source are registered, each of which would have saved.
  EXPECT_EQ(backend->count(Op::Create), 2u);
  EXPECT_EQ(provider->starts("W"), 1);
  EXPECT_EQ(slurp(path), text);

  // A command arriving meanwhile: its setting is stored at once, its save waits.
  auto easing = std::async(std::launch::async, [&] { engine->set_easing(studio::Easing::Snappy); });
  while (engine->studio_state().easing != studio::Easing::Snappy) std::this_thread::yield();
  EXPECT_EQ(slurp(path), text);

  // Has to come before the two get() calls, which would otherwise wait on a start that nobody
  // releases.
  provider->release_starts();
  restoring.get();
  easing.get();
  const auto state = on_disk();
  EXPECT_EQ(state.schema_version, 4u);
  EXPECT_EQ(state.sources, saved.sources);
  EXPECT_EQ(state.cameras, saved.cameras);
  // The saved state named no roles, so these were filled in from the restored sources before the
  // final save.
  EXPECT_EQ(state.roles, (config::Roles{"W", "D"}));
  EXPECT_EQ(state.studio.easing, studio::Easing::Snappy);
  // Saving works as usual afterwards.
  ASSERT_TRUE(engine->remove_source("W"));
  // Shows that the hold on saves ends with the restore: one further change reaches the file at
  // once.
  EXPECT_EQ(on_disk().sources.size(), 1u);
}

TEST_F(StateFileTest, RestoreObjectsWithNoneDoesNothing) {
  // This is what a caller passes on when the settings phase returned no state. Even the final save
  // is left out, so no file appears.
  engine->restore_objects(std::nullopt);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(engine->camera_states().empty());
}

// ---- the whole way round ----

TEST_F(StateFileTest, RoundTripIntoANewEngineGivesTheSameBytesAndSnapshot) {
  // A source that fails for good puts an error into the snapshot, which the second engine has to
  // reproduce.
  provider->fail_always("F", CameraError::io("no such file"));
  ASSERT_TRUE(engine->add_source(webcam("W")));
  ASSERT_TRUE(engine->add_source(display("D")));
  ASSERT_TRUE(engine->add_source(window("Win")));
  ASSERT_TRUE(engine->add_source(video_file("F")));
  ASSERT_TRUE(engine->add_source(test_pattern("T")));
  ASSERT_TRUE(engine->add_source(renderer("renderer")));
  // Gives the role to T although the display D exists, so a restore that handed out roles afresh
  // would be noticed.
  ASSERT_TRUE(engine->set_role(config::Role::Display, "T"));

  config::CameraSpec main = camera_spec("default", 1280, 720, 30);
  // The quotation marks have to be escaped in the file and read back unchanged.
  main.config.name = "BrindleCast \"Main\" Camera";
  main.composition.background = {16, 32, 255};
  config::Layer a = full_layer("studio", "renderer", config::Fit::Cover);
  config::Layer b = full_layer("pip", "W", config::Fit::Contain);
  // One third has no exact decimal form, so the written digits must be enough to give back the
  // same float; otherwise the second save would differ from the first.
  b.rect = {0.7f, 0.05f, 1.0f / 3.0f, 0.25f};
  b.crop = {0.1f, 0.0f, 0.8f, 1.0f};
  b.opacity = 0.85f;
  b.visible = false;
  main.composition.layers = {a, b};
  ASSERT_TRUE(engine->create_camera_spec(main));
  ASSERT_TRUE(engine->start_camera("default"));
  ASSERT_TRUE(engine->create_camera_spec(camera_spec("side", 640, 360, 15)));

  keying::KeyingSettings k;
  k.edge_softness = 0.55f;
  k.scale = 1.25f;
  k.seg_every = 2;
  k.seg_quality = keying::SegQuality::Balanced;
  ASSERT_TRUE(engine->set_keying(k));
  engine->set_perf_prefs({true, true, 10, 1280, false});
  engine->set_director_prefs([](config::DirectorPrefs& d) {
    d.enabled = true;
    d.profile = "calm";
    d.transitions.style = config::TransitionStyle::Dissolve;
    d.transitions.dissolve_ms = 450;
  });
  ASSERT_TRUE(engine->set_active_studio(kStudio));
  engine->set_easing(studio::Easing::Snappy);
  ASSERT_TRUE(engine->set_placement(kStudio, studio::Placement{-1.0f, 0.25f, 0.1f, 0.5f}));
  ASSERT_TRUE(engine->set_look(kStudio, studio::Look{"blue", "#A0b1C2"}));
  ASSERT_TRUE(engine->set_display_fit(kStudio, studio::DisplayFit::Cover));
  ASSERT_TRUE(engine->set_camera_ai(kStudio, "closeup", false));

  const auto bytes = slurp(path);
  ASSERT_TRUE(bytes.has_value());
  // Taken before the second engine exists, so nothing done later can influence the expected text.
  const std::string snap = to_json(engine->snapshot());

  // A new process: its own folder, backend and provider (scripted the same way).
  const fs::path other = dir.path() / "other" / "state.json";
  spit(other, *bytes);
  auto backend2 = std::make_shared<backend::testing::RecordingBackend>();
  auto provider2 = std::make_shared<FakeProvider>();
  // Without the same failure, F would capture in the new engine and the snapshots would differ for
  // a reason that has nothing to do with the file.
  provider2->fail_always("F", CameraError::io("no such file"));
  auto next = open(other, backend2, provider2);
  const RestoredSettings settings = next->restore_settings();
  ASSERT_EQ(settings.outcome, StateFileOutcome::Restored);
  next->restore_objects(settings.state);

  // The object phase has just rewritten this file, so equal bytes mean that loading and saving
  // again loses and reorders nothing.
  EXPECT_EQ(slurp(other), bytes);
  EXPECT_EQ(to_json(next->snapshot()), snap);
  // The settings are compared directly as well, so a difference is reported for the group it
  // belongs to.
  EXPECT_EQ(next->keying(), engine->keying());
  EXPECT_EQ(next->studio_state(), engine->studio_state());
  EXPECT_EQ(next->director_prefs(), engine->director_prefs());
  EXPECT_EQ(next->perf_prefs(), engine->perf_prefs());
}

}  // namespace
}  // namespace brindlecast_core::engine::testing
