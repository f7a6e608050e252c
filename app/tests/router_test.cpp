// The command router with a test App and the shell's own request and reply types, no window
// system: the command vocabulary, argument conventions, the texts of bad arguments, where the
// work runs and how failures are answered.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "json/json.h"
#include "lib/app_state.h"
#include "support/no_output_backend.h"
#include "support/router_fixtures.h"
#include "mac/capture.h"
#include "lib/router.h"
#include "base/testing/temp_dir.h"

namespace sh = brindlecast_platform::shell;
namespace router = brindlecast_lib::router;
using brindlecast_lib::App;
using router::Answer;
using router::Runs;

namespace {

using brindlecast_lib::testing::describe;
using brindlecast_lib::testing::Recorder;
using brindlecast_lib::testing::TestHost;

// One request together with the recorder that receives its answer. The reply shares ownership of
// the recorder, so a test can keep the recorder and look at the answer count after the request is
// gone.
struct Sent {
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  sh::Request request;
  bool handled = false;
};

// A request with JSON arguments, or with a raw body when `raw` is set.
std::unique_ptr<Sent> make(std::string name, std::string args = "{}",
                           std::optional<std::vector<std::uint8_t>> raw = {}) {
  auto s = std::make_unique<Sent>();
  s->request.name = std::move(name);
  s->request.window = "main";
  // A raw body replaces the JSON arguments: args is ignored when raw is set, and the request's
  // json keeps its default.
  if (raw) {
    s->request.kind = sh::Request::BodyKind::Raw;
    s->request.body = *raw;
  } else {
    s->request.json = std::move(args);
  }
  s->request.reply = sh::Reply(s->recorder);
  return s;
}

// Runs commands against a real App and engine, with a backend that has no output. Members are
// built before the constructor body, so the temporary directory exists when its path goes into the
// App, and it is declared first so that it is removed after the host and engine members are gone.
class RouterTest : public ::testing::Test {
 protected:
  RouterTest() {
    auto app = std::make_shared<App>();
    app->data_dir = dir.path();
    app->engine = brindlecast_core::engine::Engine::create(
        std::make_shared<brindlecast_lib::testing::NoOutputBackend>(),
        std::make_shared<brindlecast_lib::mac::MacCaptureProvider>(), std::nullopt);
    host.state = app;
    engine = app->engine;
  }
  // Shutdown is called explicitly because the App shares ownership of the engine, so dropping this
  // pointer alone would not end it. The separate pointer also keeps the engine reachable in the
  // test that resets host.state.
  ~RouterTest() override { engine->shutdown(); }

  // Dispatches and waits for the answer.
  std::string call(std::string name, std::string args = "{}",
                   std::optional<std::vector<std::uint8_t>> raw = {}) {
    auto s = make(std::move(name), std::move(args), std::move(raw));
    // A false return means the router doesn't know the name and nothing will answer, so waiting on
    // the recorder would be pointless.
    if (!router::dispatch(table, host, s->request)) return "unknown";
    // The wait is needed because Pool and Async commands can answer after dispatch has returned.
    // An empty result becomes "no answer", which matches none of the expected texts and so shows
    // up as a plain failure.
    auto body = s->recorder->wait();
    return body ? describe(*body) : "no answer";
  }

  brindlecast_base::testing::TempDir dir;
  std::shared_ptr<brindlecast_core::engine::Engine> engine;
  TestHost host;
  const router::Table table = router::command_table();
};

// Builds the expected failure with the shell's own formatter, so the cases spell out only the
// command, the key and the reason.
std::string invalid(const std::string& command, const std::string& key, const std::string& reason) {
  return "failure " + sh::invalid_args_text(command, key, reason);
}

}  // namespace

