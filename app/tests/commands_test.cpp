// The command bodies through the router, with the real engine, director runner, coordinator
// and presenter, a recording virtual-camera backend and the kit of this build: each command's
// main path and the texts of its failures.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/testing/temp_dir.h"
#include "brain/brain.h"
#include "director/profile.h"
#include "display/display.h"
#include "director/runner.h"
#include "json/json.h"
#include "lib/app_state.h"
#include "lib/commands/thumbs.h"
#include "lib/router.h"
#include "mac/capture.h"
#include "presenter/presenter.h"
#include "shell/channel.h"
#include "support/router_fixtures.h"

namespace sh = brindlecast_platform::shell;
namespace router = brindlecast_lib::router;
namespace core = brindlecast_core;
namespace fs = std::filesystem;
using brindlecast_lib::App;

namespace {

using brindlecast_lib::testing::describe;
using brindlecast_lib::testing::Recorder;

// Records every backend call; start can be told to fail.
class RecordingBackend final : public core::backend::VirtualCameraBackend {
 public:
  core::error::CameraResult<std::string> create_camera(
      const core::config::VirtualCameraConfig& c) override {
    // Gives entries such as "create default 1280x720".
    note("create " + c.id + " " + std::to_string(c.width) + "x" + std::to_string(c.height));
    return c.id;
  }
  core::error::CameraResult<> remove_camera(std::string_view id) override {
    note("remove " + std::string(id));
    return {};
  }
  core::error::CameraResult<> start_camera(std::string_view id) override {
    // Noted before the failure is decided, so a start that fails is in the list as well.
    note("start " + std::string(id));
    if (fail_start) return core::error::CameraError::backend("device did not appear");
    return {};
  }
  core::error::CameraResult<> stop_camera(std::string_view id) override {
    note("stop " + std::string(id));
    return {};
  }
  // Pushed frames and status queries leave no entry, so the list holds just create, remove, start
  // and stop.
  core::error::CameraResult<> push_frame(std::string_view,
                                         const core::backend::OutputFrame&) override {
    return {};
  }
  core::error::CameraResult<core::backend::BackendStatus> status(std::string_view) override {
    return core::backend::BackendStatus{};
  }
  // Returns a copy made under the lock, so calls that arrive later cannot change what a test is
  // examining.
  std::vector<std::string> calls() {
    std::lock_guard lock(mu);
    return calls_;
  }
  // Atomic because a test sets it while the engine may call the backend from another thread.
  std::atomic<bool> fail_start{false};

 private:
  void note(std::string s) {
    std::lock_guard lock(mu);
    calls_.push_back(std::move(s));
  }
  std::mutex mu;
  std::vector<std::string> calls_;
};

// The runner needs a sink, but the tests read the director through `runner->with`, so the shots
// themselves are dropped.
class NoShots final : public core::director::runner::ShotSink {
 public:
  void emit(const core::director::Shot&) override {}
};

// Keeps every event the commands send.
class TestHost : public brindlecast_lib::testing::TestHost {
 public:
  TestHost() : brindlecast_lib::testing::TestHost(16) {}
  bool emit_all(std::string_view event, std::string_view payload) const override {
    std::lock_guard lock(mu);
    // Both texts are copied, since the views may not outlive the call.
    events.emplace_back(std::string(event), std::string(payload));
    return true;
  }
  // Mutable, as is the list below, because `emit_all` is const and still has to record.
  mutable std::mutex mu;
  mutable std::vector<std::pair<std::string, std::string>> events;
};

// Builds a fresh `App` for each test, with a temporary folder as its data directory. Tests act
// through `send` or `call` and then check the reply as well as the state left in `app`, `backend`,
// `host` and `resyncs`.
class CommandsTest : public ::testing::Test {
 protected:
  CommandsTest() {
    backend = std::make_shared<RecordingBackend>();
    app = std::make_shared<App>();
    app->data_dir = dir.path();
    app->backend = backend;
    // The engine shares the backend object the fixture keeps, so the tests see in
    // `backend->calls()` what the engine asked for.
    app->engine = core::engine::Engine::create(
        backend, std::make_shared<brindlecast_lib::mac::MacCaptureProvider>(), std::nullopt);
    app->profiles = core::director::profile::builtin();
    auto studios = app->engine->studios();
    // Collects the cameras of the first studio for which the engine's state has AI enabled, so the
    // director starts with the same set as the engine.
    core::director::machine::AiSet ai;
    for (const auto& c : studios.front().cameras)
      if (app->engine->studio_state().ai_enabled(studios.front(), c.id)) ai.insert(c.id);
    // Starts on the first studio and the first profile; `profile_id` below is set to that same
    // profile so the two agree.
    core::director::machine::Director machine(studios.front(), ai, app->profiles.front(),
                                              brindlecast_lib::kDirectorTimings);
    app->runner =
        core::director::runner::Runner::create(std::move(machine), std::make_shared<NoShots>());
    app->brain = core::brain::Brain::create(app->runner, dir.path() / "models",
                                            brindlecast_lib::kDirectorTimings);
    app->presenter = std::make_shared<core::presenter::Presenter>();
    app->profile_id.value = app->profiles.front().id;
    // Only counts, so tests can tell how often a command asked for the backend to be brought up to
    // date.
    app->resync_backend = [this] { ++resyncs; };
    host.state = app;
  }
  // Shuts the engine down in the destructor's body, while the backend, the host and the temporary
  // folder still exist; the members go afterwards.
  ~CommandsTest() override { app->engine->shutdown(); }