// Adding, renaming or removing a command must be matched in this list. The comparison goes both
// ways: a table entry not listed here fails just like a listed name the table lacks.
TEST_F(RouterTest, KnowsExactlyTheCommandVocabulary) {
  const std::set<std::string> names = {"add_source",
                                       "remove_source",
                                       "restart_source",
                                       "source_control",
                                       "source_thumb",
                                       "set_role",
                                       "snapshot",
                                       "list_available_sources",
                                       "preview_start",
                                       "preview_stop",
                                       "update_camera",
                                       "start_camera",
                                       "stop_camera",
                                       "set_composition",
                                       "platform",
                                       "permissions",
                                       "open_privacy_settings",
                                       "mic_start",
                                       "mic_stop",
                                       "mic_level",
                                       "driver_status",
                                       "driver_install",
                                       "driver_uninstall",
                                       "studio_list",
                                       "studio_state",
                                       "studio_select",
                                       "studio_easing",
                                       "studio_display_fit",
                                       "studio_placement",
                                       "studio_look",
                                       "studio_camera_ai",
                                       "thumb_hash",
                                       "thumb_get",
                                       "thumb_save",
                                       "thumb_commit",
                                       "director_status",
                                       "director_profiles",
                                       "director_profile",
                                       "director_enable",
                                       "director_resume",
                                       "director_manual",
                                       "director_transition_done",
                                       "director_transitions_get",
                                       "director_transitions_set",
                                       "director_lean_set",
                                       "brain_status",
                                       "brain_events",
                                       "stt_set",
                                       "stt_engine_set",
                                       "stt_language_set",
                                       "stt_languages",
                                       "models_select",
                                       "models_install",
                                       "keying_get",
                                       "keying_set",
                                       "keying_reset",
                                       "presenter_frame",
                                       "presenter_stats",
                                       "display_frame",
                                       "perf_get",
                                       "perf_set",
                                       "diagnostics",
                                       "export_logs",
                                       "renderer_open",
                                       "renderer_close",
                                       "renderer_frame",
                                       "renderer_stats",
                                       "renderer_report",
                                       "overlay_toggle",
                                       "overlay_open"};
  auto listed = table.names();
  EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), names);
  // The length limits must cover the whole vocabulary. A new command with a shorter or longer name
  // than they allow fails here until the limits are changed with it.
  for (const auto& n : names) {
    EXPECT_GE(n.size(), router::kMinNameBytes) << n;
    EXPECT_LE(n.size(), router::kMaxNameBytes) << n;
  }

  // Holds the names that do not run as Sync. The loop below singles out overlay_toggle as Async
  // and expects Pool for the other names in the set. A name in neither group must be Sync, so a
  // new slow command has to be added here too.
  const std::set<std::string> async = {
      "overlay_toggle", "list_available_sources", "permissions",  "mic_start",
      "add_source",     "restart_source",         "start_camera", "renderer_open",
      "stt_languages",  "models_install"};
  for (const auto& n : names) {
    Runs want = n == "overlay_toggle" ? Runs::Async : async.count(n) ? Runs::Pool : Runs::Sync;
    EXPECT_EQ(table.find(n)->runs, want) << n;
  }
}

TEST(RouterBodies, TheLargeBodiesAreARendererFrameOfTheLargestSizeAndAThumbnail) {
  const sh::BodyLimits limits = router::command_body_limits();
  const auto table = router::command_table();
  // A limit set for a name the table doesn't have would never apply, so a renamed command must
  // take its limit along.
  for (const auto& [name, limit] : limits.commands) EXPECT_NE(table.find(name), nullptr) << name;
  // The sum is 48 + 16777216 * 4 = 67108912 bytes. The unsigned suffixes keep the arithmetic
  // unsigned throughout.
  EXPECT_EQ(limits.of("renderer_frame"), 48u + 4096u * 4096u * 4u);
  EXPECT_EQ(limits.of("thumb_save"), 1048576u);
  // source_list is not in the command vocabulary and has no limit of its own, so it gets the
  // default that a fresh BodyLimits carries.
  EXPECT_EQ(limits.of("source_list"), sh::BodyLimits{}.fallback);
}

TEST_F(RouterTest, UnknownNamesAreLeftToTheShell) {
  // Near misses of real names: a plural, a capital, a trailing space, a cut-off name, an empty one
  // and one of thirty characters. Matching must be exact, with no trimming, case folding or prefix
  // match.
  for (std::string name : {"snapshots", "Snapshot", "snapshot ", "stt_se", "mic", "",
                           "director_transitions_gets", "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"}) {
    auto s = make(name);
    EXPECT_FALSE(router::dispatch(table, host, s->request)) << name;
    // The reply must still be pending, because the caller gives the answer for names the router
    // turns down. An answer from the router as well would make two.
    EXPECT_TRUE(s->request.reply.pending()) << name;
  }
}

// Many of the expected answers are failures from the work itself, such as "camera not found". They
// show that the arguments were read successfully, since a bad argument would have been answered
// with the invalid-argument text before the work began.
TEST_F(RouterTest, ArgumentConventions) {
  struct Case {
    std::string name, args, answer;
  };
  const std::string granted = R"(json {"screen":true,"camera":1,"mic":1})";
  // Values at the ends of their ranges must pass: 18446744073709551615 for since, 4294967295 for
  // maxW and -2147483648 for value. The two add_source rows show that "file" and "video_file" both
  // lead to the file source, and that type may come after path. The engine starts without cameras
  // or sources, so each lookup by id ends in "camera not found".
  const std::vector<Case> cases = {
      // no arguments at all, and an explicit null, read an optional argument as absent
      {"permissions", "{}", granted},
      {"permissions", R"({"request":null})", granted},
      {"permissions", R"({"request":"camera"})", granted},
      {"display_frame", R"({"since":0})", "bytes 32"},
      {"display_frame", R"({"since":0,"maxW":null})", "bytes 32"},
      {"display_frame", R"({"since":18446744073709551615,"maxW":4294967295})", "bytes 32"},
      {"studio_placement", R"({"studio":"ceo_office","placement":null})", "json null"},
      {"studio_look", R"({"studio":"ceo_office"})", "json null"},
      // top-level keys are camelCase; keys the command does not read are ignored
      {"set_role", R"({"role":"display","sourceId":"test-pattern","extra":1})",
       "failure camera not found: test-pattern"},
      // records keep their own keys: snake_case, PerfPrefs camelCase
      {"add_source", R"({"name":"Talk","kind":{"type":"file","path":"/v/talk.mp4"}})",
       "failure file not found: /v/talk.mp4"},
      {"add_source", R"({"name":"Talk","kind":{"path":"/v/talk.mp4","type":"video_file"}})",
       "failure file not found: /v/talk.mp4"},
      {"set_composition",
       R"({"id":"default","composition":{"background":[0,0,0],"layers":[{"id":"l","source_id":"renderer","rect":{"x":0,"y":0,"w":1,"h":1},"crop":{"x":0,"y":0,"w":1,"h":1},"fit":"cover","visible":true,"opacity":1}]}})",
       "failure camera not found: default"},
      {"perf_set",
       R"({"prefs":{"antialias":true,"shadows":false,"displayHz":30,"displayMaxW":1280,"leanAi":true}})",
       "json null"},
      {"source_control", R"({"id":"v","cmd":"seek","value":-2147483648})",
       "failure camera not found: v"},
      // commands that need no arguments take none
      {"platform", R"({"anything":true})",
       R"(json {"os":"linux","native_capture":true,"fixed_default_camera":false})"},
  };
  for (const Case& c : cases) EXPECT_EQ(call(c.name, c.args), c.answer) << c.name << " " << c.args;
}