  // Builds a request as the window "main" would send it, dispatches it and blocks until the reply
  // arrives. The result is empty when `dispatch` returns false.
  std::optional<sh::ReplyBody> send(std::string name, std::string args = "{}",
                                    std::optional<std::vector<std::uint8_t>> raw = {},
                                    std::vector<std::pair<std::string, std::string>> headers = {}) {
    auto recorder = std::make_shared<Recorder>();
    sh::Request r;
    r.name = std::move(name);
    r.window = "main";
    // A raw body takes the place of the JSON arguments: when `raw` is given, `args` is ignored.
    if (raw) {
      r.kind = sh::Request::BodyKind::Raw;
      r.body = *raw;
    } else {
      r.json = std::move(args);
    }
    r.headers = std::move(headers);
    // Every channel id leads to the one queue of the fixture, so killing that queue ends all the
    // page's channels at once.
    r.bind_channel = [this](std::uint64_t) { return sh::Channel(channel_queue); };
    r.reply = sh::Reply(recorder);
    if (!router::dispatch(table, host, r)) return std::nullopt;
    return recorder->wait();
  }
  // Turns the reply into one line to compare: "json ..." for a value, "failure ..." for an error
  // and "bytes N" for raw data.
  std::string call(std::string name, std::string args = "{}") {
    auto b = send(std::move(name), std::move(args));
    return b ? describe(*b) : "no answer";
  }
  void add_default_camera(std::uint32_t w = 1280, std::uint32_t h = 720) {
    core::config::CameraSpec spec;
    spec.config = {"default", "BrindleCast Camera", w, h, 30};
    // A failed ASSERT leaves only this helper, not the test that called it, but the test is still
    // marked as failed.
    ASSERT_TRUE(app->engine->create_camera_spec(spec));
  }

  // Declared first and therefore destroyed last, so the folder outlasts the app that keeps its
  // files there.
  brindlecast_base::testing::TempDir dir;
  std::shared_ptr<RecordingBackend> backend;
  std::shared_ptr<App> app;
  TestHost host;
  std::shared_ptr<sh::ChannelQueue> channel_queue = std::make_shared<sh::ChannelQueue>(64, [] {});
  std::atomic<int> resyncs{0};
  const router::Table table = router::command_table();
};

}  // namespace

TEST_F(CommandsTest, SourcesAndRoles) {
  // A new source gets a fresh version-4 UUID; the same name and kind again get another one.
  std::string a = call("add_source", R"({"name":"TP","kind":{"type":"test_pattern"}})");
  std::string b = call("add_source", R"({"name":"TP","kind":{"type":"test_pattern"}})");
  // 5 characters for "json " and 38 for a 36-character UUID with its two quotes. The ASSERT also
  // guards the `substr` and index accesses below.
  ASSERT_EQ(a.size(), 5 + 38u) << a;
  EXPECT_NE(a, b);
  // Skips the six characters `json "` and leaves the bare id.
  std::string id = a.substr(6, 36);
  EXPECT_EQ(id[14], '4');
  // Position 19 holds the variant digit, whose two top bits are 10 in a standard UUID; that leaves
  // 8, 9, a and b.
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
  // The hyphens of the 8-4-4-4-12 grouping.
  for (std::size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ(id[i], '-');
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos);

  // Video files must be regular files; a symbolic link to one is accepted.
  fs::create_directories(dir.path() / "folder");
  std::ofstream(dir.path() / "clip.mp4") << "x";
  fs::create_symlink(dir.path() / "clip.mp4", dir.path() / "link.mp4");
  const std::string folder = (dir.path() / "folder").string();
  // The folder exists, yet it gets the same text as a path that leads nowhere. Both "file" and
  // "video_file" are accepted as the type.
  EXPECT_EQ(call("add_source",
                 R"({"name":"V","kind":{"type":"file","path":)" + core::json::quote(folder) + "}}"),
            "failure file not found: " + folder);
  EXPECT_EQ(
      call("add_source", R"({"name":"V","kind":{"type":"video_file","path":"/no/such.mp4"}})"),
      "failure file not found: /no/such.mp4");
  std::string linked =
      call("add_source", R"({"name":"V","kind":{"type":"video_file","path":)" +
                             core::json::quote((dir.path() / "link.mp4").string()) + "}}");
  // `rfind` with position 0 tests whether the text starts this way; the id itself is random and
  // cannot be compared.
  EXPECT_EQ(linked.rfind("json \"", 0), 0u) << linked;

  struct Case {
    std::string name, args, answer;
  };
  // The entries run in order on one app. An unknown id is a failure for most commands, while
  // `source_thumb` answers with 0 bytes. The test pattern is refused as presenter but accepted as
  // display, and the check after the loop relies on that last role.
  const std::vector<Case> cases = {
      {"remove_source", R"({"id":"nope"})", "failure camera not found: nope"},
      {"restart_source", R"({"id":"nope"})", "failure camera not found: nope"},
      {"source_control", R"({"id":"nope","cmd":"pause","value":1})",
       "failure camera not found: nope"},
      {"source_control", R"({"id":")" + id + R"(","cmd":"pause","value":1})",
       "failure not supported on this platform: control pause on " + id},
      {"set_role", R"({"role":"presenter","sourceId":"nope"})", "failure camera not found: nope"},
      {"set_role", R"({"role":"presenter","sourceId":")" + id + R"("})",
       "failure not supported on this platform: source " + id + " cannot be Presenter"},
      {"set_role", R"({"role":"display","sourceId":")" + id + R"("})", "json null"},
      {"source_thumb", R"({"id":"nope"})", "bytes 0"},
      {"restart_source", R"({"id":")" + id + R"("})", "json null"},
      {"preview_start", R"({"id":"nope","onFrame":{"__channel__":1}})",
       "failure camera not found: nope"},
      {"preview_stop", R"({"id":"nope"})", "failure camera not found: nope"},
  };
  for (const Case& c : cases) EXPECT_EQ(call(c.name, c.args), c.answer) << c.name << " " << c.args;
  EXPECT_EQ(app->engine->roles().display, id);

  // The test pattern's thumbnail: 192 wide at the frame's aspect, RGBA with alpha 255.
  auto slot = app->engine->source_slot(id);
  ASSERT_TRUE(slot);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::optional<sh::ReplyBody> thumb;
  // Frames come on their own schedule, so the thumbnail is asked for until it has more than its
  // 8-byte header, for at most 10 s.
  while (std::chrono::steady_clock::now() < deadline) {
    thumb = send("source_thumb", R"({"id":")" + id + R"("})");
    if (thumb && thumb->bytes.size() > 8) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Stops the test after a timeout; the indexing below needs these bytes.
  ASSERT_TRUE(thumb && thumb->bytes.size() > 8);
  // Width and height are stored lowest byte first at offsets 0 and 4. Two bytes are enough for
  // these sizes: C0 00 gives 192.
  std::uint32_t tw = thumb->bytes[0] | thumb->bytes[1] << 8,
                th = thumb->bytes[4] | thumb->bytes[5] << 8;
  EXPECT_EQ(tw, 192u);
  // Header plus 4 bytes per pixel; a picture of 192 by 108 would make 8 + 82944 = 82952.
  EXPECT_EQ(thumb->bytes.size(), 8 + tw * th * 4);
  // The alpha byte of the first pixel, just behind the header.
  EXPECT_EQ(thumb->bytes[8 + 3], 255);

  // The poll repeats the backend's failed write first.
  int before = resyncs;
  std::string snap = call("snapshot");
  EXPECT_EQ(resyncs, before + 1);
  EXPECT_NE(snap.find(id), std::string::npos);
  EXPECT_EQ(call("remove_source", R"({"id":")" + id + R"("})"), "json null");
  // Removing the source also takes it out of the role it held.
  EXPECT_FALSE(app->engine->roles().display);
  std::string listing = call("list_available_sources");
  EXPECT_EQ(listing.rfind("json {", 0), 0u) << listing;
}

TEST_F(CommandsTest, PreviewsAreStoredReplacedAndEndedWithThePage) {
  add_default_camera();
  EXPECT_EQ(call("preview_start", R"({"id":"default","onFrame":{"__channel__":1}})"), "json null");
  {
    // The braces release the lock before the next command, which works on the same map.
    std::lock_guard lock(app->previews->mu);
    EXPECT_EQ(app->previews->value.count("default"), 1u);
  }
  EXPECT_TRUE(app->engine->camera_state("default")->preview);
  // A page that went away (its channel killed) has its preview switched off on the next poll.
  channel_queue->kill();
  (void)call("snapshot");
  {
    std::lock_guard lock(app->previews->mu);
    EXPECT_EQ(app->previews->value.count("default"), 0u);
  }
  // Dropping the stored channel is not enough: the engine's own preview flag has to be off as
  // well.
  EXPECT_FALSE(app->engine->camera_state("default")->preview);
  // An unknown camera keeps its channel stored; preview_stop removes it all the same.
  EXPECT_EQ(call("preview_start", R"({"id":"ghost","onFrame":{"__channel__":2}})"),
            "failure camera not found: ghost");
  // The answer is a failure although the command has done something, so the map is checked
  // directly afterwards.
  EXPECT_EQ(call("preview_stop", R"({"id":"ghost"})"), "failure camera not found: ghost");
  std::lock_guard lock(app->previews->mu);
  EXPECT_EQ(app->previews->value.count("ghost"), 0u);
}

TEST_F(CommandsTest, VirtualCameras) {
  add_default_camera();
  struct Case {
    std::string name, args, answer;
  };
  const std::string cfg =
      R"({"config":{"id":"default","name":"BrindleCast Camera","width":%W,"height":720,"fps":30}})";
  // Works on a copy and swaps the two characters "%W" for the number, so `cfg` can be used again.
  auto with_width = [&](int w) {
    std::string s = cfg;
    return s.replace(s.find("%W"), 2, std::to_string(w));
  };
  // The order matters, because each entry starts from the state the earlier ones left. The
  // accepted update sets 1920x1080, so the later update with those same values passes while the
  // camera is live, whereas a different name is refused. The blank name comes with a valid size,
  // so the name alone causes that failure.
  const std::vector<Case> cases = {
      {"update_camera", with_width(1281),
       "failure invalid argument: bad camera config 1281x720@30 'BrindleCast Camera'"},
      {"update_camera",
       R"({"config":{"id":"default","name":"   ","width":1280,"height":720,"fps":30}})",
       "failure invalid argument: bad camera config 1280x720@30 '   '"},
      {"update_camera",
       R"({"config":{"id":"other","name":"O","width":1280,"height":720,"fps":30}})",
       "failure camera not found: other"},
      {"start_camera", R"({"id":"other"})", "failure camera not found: other"},
      {"stop_camera", R"({"id":"other"})", "failure camera not found: other"},
      {"set_composition", R"({"id":"other","composition":{"background":[0,0,0],"layers":[]}})",
       "failure camera not found: other"},
      {"stop_camera", R"({"id":"default"})", "json null"},  // never started
      {"update_camera", with_width(1920).replace(with_width(1920).find("720"), 3, "1080"),
       "json null"},
      {"start_camera", R"({"id":"default"})", "json null"},
      {"start_camera", R"({"id":"default"})",
       "json null"},  // already live: the backend is not asked again
      {"update_camera",
       R"({"config":{"id":"default","name":"Other","width":1920,"height":1080,"fps":30}})",
       "failure invalid argument: stop the camera before changing its settings"},
      {"update_camera",
       R"({"config":{"id":"default","name":"BrindleCast Camera","width":1920,"height":1080,"fps":30}})",
       "json null"},  // unchanged while live
      {"set_composition", R"({"id":"default","composition":{"background":[0,0,0],"layers":[]}})",
       "json null"},
      {"stop_camera", R"({"id":"default"})", "json null"},
  };
  for (const Case& c : cases) EXPECT_EQ(call(c.name, c.args), c.answer) << c.name << " " << c.args;
  auto calls = backend->calls();
  // Two start commands were answered with success, but the backend saw only the first.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "start default"), 1);
  // The composition was replaced while the camera was live, and the stop that followed kept it.
  EXPECT_TRUE(app->engine->camera_state("default")->composition.layers.empty());

  // The table ended with a stop, so this start reaches the backend again and its error comes back
  // with the "backend error: " prefix.
  backend->fail_start = true;
  EXPECT_EQ(call("start_camera", R"({"id":"default"})"),
            "failure backend error: device did not appear");
}

TEST_F(CommandsTest, SystemCommands) {
  // The whole text is compared, so the order of the members is fixed too.
  EXPECT_EQ(call("platform"),
            R"(json {"os":"linux","native_capture":true,"fixed_default_camera":false})");
  // The answer is the same with no request, a null one, a known word and the same word in another
  // case.
  for (std::string args :
       {"{}", R"({"request":null})", R"({"request":"camera"})", R"({"request":"Camera"})"})
    EXPECT_EQ(call("permissions", args), R"(json {"screen":true,"camera":1,"mic":1})") << args;
  EXPECT_EQ(call("open_privacy_settings", R"({"pane":"extensions"})"),
            "failure Could not open extension settings.");
  EXPECT_EQ(call("mic_stop"), "json null");
  std::string level = call("mic_level");
  EXPECT_EQ(level.rfind("json ", 0), 0u);
  // `substr(5)` drops "json "; `std::stod` throws if no number follows, which also fails the test.
  EXPECT_GE(std::stod(level.substr(5)), 0.0);

  // Without an extension bridge: unavailable, and installing fails with that sentence.
  const std::string sentence = "This build has no embedded camera extension (development build).";
  EXPECT_EQ(call("driver_status"), R"(json {"state":"unavailable","detail":")" + sentence + "\"}");
  EXPECT_EQ(call("driver_install"), "failure " + sentence);
  // The hook returns the sentence first and the state second, while the reply lists the state
  // first.
  app->driver_status = [] {
    return std::pair<std::string, std::string>{"Camera extension is active.", "activated"};
  };
  int before = resyncs;
  EXPECT_EQ(call("driver_status"),
            R"(json {"state":"activated","detail":"Camera extension is active."})");
  // A status of "activated" asks for one resync. `before` is read after the unavailable status was
  // queried, so that query cannot blur the count.
  EXPECT_EQ(resyncs, before + 1);
  EXPECT_EQ(call("driver_uninstall"), "json null");
}