// The texts name the top-level key as the caller wrote it in JSON, such as sourceId, and put a
// nested position at the end, such as "at layers[0]" or "at bench_frames". A missing nested key is
// named in the reason, while the key reported stays the top-level one.
TEST_F(RouterTest, BadArgumentTexts) {
  struct Case {
    std::string name, args, answer;
  };
  // A required key that is null is not the same as an absent one: null gives "expected a string,
  // found null" and absence gives "missing required key". The value 2147483648 is one above the
  // signed 32-bit maximum, so it is reported as out of range, whereas 1.5 is reported as the wrong
  // kind of number. The last two rows send JSON to commands that need raw bytes, and their failure
  // names no key.
  const std::vector<Case> cases = {
      {"remove_source", "{}", invalid("remove_source", "id", "missing required key")},
      {"remove_source", R"({"id":null})",
       invalid("remove_source", "id", "expected a string, found null")},
      {"remove_source", R"({"id":7})",
       invalid("remove_source", "id", "expected a string, found 7")},
      {"remove_source", R"({"id":"a","id":"b"})",
       invalid("remove_source", "id", "duplicate key \"id\"")},
      {"remove_source", "[1]",
       invalid("remove_source", "id", "the arguments are not a JSON object")},
      {"set_role", R"({"role":"presenter","sourceId":null})",
       invalid("set_role", "sourceId", "expected a string, found null")},
      {"set_role", R"({"role":"presenter","source_id":"cam"})",
       invalid("set_role", "sourceId", "missing required key")},
      {"set_role", R"({"role":"speaker","sourceId":"cam"})",
       invalid("set_role", "role",
               "unknown value \"speaker\" (expected one of \"presenter\", \"display\")")},
      {"add_source", R"({"name":"W","kind":{"type":"window","window_id":3}})",
       invalid("add_source", "kind", "missing key \"app\"")},
      {"add_source", R"({"name":"W","kind":{"type":"hologram"}})",
       invalid("add_source", "kind",
               "unknown value \"hologram\" (expected one of \"webcam\", \"display\", \"window\", "
               "\"file\", "
               "\"video_file\", \"test_pattern\", \"renderer\") at type")},
      {"add_source", R"({"kind":{"type":"test_pattern"}})",
       invalid("add_source", "name", "missing required key")},
      {"source_control", R"({"id":"v","cmd":"seek","value":2147483648})",
       invalid("source_control", "value",
               "2147483648 is out of range for a signed 32-bit integer")},
      {"source_control", R"({"id":"v","cmd":"seek","value":1.5})",
       invalid("source_control", "value", "expected a signed 32-bit integer, found 1.5")},
      {"brain_events", R"({"since":-1})",
       invalid("brain_events", "since", "-1 is out of range for an unsigned 64-bit integer")},
      {"display_frame", R"({"since":0,"maxW":"wide"})",
       invalid("display_frame", "maxW",
               "expected an unsigned 32-bit integer, found a string \"wide\"")},
      {"director_manual", R"({"shot":{"kind":"zoom","camera":"wide"}})",
       invalid(
           "director_manual", "shot",
           "unknown value \"zoom\" (expected one of \"cut\", \"dissolve\", \"track\") at kind")},
      {"director_manual", R"({"shot":{"kind":"cut"}})",
       invalid("director_manual", "shot", "missing key \"camera\"")},
      {"director_manual", R"({"shot":{"kind":"cut","camera":"a","camera":"b"}})",
       invalid("director_manual", "shot", "duplicate key \"camera\"")},
      {"studio_camera_ai", R"({"studio":"s","camera":"wide","enabled":"yes"})",
       invalid("studio_camera_ai", "enabled", "expected a boolean, found a string \"yes\"")},
      {"studio_easing", R"({"easing":"bouncy"})",
       invalid("studio_easing", "easing",
               "unknown value \"bouncy\" (expected one of \"smooth\", \"snappy\", \"linear\")")},
      {"keying_set", R"({"settings":3})",
       invalid("keying_set", "settings", "expected an object, found 3")},
      {"update_camera", R"({"config":{"id":"x","name":"n","width":1280,"height":720}})",
       invalid("update_camera", "config", "missing key \"fps\"")},
      {"set_composition",
       R"({"id":"default","composition":{"background":[0,0,0],"layers":[{"id":"l","sourceId":"r"}]}})",
       invalid("set_composition", "composition", "missing key \"source_id\" at layers[0]")},
      {"preview_start", R"({"id":"default","onFrame":5})",
       invalid("preview_start", "onFrame", "expected a channel")},
      {"preview_start", R"({"id":"default"})",
       invalid("preview_start", "onFrame", "missing required key")},
      {"renderer_open", R"({"opts":[]})",
       invalid("renderer_open", "opts", "expected an object, found an array")},
      {"renderer_open", R"({"opts":{"visible":true}})",
       invalid("renderer_open", "opts", "missing key \"no_nap\"")},
      {"renderer_open", R"({"opts":{"visible":true,"no_nap":false,"bench_frames":-1}})",
       invalid("renderer_open", "opts",
               "-1 is out of range for an unsigned 32-bit integer at bench_frames")},
      {"permissions", R"({"request":5})",
       invalid("permissions", "request", "expected a string, found 5")},
      {"thumb_save", R"({"studio":"s","camera":"c"})", "failure expected raw body"},
      {"renderer_frame", "{}", "failure expected raw body"},
  };
  for (const Case& c : cases) EXPECT_EQ(call(c.name, c.args), c.answer) << c.name << " " << c.args;
}

TEST_F(RouterTest, MalformedArgumentTextIsAnInvalidArgument) {
  std::string got = call("remove_source", "{\"id\":");
  // Only the start is compared, so the parser's own detail after the colon is free to change. The
  // broken text is reported against id, the key the command tried to read.
  EXPECT_EQ(got.rfind(invalid("remove_source", "id", "the arguments are not valid JSON: "), 0), 0u)
      << got;
}

TEST_F(RouterTest, RawBodiesReachOnlyTheRawCommands) {
  // These failures come from later checks than "expected raw body", which shows that the bytes
  // were accepted as a raw body and the command went on to look at the camera id or the renderer.
  EXPECT_EQ(call("thumb_save", "", std::vector<std::uint8_t>{0xff, 0xd8, 0xff}),
            "failure bad camera id");
  EXPECT_EQ(call("renderer_frame", "", std::vector<std::uint8_t>(48, 0)),
            "failure renderer not open");
  // A command with named arguments finds none in a raw body.
  EXPECT_EQ(call("remove_source", "", std::vector<std::uint8_t>{1}),
            invalid("remove_source", "id", "missing required key"));
}

TEST_F(RouterTest, StateIsReadFirstAndMissingStateFails) {
  // Only the host's state is dropped. The fixture still holds the engine, so its destructor can
  // shut it down.
  host.state.reset();
  const std::string missing = "failure " + sh::state_not_registered_text("App");
  // Both the state and the id are missing here, and the answer names the state. Reading the
  // argument first would give "missing required key" instead. add_source below repeats this for a
  // Pool command.
  EXPECT_EQ(call("remove_source", "{}"), missing);  // before the argument
  EXPECT_EQ(call("snapshot"), missing);
  EXPECT_EQ(call("add_source", "{}"), missing);
  EXPECT_EQ(call("diagnostics"), missing);
  // commands that need no state still answer
  EXPECT_EQ(call("platform"),
            R"(json {"os":"linux","native_capture":true,"fixed_default_camera":false})");
}

TEST_F(RouterTest, SnapshotAndDiagnosticsReplyCompactJson) {
  // The source is added directly on the engine, so the snapshot has known content without going
  // through add_source and its pool.
  ASSERT_TRUE(host.state->engine->add_source(
      {"tp", "Test pattern", brindlecast_core::config::SourceKind::TestPattern{}}));
  std::string snap = call("snapshot");
  ASSERT_EQ(snap.rfind("json {", 0), 0u) << snap;
  // describe puts "json " before the body, so the first five characters are cut off before
  // parsing.
  auto value = brindlecast_core::json::parse(snap.substr(5));
  // Parsing the reply and writing it compactly must give the same text back, so stray whitespace
  // in the reply would show as a difference.
  EXPECT_EQ(brindlecast_core::json::write_compact(value), snap.substr(5));
  EXPECT_NE(
      snap.find(R"("sources":[{"id":"tp","name":"Test pattern","kind":{"type":"test_pattern"})"),
      std::string::npos)
      << snap;

  // Pushed straight into the App's own ring, so the test doesn't depend on process-wide log
  // installation. The same ring feeds the diagnostics reply.
  host.state->logs.push(
      {brindlecast_core::log::Level::Info, "brindlecast_lib", "engine ready", {}});
  std::string diag = call("diagnostics");
  EXPECT_NE(diag.find("\"message\":\"engine ready\""), std::string::npos) << diag;
  std::string exported = call("export_logs");
  // The reply is the path as a JSON string. Quoting it the same way keeps the comparison right for
  // a temporary path that needs escaping.
  EXPECT_EQ(exported,
            "json " + brindlecast_core::json::quote((dir.path() / "debug-log.txt").string()));
}

TEST(RouterRuns, SyncCommandsRunInArrivalOrderOnTheCallingThread) {
  TestHost host;
  router::Table table;
  std::vector<int> order;
  std::set<std::thread::id> threads;
  // A handler works in two steps: it reads its arguments from the call, then returns the work that
  // produces the answer. The number is captured by value because it is a local of the first step,
  // which has ended when the work runs. The containers belong to the test and can be captured by
  // reference.
  table.add("record_n", Runs::Sync, [&](router::Call& c) -> router::Work {
    int n = c.req<int>("n");
    return [&, n] {
      order.push_back(n);
      threads.insert(std::this_thread::get_id());
      return Answer::json(n);
    };
  });
  for (int i = 0; i < 50; ++i) {
    auto s = make("record_n", "{\"n\":" + std::to_string(i) + "}");
    ASSERT_TRUE(router::dispatch(table, host, s->request));
    // The count is read without waiting, so an answer that came later from another thread would
    // fail here. It also means that one command has finished before the next is sent.
    ASSERT_EQ(s->recorder->count(), 1u) << "a sync command answers before dispatch returns";
  }
  std::vector<int> want(50);
  for (int i = 0; i < 50; ++i) want[i] = i;
  EXPECT_EQ(order, want);
  // A set holding just the current thread's id proves that none of the 50 runs went elsewhere. It
  // is also why order and threads need no lock.
  EXPECT_EQ(threads, std::set<std::thread::id>{std::this_thread::get_id()});
}