TEST_F(CommandsTest, PrivacyPanesOpenThroughTheSettingsTool) {
  // A settings tool of our own that records its argument.
  fs::path bin = dir.path() / "bin";
  fs::create_directories(bin);
  fs::path out = dir.path() / "opened";
  {
    std::ofstream tool(bin / "xdg-open");
    // The script appends its first argument as one line to `opened`, so the file collects the
    // links of all panes in order.
    tool << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> " << out.string() << "\n";
  }
  ::chmod((bin / "xdg-open").c_str(), 0755);
  const char* old = std::getenv("PATH");
  // PATH belongs to the whole process, so it is kept here and put back at the end for the tests
  // that follow.
  std::string saved = old ? old : "";
  ::setenv("PATH", ("relative/bin:" + bin.string()).c_str(), 1);
  const std::string link = "x-apple.systempreferences:com.apple.preference.security?";
  std::vector<std::string> want;
  // "mic" has an anchor of its own, while "microphone" is not a known pane and falls back to the
  // general "Privacy".
  for (auto [pane, anchor] :
       {std::pair{"camera", "Privacy_Camera"}, std::pair{"mic", "Privacy_Microphone"},
        std::pair{"screen", "Privacy_ScreenCapture"}, std::pair{"microphone", "Privacy"}}) {
    EXPECT_EQ(call("open_privacy_settings", std::string(R"({"pane":")") + pane + "\"}"),
              "json null")
        << pane;
    want.push_back(link + anchor);
    // the tool runs on its own; wait for its line
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The file is read from the start on each try, so the lines are cleared first; otherwise a
    // second try would list them twice. Before the tool has run the file may be missing, and then
    // no line is read.
    std::vector<std::string> lines;
    while (std::chrono::steady_clock::now() < deadline) {
      lines.clear();
      std::ifstream in(out);
      for (std::string l; std::getline(in, l);) lines.push_back(l);
      if (lines.size() >= want.size()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Compares all lines so far, not just the newest, so the order and the earlier links are
    // checked again on each turn.
    EXPECT_EQ(lines, want);
  }
  ::setenv("PATH", "relative/only", 1);
  // With nothing but a relative directory in PATH, no tool is found and the command reports it
  // instead of answering null.
  EXPECT_EQ(call("open_privacy_settings", R"({"pane":"camera"})"), "failure xdg-open not found");
  ::setenv("PATH", saved.c_str(), 1);
}

TEST(ThumbRules, IdsHashesAndPictures) {
  namespace t = brindlecast_lib::commands::thumbs;
  struct IdCase {
    std::string id;
    bool ok;
  };
  // The accepted names use small letters, digits and underscores and have 1 to 48 characters.
  // Capitals, hyphens, dots, slashes and spaces are refused, so an id cannot lead out of its
  // folder.
  for (const IdCase& c : std::vector<IdCase>{{"ceo_office", true},
                                             {"wide2", true},
                                             {std::string(48, 'a'), true},
                                             {std::string(49, 'a'), false},
                                             {"", false},
                                             {"../x", false},
                                             {"a/b", false},
                                             {"Wide", false},
                                             {"close-up", false},
                                             {"a.b", false},
                                             {"a b", false}})
    EXPECT_EQ(t::valid_id(c.id), c.ok) << c.id;
  // Reuses `IdCase` for hashes: up to 16 hexadecimal digits in either case, and the empty text is
  // allowed here, unlike for ids. The refused long one has 17 digits.
  for (const IdCase& c : std::vector<IdCase>{{"", true},
                                             {"0123456789abcdef", true},
                                             {"ABCDEF", true},
                                             {"0123456789abcdef0", false},
                                             {"12g4", false},
                                             {"../1", false}})
    EXPECT_EQ(t::valid_hash(c.id), c.ok) << c.id;
  // The size limit is inclusive: exactly `kMaxJpegBytes` bytes pass, and the one byte added below
  // makes the picture too large.
  std::vector<std::uint8_t> jpeg(t::kMaxJpegBytes, 0);
  jpeg[0] = 0xFF, jpeg[1] = 0xD8, jpeg[2] = 0xFF;
  EXPECT_TRUE(t::looks_like_jpeg(jpeg));
  jpeg.push_back(0);
  EXPECT_FALSE(t::looks_like_jpeg(jpeg));
  // The right start but one byte short, so the length has to be tested before the third byte is
  // read.
  EXPECT_FALSE(t::looks_like_jpeg(std::vector<std::uint8_t>{0xFF, 0xD8}));
  EXPECT_TRUE(t::looks_like_jpeg(std::vector<std::uint8_t>{0xFF, 0xD8, 0xFF}));
  EXPECT_FALSE(t::looks_like_jpeg(std::vector<std::uint8_t>{0xFF, 0xD9, 0xFF}));
  EXPECT_EQ(t::header_text(std::string("ceo_office")), "ceo_office");
  // A header with a control character reads as empty text, the same as a missing header. Since an
  // empty id is not valid, both end in a "bad ... id" failure.
  EXPECT_EQ(t::header_text(std::string("a\x01")), "");
  EXPECT_EQ(t::header_text(std::nullopt), "");
}

TEST_F(CommandsTest, ThumbnailCache) {
  // Only the first three bytes matter to the check; the rest is filler that must come back
  // unchanged.
  const std::vector<std::uint8_t> jpeg{0xFF, 0xD8, 0xFF, 0xE0, 1, 2, 3};
  // Sends the picture as a raw body with the studio and camera in the headers; the empty argument
  // text is not used.
  auto save = [&](std::vector<std::pair<std::string, std::string>> headers,
                  std::vector<std::uint8_t> body) {
    auto b = send("thumb_save", "", body, std::move(headers));
    return b ? describe(*b) : "no answer";
  };
  EXPECT_EQ(save({{"studio", "ceo_office"}, {"camera", "wide"}}, {0xFF, 0xD8}),
            "failure not a JPEG under 1 MB");
  EXPECT_EQ(save({{"studio", "ceo_office"}, {"camera", "Wide"}}, jpeg), "failure bad camera id");
  EXPECT_EQ(save({{"studio", "../x"}, {"camera", "wide"}}, jpeg), "failure bad studio id");
  // Both ids are bad here and the camera is the one reported, which fixes the order of the two
  // checks.
  EXPECT_EQ(save({{"studio", "a/b"}, {"camera", "close-up"}}, jpeg), "failure bad camera id");
  EXPECT_EQ(save({{"camera", "wide"}}, jpeg), "failure bad studio id");
  EXPECT_EQ(save({{"studio", std::string(49, 's')}, {"camera", "wide"}}, jpeg),
            "failure bad studio id");
  // None of the refused saves may leave a folder behind.
  EXPECT_FALSE(fs::exists(dir.path() / "thumbs"));

  EXPECT_EQ(call("thumb_hash", R"({"studio":"ceo_office"})"), "json null");
  // Nothing has been saved for this studio yet, so the commit fails. Only the start of the text is
  // compared.
  EXPECT_EQ(call("thumb_commit", R"({"studio":"ceo_office","hash":"ab12"})").rfind("failure ", 0),
            0u);
  // After this save the commits for the same studio in the table below succeed.
  EXPECT_EQ(save({{"studio", "ceo_office"}, {"camera", "wide"}}, jpeg), "json null");
  auto got = send("thumb_get", R"({"studio":"ceo_office","camera":"wide"})");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->bytes, jpeg);
  // A picture that is not in the cache is an empty answer, not a failure.
  EXPECT_EQ(call("thumb_get", R"({"studio":"ceo_office","camera":"close"})"), "bytes 0");

  struct Case {
    std::string name, args, answer;
  };
  // Where two arguments are bad, the table fixes which one is named: the camera before the studio,
  // and the hash before the studio. A committed empty hash reads back as "", distinct from the
  // null before any commit, and "a1B2" keeps its mix of cases.
  const std::vector<Case> cases = {
      {"thumb_get", R"({"studio":"../x","camera":"Wide"})", "failure bad camera id"},
      {"thumb_get", R"({"studio":"../x","camera":"wide"})", "failure bad studio id"},
      {"thumb_hash", R"({"studio":"a/b"})", "failure bad studio id"},
      {"thumb_commit", R"({"studio":"a/b","hash":"xyz"})", "failure bad hash"},
      {"thumb_commit", R"({"studio":"a/b","hash":"ab"})", "failure bad studio id"},
      {"thumb_commit", R"({"studio":"ceo_office","hash":"0123456789abcdef0"})", "failure bad hash"},
      {"thumb_commit", R"({"studio":"ceo_office","hash":""})", "json null"},
      {"thumb_hash", R"({"studio":"ceo_office"})", R"(json "")"},
      {"thumb_commit", R"({"studio":"ceo_office","hash":"a1B2"})", "json null"},
      {"thumb_hash", R"({"studio":"ceo_office"})", R"(json "a1B2")"},
  };
  for (const Case& c : cases) EXPECT_EQ(call(c.name, c.args), c.answer) << c.name << " " << c.args;
  // The temporary stream closes at the end of the statement, so the bytes are on file before the
  // next call. They are not valid UTF-8, and the command then answers as if no hash were stored.
  std::ofstream(dir.path() / "thumbs" / "ceo_office" / "hash") << "\xff\xfe";
  EXPECT_EQ(call("thumb_hash", R"({"studio":"ceo_office"})"), "json null");
}

TEST_F(CommandsTest, StudioCommandsReachEngineThenDirector) {
  auto studios = app->engine->studios();
  ASSERT_GE(studios.size(), 1u);
  // Refers into the local copy `studios`, so it stays valid while the commands change the engine's
  // state. With more than one studio it differs from the one the fixture starts on.
  const auto& last = studios.back();
  EXPECT_EQ(call("studio_select", R"({"id":"nowhere"})"),
            "failure invalid argument: unknown studio nowhere");
  EXPECT_EQ(call("studio_select", R"({"id":")" + last.id + R"("})"), "json null");
  // `with` runs the function on the runner's director, which shows that the selection went past
  // the engine.
  EXPECT_EQ(app->runner->with([](auto& d) { return d.studio().id; }), last.id);
  EXPECT_EQ(app->engine->studio_state().active, last.id);

  // Switching one AI camera off reaches the director's set.
  std::string cam;
  for (const auto& c : last.cameras)
    if (app->engine->studio_state().ai_enabled(last, c.id)) cam = c.id;
  // Without a camera to switch off, the count of 0 checked below would hold for no reason.
  ASSERT_FALSE(cam.empty());
  EXPECT_EQ(call("studio_camera_ai",
                 R"({"studio":")" + last.id + R"(","camera":")" + cam + R"(","enabled":false})"),
            "json null");
  // The camera was enabled before, so its absence comes from the command.
  EXPECT_EQ(app->runner->with([&](auto& d) { return d.ai().count(cam); }), 0u);
  EXPECT_EQ(call("studio_easing", R"({"easing":"snappy"})"), "json null");
  EXPECT_EQ(app->engine->studio_state().easing, core::studio::Easing::Snappy);
  EXPECT_EQ(call("studio_display_fit", R"({"studio":")" + last.id + R"(","fit":"cover"})"),
            "json null");
  EXPECT_EQ(call("studio_look", R"({"studio":")" + last.id + R"("})"), "json null");
  // A null placement is a valid argument, just as the look above is accepted with no settings of
  // its own.
  EXPECT_EQ(call("studio_placement", R"({"studio":")" + last.id + R"(","placement":null})"),
            "json null");
  std::string state = call("studio_state");
  EXPECT_NE(state.find("\"snappy\""), std::string::npos) << state;
  std::string list = call("studio_list");
  // Searches for the id in its quotes, so a longer name that contains it does not count as a
  // match.
  EXPECT_NE(list.find(core::json::quote(last.id)), std::string::npos);
}

TEST_F(CommandsTest, DirectorSpeechAndModels) {
  EXPECT_EQ(call("director_profile", R"({"id":"nobody"})"), "failure unknown personality");
  const std::string other = app->profiles.back().id;
  EXPECT_EQ(call("director_profile", R"({"id":")" + other + R"("})"), "json null");
  // The new profile has to arrive in three places: the engine's saved preferences, the app's
  // `profile_id` and the running director.
  EXPECT_EQ(app->engine->director_prefs().profile, other);
  EXPECT_EQ(app->profile_id.value, other);
  EXPECT_EQ(app->runner->with([](auto& d) { return d.profile().id; }), other);

  EXPECT_EQ(call("director_enable", R"({"on":true})"), "json null");
  EXPECT_TRUE(app->engine->director_prefs().enabled);
  // Only rules out "DISABLED", since the state the director moves to once enabled is not fixed
  // here.
  EXPECT_EQ(call("director_status").find("\"state\":\"DISABLED\""), std::string::npos)
      << call("director_status");
  EXPECT_EQ(call("director_enable", R"({"on":false})"), "json null");
  EXPECT_NE(call("director_status").find("\"state\":\"DISABLED\""), std::string::npos);
  // Leaves out both durations, which the next reply shows as null.
  EXPECT_EQ(call("director_transitions_set", R"({"prefs":{"style":"cut"}})"), "json null");
  EXPECT_EQ(call("director_transitions_get"),
            R"(json {"style":"cut","dissolve_ms":null,"track_ms":null})");
  // Changing the transitions must not put another profile in place of the chosen one.
  EXPECT_EQ(app->runner->with([](auto& d) { return d.profile().id; }), other);
  for (std::string name : {"director_resume", "director_transition_done"})
    EXPECT_EQ(call(name), "json null");
  // A shot at an unknown camera is still answered with null, not with a failure.
  EXPECT_EQ(call("director_manual", R"({"shot":{"kind":"cut","camera":"nowhere"}})"), "json null");
  EXPECT_EQ(call("director_manual", R"({"shot":{"kind":"dissolve","camera":"wide","ms":800}})"),
            "json null");
  EXPECT_EQ(call("director_transitions_set",
                 R"({"prefs":{"style":"cut","dissolve_ms":null,"track_ms":2500}})"),
            "json null");

  std::string events = call("brain_events", R"({"since":0})");
  ASSERT_EQ(events.rfind("json [{", 0), 0u) << events;
  auto all = app->runner->feed_since(0);
  // `since` is exclusive: asking from the newest id gives an empty list, while 0 gives the whole
  // feed.
  EXPECT_EQ(call("brain_events", R"({"since":)" + std::to_string(all.back().id) + "}"), "json []");

  EXPECT_EQ(call("director_lean_set", R"({"on":true})"), "json null");
  EXPECT_TRUE(app->brain->lean.load());
  EXPECT_EQ(call("stt_engine_set", R"({"engine":"telepathy"})"),
            R"(failure unknown speech engine "telepathy")");
  EXPECT_EQ(call("stt_engine_set", R"({"engine":"auto"})"), "json null");
  EXPECT_EQ(call("stt_language_set", R"({"lang":"en-US"})"), "json null");
  EXPECT_EQ(call("stt_languages"), "json []");
  // The arguments may be missing altogether; the command accepts an empty object.
  EXPECT_EQ(call("models_select", "{}"), "json null");
  EXPECT_EQ(call("brain_status").rfind("json {", 0), 0u);
  EXPECT_EQ(call("models_install", R"({"id":"nope"})"), "failure unknown model");
  std::lock_guard lock(host.mu);
  // No command in this test may have sent an event, the failed model install included. The lock is
  // needed because `emit_all` can run on other threads.
  EXPECT_TRUE(host.events.empty());
}

TEST_F(CommandsTest, PresenterDisplayKeyingAndPerf) {
  // With no presenter picture the answer has no bytes at all, unlike the display, which still
  // sends its 32-byte header.
  EXPECT_EQ(call("presenter_frame", R"({"since":0})"), "bytes 0");
  EXPECT_EQ(call("presenter_stats").rfind("json {", 0), 0u);
  // No display source: a header whose flags are 0, whatever maxW says.
  for (std::string args :
       {R"({"since":0})", R"({"since":0,"maxW":1000})", R"({"since":5,"maxW":960})"}) {
    auto b = send("display_frame", args);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->byte_view().size(), 32u) << args;
  }
  // Kept as the reference for the refused change and for the reset below.
  std::string keying = call("keying_get");
  ASSERT_EQ(keying.rfind("json {", 0), 0u);
  EXPECT_EQ(
      call(
          "keying_set",
          R"({"settings":{"auto_keying":true,"edge_softness":99,"mask_stabilization":0.5,"x":0,"y":0,"scale":1,"fallback":"none","seg_quality":"fast","seg_every":1}})")
          .rfind("failure ", 0),
      0u);
  // A refused change must leave every setting as it was, not just the one that was out of range.
  EXPECT_EQ(call("keying_get"), keying);
  // The reset replies with the settings themselves; as nothing was changed before, they equal the
  // first reading.
  EXPECT_EQ(call("keying_reset"), keying);
  // Null until preferences have been set once; afterwards the same text comes back, members in the
  // same order.
  EXPECT_EQ(call("perf_get"), "json null");
  const std::string prefs =
      R"({"antialias":true,"shadows":false,"displayHz":30,"displayMaxW":1280,"leanAi":true})";
  EXPECT_EQ(call("perf_set", R"({"prefs":)" + prefs + "}"), "json null");
  EXPECT_EQ(call("perf_get"), "json " + prefs);
}

// Display packets come from one reused buffer; a reply still held keeps its bytes while later
// pulls are answered, and every packet is the display pull's own (the age aside).
TEST_F(CommandsTest, DisplayFramePacketsStayAsSentWhileLaterPullsAreAnswered) {
  std::string added = call("add_source", R"({"name":"TP","kind":{"type":"test_pattern"}})");
  ASSERT_EQ(added.rfind("json \"", 0), 0u) << added;
  const std::string id = added.substr(6, 36);
  ASSERT_EQ(call("set_role", R"({"role":"display","sourceId":")" + id + R"("})"), "json null");
  auto slot = app->engine->display_slot();
  ASSERT_TRUE(slot);
  // Asks again until the packet carries a picture, that is, more than the header. After 10 s it
  // returns the last answer as it is, so the caller has to check what it got.
  auto picture = [&](std::string args) {
    std::optional<sh::ReplyBody> b;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      b = send("display_frame", args);
      if (b && b->byte_view().size() > core::display::kDisplayHeaderSize) break;
    }
    return b;
  };
  // The sequence is an 8-byte number at offset 16. It is copied out with `memcpy`, because the
  // packet's bytes need not be aligned for a 64-bit read.
  auto sequence = [](const sh::ReplyBody& b) {
    std::uint64_t s = 0;
    std::memcpy(&s, b.byte_view().data() + 16, sizeof s);
    return s;
  };
  auto held = picture(R"({"since":0,"maxW":960})");
  ASSERT_TRUE(held && held->byte_view().size() > core::display::kDisplayHeaderSize);
  // A copy of the bytes at this moment, compared with the reply itself once the later pulls are
  // done.
  const std::vector<std::uint8_t> as_sent(held->byte_view().begin(), held->byte_view().end());
  for (int i = 0; i < 3; ++i) {
    auto next = picture(R"({"since":0,"maxW":960})");
    ASSERT_TRUE(next);
    // While `held` is alive its memory must not be given to another packet, so the addresses
    // differ.
    EXPECT_NE(next->byte_view().data(), held->byte_view().data());
    // Each packet equals a pull of the same sequence made here (which reads the cell again).
    for (int tries = 0; tries < 100; ++tries) {
      // Uses the values of the command's arguments, since 0 and a width limit of 960, so equal
      // sequences should mean equal bytes.
      auto again = core::display::pull(slot.get(), 0, false, 960);
      std::uint64_t s = 0;
      std::memcpy(&s, again.data() + 16, sizeof s);
      // The source keeps producing, so a new frame can arrive between the command and the pull
      // here. The command is then repeated, up to 100 times, until both saw the same frame.
      if (s != sequence(*next)) {
        next = picture(R"({"since":0,"maxW":960})");
        continue;
      }
      // Has to hold before the comparisons below, which take their length from `again`.
      ASSERT_EQ(again.size(), next->byte_view().size());
      // Bytes 0 to 23 are compared here and those from 28 on below. The four bytes between them
      // are the age, which changes from one pull to the next.
      EXPECT_EQ(std::memcmp(again.data(), next->byte_view().data(), 24), 0);
      EXPECT_EQ(std::memcmp(again.data() + 28, next->byte_view().data() + 28, again.size() - 28),
                0);
      break;
    }
    // A pull of the packet the page has is the header alone, with its sequence.
    auto header =
        send("display_frame", R"({"since":)" + std::to_string(slot->seq()) + R"(,"maxW":960})");
    ASSERT_TRUE(header);
    // If a frame arrived after `seq()` was read, the reply carries a picture instead, and this
    // turn has nothing to check.
    if (header->byte_view().size() == core::display::kDisplayHeaderSize) {
      // Not an equality, because the slot may have moved on since `next` was pulled.
      EXPECT_GE(sequence(*header), sequence(*next));
    }
  }
  // The first reply was held through all three rounds and must still have exactly the bytes it was
  // sent with.
  EXPECT_TRUE(std::equal(as_sent.begin(), as_sent.end(), held->byte_view().begin(),
                         held->byte_view().end()));
}