TEST(RouterRuns, AsyncCommandsDoNotHoldUpSyncOnes) {
  TestHost host;
  router::Table table;
  // Holds both slow commands at a known point, so the test needs no sleeps or timing. If an ASSERT
  // returns early, the promise is destroyed before the host and table, which makes the future
  // ready and lets the waiting work go on.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Atomic because the slow works can write it from different threads. Whichever write comes last,
  // the id must differ from the test thread's.
  std::atomic<std::thread::id> pool_thread{};
  for (auto [name, runs] :
       {std::pair{"slow_pool", Runs::Pool}, std::pair{"slow_async", Runs::Async}}) {
    // The same handler is registered under Pool and Async. Each copy holds its own shared_future,
    // which is what lets several threads wait for one release.
    table.add(name, runs, [&, released](router::Call&) -> router::Work {
      return [&, released] {
        pool_thread = std::this_thread::get_id();
        released.wait();
        return Answer::json_text("\"done\"");
      };
    });
  }
  table.add("quick_one", Runs::Sync,
            [](router::Call&) -> router::Work { return [] { return Answer::nothing(); }; });

  auto pool = make("slow_pool");
  auto async = make("slow_async");
  // Both slow commands are dispatched before any quick one, and dispatch has to return although
  // their work can't finish yet. Running either on this thread would block the test for good,
  // since the release comes further down.
  ASSERT_TRUE(router::dispatch(table, host, pool->request));
  ASSERT_TRUE(router::dispatch(table, host, async->request));
  for (int i = 0; i < 5; ++i) {
    auto quick = make("quick_one");
    ASSERT_TRUE(router::dispatch(table, host, quick->request));
    // Each quick command must already be answered here, with both slow ones still unfinished. Five
    // rounds show that this isn't limited to the first.
    ASSERT_EQ(quick->recorder->count(), 1u);
    EXPECT_EQ(describe(*quick->recorder->wait()), "json null");
  }
  // Still zero answers, because neither work can get past its wait before the release. This
  // confirms that the quick answers really came in between.
  EXPECT_EQ(pool->recorder->count(), 0u);
  EXPECT_EQ(async->recorder->count(), 0u);
  // Must come before the two waits below, or they would wait for answers that can't arrive.
  release.set_value();
  EXPECT_EQ(describe(*pool->recorder->wait()), "json \"done\"");
  EXPECT_EQ(describe(*async->recorder->wait()), "json \"done\"");
  EXPECT_NE(pool_thread.load(), std::this_thread::get_id());
}

// Covers each way of running with a throw in either step: while the handler reads arguments
// (in_work false) or inside the returned work (in_work true). Five of the six answer with the
// plain exception text. Only work thrown in the pool is wrapped by task_failed_text, so an error
// from a Pool command's argument step keeps its plain text.
TEST(RouterRuns, AThrowingHandlerAnswersOnceWithItsText) {
  struct Case {
    std::string name;
    Runs runs;
    bool in_work;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"throw_sync_args", Runs::Sync, false, "failure bad thing"},
      {"throw_sync_work", Runs::Sync, true, "failure bad thing"},
      {"throw_async_args", Runs::Async, false, "failure bad thing"},
      {"throw_async_work", Runs::Async, true, "failure bad thing"},
      {"throw_pool_args", Runs::Pool, false, "failure bad thing"},
      {"throw_pool_work", Runs::Pool, true, "failure " + sh::task_failed_text("bad thing")},
  };
  // Declared outside the inner scope so the recorders outlive the host and table, and an answer
  // arriving during their teardown is still counted.
  std::vector<std::shared_ptr<Recorder>> recorders;
  {
    TestHost host;
    router::Table table;
    for (const Case& c : cases) {
      // Copied to a local so the lambda captures the flag by value and doesn't refer to the loop's
      // case.
      bool in_work = c.in_work;
      table.add(c.name, c.runs, [in_work](router::Call&) -> router::Work {
        if (!in_work) throw std::runtime_error("bad thing");
        return []() -> Answer { throw std::runtime_error("bad thing"); };
      });
    }
    for (const Case& c : cases) {
      auto s = make(c.name);
      ASSERT_TRUE(router::dispatch(table, host, s->request));
      // This wait sees the first answer only. A second one could still follow, so the counts are
      // checked after the scope has closed.
      auto body = s->recorder->wait();
      ASSERT_TRUE(body) << c.name;
      EXPECT_EQ(describe(*body), c.answer) << c.name;
      recorders.push_back(s->recorder);
    }
  }  // the pools have finished everything they were given
  // Exactly one answer for each command: a throw must not leave the caller without a reply, nor
  // lead to both a failure and a later result.
  for (std::size_t i = 0; i < recorders.size(); ++i)
    EXPECT_EQ(recorders[i]->count(), 1u) << cases[i].name;
}
