// Commands, events and channels between a real WebKitGTK page and the shell.

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <fstream>
#include <sstream>
#include <thread>

#include "harness.h"

namespace shell_test {
namespace {

using nlohmann::json;

// Runs small pages in a real web view and checks what crosses between their script and the
// backend. A test puts its pages in the harness's file table and sets its router or report handler
// before run, because the page starts calling once its window exists. The router answers through
// the request's reply handle, at once or later from another thread, and returns false for a
// command it doesn't take, which leaves report to the harness. Pages send findings back with
// report; the test reads them after run returns or acts on them in on_report. Threads started by a
// router are joined before the test ends.
TEST(ShellInvoke, JsonRawAndHeaderInvokesWithRepliesOutOfOrder) {
  REQUIRE_DISPLAY();
  Harness h;
  h.files["/index.html"] = page("/t.js");
  h.files["/t.js"] = R"JS(
(async () => {
  const order = [];
  const slow = S.core.invoke('slow', {n: 1}).then(v => { order.push('slow'); return v; });
  const fast = S.core.invoke('fast', {n: 2, text: 'h\u00e9 "q"'}).then(v => { order.push('fast'); return v; });
  const body = new Uint8Array(300000); for (let i = 0; i < body.length; i++) body[i] = (i * 7) & 255;
  const raw = S.core.invoke('raw', body, {headers: {studio: 'ceo_office', camera: 'wide'}});
  const bytes = S.core.invoke('bytes', {});
  const nothing = S.core.invoke('nothing');
  const [s, f, r, b, n] = await Promise.all([slow, fast, raw, bytes, nothing]);
  const bv = new Uint8Array(b);
  let bytesOk = b instanceof ArrayBuffer && bv.length === 1000;
  for (let i = 0; i < bv.length && bytesOk; i++) bytesOk = bv[i] === (255 - (i & 255));
  const empty = await S.core.invoke('empty_bytes');
  // bytes the backend shares instead of handing over, small and large
  const shared = [];
  for (const size of [1000, 3 << 20]) {
    const v = new Uint8Array(await S.core.invoke('shared_bytes', {size}));
    let ok = v.length === size;
    for (let i = 0; i < v.length && ok; i++) ok = v[i] === ((i * 13) & 255);
    shared.push(ok);
  }
  await report('result', {order, s, f, r, bytesOk, n, emptyLen: empty.byteLength, shared});
  await report('done');
})();
)JS";
  // Guards fast_answered, which the router sets and the slow thread waits for. This fixes the
  // order of the replies as fast, then slow, although the page sends slow first.
  std::mutex m;
  std::condition_variable cv;
  bool fast_answered = false;
  // Holds report calls too, since the router sees them before it declines them; they are filtered
  // out before the order is compared.
  std::vector<std::string> arrivals;
  std::thread slow_thread;
  // A second owner for each shared reply, so that the use count can show at the end whether the
  // shell has let go of its own reference.
  std::vector<std::shared_ptr<std::vector<std::uint8_t>>> shared;
  h.router = [&](sh::Request& r) -> bool {
    arrivals.push_back(r.name);
    if (r.name == "shared_bytes") {
      auto bytes = std::make_shared<std::vector<std::uint8_t>>(
          json::parse(r.json)["size"].get<std::size_t>());
      for (std::size_t i = 0; i < bytes->size(); ++i)
        (*bytes)[i] = static_cast<std::uint8_t>(i * 13);
      // Stored before the answer goes out, so the bytes stay alive and countable whatever the
      // shell does with its pointer.
      shared.push_back(bytes);
      return r.reply.answer(sh::ReplyBody{sh::ReplyBody::Kind::Bytes, {}, {}, bytes});
    }
    // The thread outlives this call, so it takes copies of the reply handle and the arguments
    // instead of using r. What it captures by reference belongs to the test, which joins the
    // thread before those variables go.
    if (r.name == "slow") {
      // answered from another thread, only after "fast" has been answered
      slow_thread = std::thread([&, reply = r.reply, args = r.json] {
        std::unique_lock lock(m);
        // The predicate also covers a fast answer that came before this thread began to wait; a
        // bare wait would then miss the notification and hang.
        cv.wait(lock, [&] { return fast_answered; });
        reply.json(json{{"got", json::parse(args)}}.dump());
      });
      // True means the command is taken, even though no answer has been given yet.
      return true;
    }
    if (r.name == "fast") {
      EXPECT_FALSE(r.is_raw());
      // The answer must go out before the flag is set. The other way round, the slow thread could
      // wake and reply first.
      r.reply.json(json{{"got", json::parse(r.json)}}.dump());
      std::lock_guard lock(m);
      fast_answered = true;
      cv.notify_all();
      return true;
    }
    if (r.name == "raw") {
      EXPECT_TRUE(r.is_raw());
      bool ok = r.body.size() == 300000;
      // The page fills the body with (i * 7) & 255, and the cast keeps the same low byte: index 37
      // gives 259, stored as 3. A wrong size or the first wrong byte ends the loop.
      for (std::size_t i = 0; ok && i < r.body.size(); ++i)
        ok = r.body[i] == static_cast<std::uint8_t>(i * 7);
      // The page sends the header as studio and it is asked for here as Studio, so the lookup must
      // ignore case. A header that is absent would show up as "-".
      r.reply.json(json{
          {"ok", ok},
          {"size", r.body.size()},
          {"studio", r.header("Studio").value_or("-")},
          {"camera", r.header("camera").value_or("-")},
          {"window",
           r.window}}.dump());
      return true;
    }
    if (r.name == "bytes") {
      std::vector<std::uint8_t> out(1000);
      // Counts down from 255 to 0 and starts again at 255 for index 256, so a shifted or cut reply
      // fails the page's byte check.
      for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<std::uint8_t>(255 - (i & 255));
      r.reply.bytes(std::move(out));
      return true;
    }
    if (r.name == "nothing") return r.reply.null();
    // An empty byte reply must arrive as a buffer of length 0. Were it null, as for the command
    // above, reading byteLength in the page would throw and no result would be reported.
    if (r.name == "empty_bytes") return r.reply.bytes({});
    return false;
  };
  ASSERT_TRUE(h.run([](sh::App& app) {
    sh::WindowOptions w;
    w.label = "main";
    ASSERT_TRUE(app.create_window(w));
  }));
  // The thread exists only if slow reached the router; joining one that was never started would
  // throw.
  if (slow_thread.joinable()) slow_thread.join();
  auto result = json::parse(h.last("result"));
  EXPECT_EQ(result["order"], json::parse(R"(["fast","slow"])"));
  EXPECT_EQ(result["s"], json::parse(R"({"got":{"n":1}})"));
  EXPECT_EQ(result["f"]["got"]["text"], "h\u00e9 \"q\"");
  EXPECT_EQ(
      result["r"],
      json::parse(
          R"({"ok":true,"size":300000,"studio":"ceo_office","camera":"wide","window":"main"})"));
  EXPECT_EQ(result["bytesOk"], true);
  EXPECT_TRUE(result["n"].is_null());
  EXPECT_EQ(result["emptyLen"], 0);
  EXPECT_EQ(result["shared"], json::parse("[true,true]"));
  // the shell keeps no reference on shared bytes once the page has them
  ASSERT_EQ(shared.size(), 2u);
  // The router's local pointer is gone by now, so a count of 1 is the entry in this vector alone.
  for (const auto& b : shared) EXPECT_EQ(b.use_count(), 1);
  // the router saw the requests in the order the page sent them
  std::vector<std::string> expected = {"slow",    "fast",        "raw",          "bytes",
                                       "nothing", "empty_bytes", "shared_bytes", "shared_bytes"};
  // The page sends the first five calls without waiting for any answer, so their order is that of
  // sending, not of replying. The last three are awaited one by one.
  std::vector<std::string> seen;
  for (auto& a : arrivals)
    if (a != "report") seen.push_back(a);
  EXPECT_EQ(seen, expected);
}

// A plain binary body is read into one buffer sized from the length the request announces; the
// stream's end decides what arrives, so a body longer or shorter than announced, or without a
// length, arrives whole all the same.
TEST(ShellInvoke, PlainBodiesArriveWholeWhateverLengthTheyAnnounce) {
  REQUIRE_DISPLAY();
  Harness h;
  h.files["/index.html"] = page("/t.js");
  h.files["/t.js"] = R"JS(
(async () => {
  const cases = [[100000, '10'], [1000, '5000000'], [300000, null], [70000, '70000'], [0, '4096']];
  const out = [];
  for (const [size, announced] of cases) {
    const body = new Uint8Array(size); for (let i = 0; i < size; i++) body[i] = (i * 13) & 255;
    const headers = {'Content-Type': 'application/octet-stream'};
    if (announced !== null) headers['X-BC-Length'] = announced;
    const res = await fetch('ipc://localhost/raw', {method: 'POST', body, headers, cache: 'no-store'});
    out.push(JSON.parse(await res.text()));
  }
  await report('result', out);
  await report('done');
})();
)JS";
  h.router = [&](sh::Request& r) -> bool {
    if (r.name != "raw") return false;
    const auto body = r.raw_body();
    // Every case must count as raw, including the one with no bytes at all, which is told apart by
    // its content type and not by its size.
    bool ok = r.is_raw();
    for (std::size_t i = 0; ok && i < body.size(); ++i)
      ok = body[i] == static_cast<std::uint8_t>(i * 13);
    return r.reply.json(json{{"ok", ok}, {"size", body.size()}}.dump());
  };
  ASSERT_TRUE(h.run([](sh::App& app) {
    sh::WindowOptions w;
    w.label = "main";
    ASSERT_TRUE(app.create_window(w));
  }));
  // The page awaits each fetch, so results keep the order of its cases. The first announces 10
  // bytes and sends 100000, the second announces 5000000 and sends 1000, the third announces
  // nothing; only the fourth announces its true length.
  EXPECT_EQ(json::parse(h.last("result")),
            json::parse(R"([{"ok":true,"size":100000},{"ok":true,"size":1000},
      {"ok":true,"size":300000},{"ok":true,"size":70000},{"ok":true,"size":0}])"));
}

// A JSON invoke still unanswered when its page reloads: its late answer goes nowhere, and the
// new page's invokes work.
TEST(ShellInvoke, AnAnswerAfterThePageReloadedIsHarmless) {
  REQUIRE_DISPLAY();
  Harness h;
  h.files["/index.html"] = page("/t.js");
  h.files["/t.js"] = R"JS(
(async () => {
  if (location.search !== '?again') {
    S.core.invoke('hold', {n: 1}).catch(() => {});
    await S.core.invoke('sync');
    location.replace('/index.html?again');
    return;
  }
  const echoed = await S.core.invoke('echo', {n: 2});
  await report('result', echoed);
  await report('done');
})();
)JS";
  // A copy of the reply handle kept outside the router, so that the first page's request can still
  // be answered while a request from the second page is being handled.
  sh::Reply held;
  bool late_answer_taken = false;
  h.router = [&](sh::Request& r) -> bool {
    if (r.name == "hold") {
      held = r.reply;
      return true;
    }
    // The page sends hold first and waits for this answer before it navigates, so held has been
    // filled by the time echo arrives.
    if (r.name == "sync") return r.reply.null();
    if (r.name == "echo") {
      late_answer_taken = held.json(R"({"late":true})");  // the old page is gone
      return r.reply.json(r.json);
    }
    return false;
  };
  ASSERT_TRUE(h.run([](sh::App& app) {
    sh::WindowOptions w;
    w.label = "main";
    ASSERT_TRUE(app.create_window(w));
  }));
  // True can't mean that a page received the answer, as the one that asked has been replaced; it
  // means only that the handle accepted it.
  EXPECT_TRUE(late_answer_taken);
  // Had the late answer reached the new page's call, this would hold late instead of n.
  EXPECT_EQ(json::parse(h.last("result")), json::parse(R"({"n":2})"));
}

// Four ways for a call to fail: at once, later from another thread, because the router declines
// the name, and because the request ends without an answer. The page must see each as a rejection
// whose value is a plain string, so typeof gives "string" where an Error object would give
// "object".
TEST(ShellInvoke, FailureTextsReachThePageAsPlainStrings) {
  REQUIRE_DISPLAY();
  Harness h;
  h.files["/index.html"] = page("/t.js");
  h.files["/t.js"] = R"JS(
(async () => {
  const out = [];
  for (const cmd of ['fails', 'fails_later', 'no_such_command', 'dropped']) {
    try { await S.core.invoke(cmd, {}); out.push({cmd, ok: true}); }
    catch (e) { out.push({cmd, type: typeof e, text: e}); }
  }
  await report('result', out);
  await report('done');
})();
)JS";
  std::vector<std::thread> threads;
  h.router = [&](sh::Request& r) -> bool {
    // The quotes and the line break check that the text is escaped on its way to the page and
    // comes back unchanged.
    if (r.name == "fails") return r.reply.fail("camera not found: \"x\"\nline two");
    if (r.name == "fails_later") {
      // The handle is copied into the thread because r is not to be used once the router has
      // returned.
      threads.emplace_back([reply = r.reply] { reply.fail("backend error: late"); });
      return true;
    }
    // Returning true claims the command, so the page gets the no-reply text and not the one for an
    // unknown command.
    if (r.name == "dropped") return true;  // the handler forgets to answer
    return false;
  };
  ASSERT_TRUE(h.run([](sh::App& app) {
    sh::WindowOptions w;
    w.label = "main";
    ASSERT_TRUE(app.create_window(w));
  }));
  for (auto& t : threads) t.join();
  auto result = json::parse(h.last("result"));
  // Stops here on a short list, since the loop below indexes four entries.
  ASSERT_EQ(result.size(), 4u);
  struct Case {
    const char* cmd;
    std::string text;
  };
  // Same order as the page's list of commands, which it calls one at a time, so the index alone
  // pairs a result with its case.
  const Case cases[] = {{"fails", "camera not found: \"x\"\nline two"},
                        {"fails_later", "backend error: late"},
                        {"no_such_command", sh::unknown_command_text("no_such_command")},
                        {"dropped", sh::kNoReplyText}};
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(cases[i].cmd);
    EXPECT_EQ(result[i]["cmd"], cases[i].cmd);
    EXPECT_EQ(result[i]["type"], "string");
    EXPECT_EQ(result[i]["text"], cases[i].text);
  }
}

// The limit depends on the command: big may receive 3 MiB, while size has no entry and gets the
// fallback of 1 MiB. A body of exactly the limit passes and one byte more is refused. JSON text
// counts against the limit just as raw bytes do.
TEST(ShellInvoke, EachCommandsBodyIsLimitedToWhatItCanNeed) {
  REQUIRE_DISPLAY();
  Harness h;
  constexpr std::size_t kBig = 3u << 20;
  // Limits are set before run, like the files, so they hold from the page's first call.
  h.config.settings.body_limits.fallback = 1u << 20;
  h.config.settings.body_limits.commands = {{"big", kBig}};
  h.files["/index.html"] = page("/t.js");
  h.files["/t.js"] = R"JS(
(async () => {
  const MiB = 1 << 20;
  const call = (cmd, args) => S.core.invoke(cmd, args).then((r) => r, (e) => 'failed: ' + e);
  const ipc = window.__BRINDLECAST_INTERNAL__.ipc;
  const lying = async (length, size) => {
    const res = await fetch(ipc + '/big', {method: 'POST', body: new Uint8Array(size), cache: 'no-store',
        headers: {'Content-Type': 'application/octet-stream', 'X-BC-Length': String(length)}});
    return res.ok ? await res.json() : 'failed: ' + await res.json();
  };
  const out = {
    small: await call('size', new Uint8Array(MiB)),
    over: await call('size', new Uint8Array(MiB + 1)),
    json: await call('size', {text: 'x'.repeat(2 * MiB)}),
    big: await call('big', new Uint8Array(3 * MiB)),
    bigOver: await call('big', new Uint8Array(3 * MiB + 1)),
    saysLess: await lying(10, 3 * MiB + 1),
    saysMore: await lying(999999999999, 1000),
  };
  await report('result', out);
  await report('done');
})();
)JS";
  h.router = [&](sh::Request& r) -> bool {
    if (r.name != "size" && r.name != "big") return false;
    // Reports the bytes that arrived, not the length the page announced, which is what lets the
    // two false announcements be told apart.
    const std::size_t n = r.is_raw() ? r.raw_body().size() : r.json.size();
    return r.reply.json(std::to_string(n));
  };
  ASSERT_TRUE(h.run([](sh::App& app) {
    sh::WindowOptions w;
    w.label = "main";
    ASSERT_TRUE(app.create_window(w));
  }));
  auto out = json::parse(h.last("result"));
  // The page puts "failed: " before a rejection's text, so a refusal can't be taken for a size.
  const std::string too_large = "failed: request body too large";
  EXPECT_EQ(out["small"], 1u << 20);
  EXPECT_EQ(out["over"], too_large);
  EXPECT_EQ(out["json"], too_large);
  EXPECT_EQ(out["big"], kBig);
  EXPECT_EQ(out["bigOver"], too_large);
  // Announced as 10 bytes, but 3 MiB and one byte were sent: a small announcement must not get a
  // body past the limit.
  EXPECT_EQ(out["saysLess"], too_large);
  // Announced far above the limit, but only 1000 bytes were sent: the announcement alone must not
  // cause a refusal, nor change the size that is seen.
  EXPECT_EQ(out["saysMore"], 1000);
}

TEST(ShellInvoke, ReplyAfterTheWindowHasGoneIsHarmless) {
  REQUIRE_DISPLAY();
  Harness h;
  h.files["/index.html"] = page("/t.js");
  h.files["/t.js"] = "S.core.invoke('slow', {}); S.core.invoke('slow_bytes', {});";
  h.files["/keep.html"] = page("/keep.js");
  h.files["/keep.js"] = "";
  std::vector<sh::Reply> held;
  std::thread late;
  h.router = [&](sh::Request& r) -> bool {
    if (r.name != "slow" && r.name != "slow_bytes") return false;
    held.push_back(r.reply);
    // Waits until both requests are held, so that one JSON answer and one byte answer are
    // outstanding when the window goes. Either may arrive first, as both handles are treated
    // alike.
    if (held.size() < 2) return true;
    // The window is destroyed from inside the router, while its own second request is still being
    // handled.
    EXPECT_TRUE(h.app.destroy_window("main"));
    late = std::thread([&, replies = held] {
      replies[0].json("{\"late\":true}");
      replies[1].bytes(std::vector<std::uint8_t>(1 << 20, 1));
      // Posted after both replies, so the loop is still running when they are given and quits only
      // afterwards.
      h.app.post([&] { h.app.quit(0); });
    });
    // Drops the test's own handles, leaving the thread's copies to answer with.
    held.clear();
    return true;
  };
  // The keep window opens first and stays open, so destroying main does not leave the app without
  // a window. The options are reused, so label and page must both be changed for the second one.
  ASSERT_TRUE(h.run([](sh::App& app) {
    sh::WindowOptions w;
    w.label = "keep";
    w.page = "keep.html";
    ASSERT_TRUE(app.create_window(w));
    w.label = "main";
    w.page = "index.html";
    ASSERT_TRUE(app.create_window(w));
  }));
  if (late.joinable()) late.join();
  // The page that asked is gone and can report nothing, so the check is that the loop reached the
  // posted quit before the harness gave up.
  EXPECT_FALSE(h.timed_out);
}

TEST(ShellPageModule, EsModuleFaceForwardsToTheInjectedScript) {
  REQUIRE_DISPLAY();
  const char* src = std::getenv("BC_SOURCE_DIR");
  if (!src) GTEST_SKIP() << "BC_SOURCE_DIR is not set (ctest sets it)";
  // Serves the module from the source tree itself, so the test exercises the real file and not a
  // copy of it.
  std::ifstream in(std::string(src) + "/platform/shell/js/api.js");
  ASSERT_TRUE(in) << "cannot read js/api.js";
  std::stringstream text;
  text << in.rdbuf();
  Harness h;
  h.files["/api.js"] = text.str();
  // Written out by hand because the script must be loaded as a module for its import and top-level
  // await to work.
  h.files["/index.html"] =
      "<!doctype html><html><body><script type=\"module\" src=\"/t.js\"></script></body></html>";
  // The report waits for both the channel message and the event, which may come in either order.
  // The event is emitted last, after the reply and the failure have been stored, so the report
  // can't leave without those two.
  h.files["/t.js"] = R"JS(
import {invoke, Channel, listen, emit, getCurrentWindow, LogicalSize} from '/api.js';
const got = {};
const ch = new Channel((m) => { got.channel = m; maybeDone(); });
const stop = await listen('hello', (e) => { got.event = e.payload; maybeDone(); });
got.label = getCurrentWindow().label;
got.size = LogicalSize(3, 4);
got.reply = await invoke('echo', {x: 1, onFrame: ch});
try { await invoke('nope'); } catch (e) { got.failure = e; }
await emit('hello', {from: 'page'});
function maybeDone() {
  if (got.channel !== undefined && got.event !== undefined) { stop(); invoke('report', {name: 'got', value: got}).then(() => invoke('report', {name: 'done'})); }
}
)JS";
  h.router = [&](sh::Request& r) -> bool {
    if (r.name != "echo") return false;
    auto args = json::parse(r.json);
    // A channel travels in the arguments as an object that carries its number under "__channel__";
    // the request turns the number back into something to send on. Here the message is sent even
    // before the reply.
    r.channel(args["onFrame"]["__channel__"].get<std::uint64_t>()).send_json(R"({"m":2})");
    return r.reply.json(json{{"x", args["x"]}}.dump());
  };
  ASSERT_TRUE(h.run([](sh::App& app) {
    sh::WindowOptions w;
    w.label = "main";
    ASSERT_TRUE(app.create_window(w));
  }));
  auto got = json::parse(h.last("got"));
  EXPECT_EQ(got["label"], "main");
  EXPECT_EQ(got["size"], json::parse(R"({"type":"Logical","width":3,"height":4})"));
  EXPECT_EQ(got["reply"], json::parse(R"({"x":1})"));
  EXPECT_EQ(got["failure"], sh::unknown_command_text("nope"));
  EXPECT_EQ(got["channel"], json::parse(R"({"m":2})"));
  EXPECT_EQ(got["event"], json::parse(R"({"from":"page"})"));
}

TEST(ShellEvents, BackendToOneWindowPageToAllAndMissingWindowDropped) {
  REQUIRE_DISPLAY();
  Harness h;
  h.files["/index.html"] = page("/main.js");
  h.files["/overlay.html"] = page("/overlay.js");
  h.files["/main.js"] = R"JS(
S.event.listen('ping', async (e) => {
  await report('main-ping', e.payload);
  await S.event.emit('overlay:director', {from: 'main', got: e.payload.n});
});
S.event.listen('overlay:director', (e) => report('main-heard', e.payload));
report('ready', 'main');
)JS";
  h.files["/overlay.js"] = R"JS(
S.event.listen('ping', (e) => report('overlay-ping', e.payload));
S.event.listen('overlay:director', (e) => report('overlay-heard', e.payload));
report('ready', 'overlay');
)JS";
  // Counts the pages that are ready. Each reports only after registering its listeners, so an
  // event sent at the second report finds listeners in both windows.
  int ready = 0;
  // Starts as the opposite of what is expected, so the test fails if the handler never gets to set
  // it.
  bool missing_emit = true;
  int heard = 0;
  h.on_report = [&](const std::string& name, const std::string&) {
    // Counts only the two heard reports and quits at the second, whichever window comes first.
    // Quitting at the first could lose the other.
    if ((name == "overlay-heard" || name == "main-heard") && ++heard == 2) h.app.quit(0);
    if (name != "ready" || ++ready != 2) return;
    // No window has the label "renderer", so the send must report failure and reach nobody.
    missing_emit = h.app.emit_to("renderer", "ping", R"({"n":0})");
    EXPECT_TRUE(h.app.emit_to("main", "ping", R"({"n":7})"));
  };
  ASSERT_TRUE(h.run([](sh::App& app) {
    sh::WindowOptions w;
    w.label = "main";
    ASSERT_TRUE(app.create_window(w));
    w.label = "overlay";
    w.page = "overlay.html";
    ASSERT_TRUE(app.create_window(w));
  }));
  EXPECT_FALSE(missing_emit);
  EXPECT_EQ(h.reported("main-ping"), std::vector<std::string>{R"({"n":7})"});
  // The overlay listens for ping as well, so an empty list shows that the event went to its named
  // window alone.
  EXPECT_TRUE(h.reported("overlay-ping").empty());
  EXPECT_EQ(h.last("overlay-heard"), R"({"from":"main","got":7})");
  // the page's event goes to every window, the sender included
  EXPECT_EQ(h.last("main-heard"), R"({"from":"main","got":7})");
}

TEST(ShellEvents, InvalidPayloadIsRefused) {
  REQUIRE_DISPLAY();
  Harness h;
  h.files["/index.html"] = page("/t.js");
  h.files["/t.js"] = "report('ready');";
  // Both start as the opposite of the expected result, so a handler that never runs can't pass the
  // test.
  bool bad = true, good = false;
  h.on_report = [&](const std::string& name, const std::string&) {
    if (name != "ready") return;
    // The payload is checked before anything is sent, and the result comes back at once. A bare
    // null is valid JSON and is accepted.
    bad = h.app.emit_to("main", "x", "{not json");
    good = h.app.emit_to("main", "x", "null");
    h.app.quit(0);
  };
  ASSERT_TRUE(h.run([](sh::App& app) {
    sh::WindowOptions w;
    w.label = "main";
    ASSERT_TRUE(app.create_window(w));
  }));
  EXPECT_FALSE(bad);
  EXPECT_TRUE(good);
}

TEST(ShellChannels, OrderedRawAndJsonMessagesThenDeadAfterReload) {
  REQUIRE_DISPLAY();
  Harness h;
  h.files["/index.html"] = page("/t.js");
  h.files["/t.js"] = R"JS(
(async () => {
  if (sessionStorage.getItem('reloaded')) { await report('reloaded'); return; }
  const got = [];
  const ch = new S.core.Channel();
  let finish;
  const all = new Promise(r => finish = r);
  ch.onmessage = (m) => {
    if (m instanceof ArrayBuffer) {
      const v = new DataView(m);
      got.push({raw: v.getUint32(0, true), len: m.byteLength});
    } else got.push(m);
    if (got.length === 60) finish();
  };
  await S.core.invoke('stream', {onFrame: ch});
  await all;
  await report('got', got);
  // tell the backend the page goes away, then reload
  sessionStorage.setItem('reloaded', '1');
  location.reload();
})();
)JS";
  // Kept outside the router because the sender thread uses it after the router has returned, and
  // the report handler tries it again after the reload.
  sh::Channel channel;
  std::thread sender;
  std::atomic<int> sent_ok{0};
  h.router = [&](sh::Request& r) -> bool {
    if (r.name != "stream") return false;
    auto args = json::parse(r.json);
    channel = r.channel(args["onFrame"][std::string(sh::kChannelKey)].get<std::uint64_t>());
    EXPECT_TRUE(channel.alive());
    r.reply.null();
    // Captures by reference, but uses only the test's own variables and never r, which may be gone
    // before the thread ends.
    sender = std::thread([&] {
      // 60 messages, sent faster than the page drains, without ever blocking; the queue is
      // large enough here that none is dropped
      for (std::uint32_t i = 0; i < 60; ++i) {
        bool ok;
        // Even numbers go as raw bytes and odd ones as JSON, so the two kinds must keep one common
        // order.
        if (i % 2 == 0) {
          std::vector<std::uint8_t> bytes(1000 + i, 0);
          // Writes i into the first four bytes, lowest byte first, which is how the page reads it
          // back with getUint32(0, true). Message 58 starts with 58, 0, 0, 0 and is 1058 bytes
          // long.
          for (int k = 0; k < 4; ++k) bytes[k] = static_cast<std::uint8_t>(i >> (8 * k));
          ok = channel.send(std::move(bytes));
        } else {
          ok = channel.send_json(json{{"i", i}}.dump());
        }
        sent_ok += ok;
      }
    });
    return true;
  };
  h.config.settings.channel_capacity = 64;
  bool alive_after_reload = true, send_after_reload = true;
  // The page leaves a mark in sessionStorage, which survives the reload, so this report comes from
  // the second load. The channel was made by the first and must be dead by now.
  h.on_report = [&](const std::string& name, const std::string&) {
    if (name != "reloaded") return;
    alive_after_reload = channel.alive();
    send_after_reload = channel.send_json("1");
    h.app.quit(0);
  };
  ASSERT_TRUE(h.run([](sh::App& app) {
    sh::WindowOptions w;
    w.label = "main";
    ASSERT_TRUE(app.create_window(w));
  }));
  if (sender.joinable()) sender.join();
  // Read after the join, so the count is final.
  EXPECT_EQ(sent_ok.load(), 60);
  auto got = json::parse(h.last("got"));
  ASSERT_EQ(got.size(), 60u);
  for (std::uint32_t i = 0; i < 60; ++i) {
    if (i % 2 == 0) {
      EXPECT_EQ(got[i]["raw"], i);
      EXPECT_EQ(got[i]["len"], 1000 + i);
    } else {
      EXPECT_EQ(got[i]["i"], i);
    }
  }
  EXPECT_FALSE(alive_after_reload);
  EXPECT_FALSE(send_after_reload);
}

TEST(ShellChannels, FullQueueDropsTheOldestMessages) {
  REQUIRE_DISPLAY();
  Harness h;
  // Far fewer than the twenty messages sent below, so the queue must overflow.
  h.config.settings.channel_capacity = 4;
  h.files["/index.html"] = page("/t.js");
  // Message 19 is the last one sent and so is never pushed out by a later one, which makes it a
  // reliable sign that everything due has arrived.
  h.files["/t.js"] = R"JS(
const got = [];
const ch = new S.core.Channel((m) => { got.push(m.i); if (m.i === 19) report('got', got); });
S.core.invoke('flood', {ch});
)JS";
  std::vector<bool> sent;
  h.router = [&](sh::Request& r) -> bool {
    if (r.name != "flood") return false;
    auto channel = r.channel(json::parse(r.json)["ch"]["__channel__"].get<std::uint64_t>());
    // all twenty are queued before the main loop can carry any of them to the page
    for (int i = 0; i < 20; ++i) sent.push_back(channel.send_json(json{{"i", i}}.dump()));
    return r.reply.null();
  };
  h.on_report = [&](const std::string& name, const std::string&) {
    if (name == "got") h.app.quit(0);
  };
  ASSERT_TRUE(h.run([](sh::App& app) {
    sh::WindowOptions w;
    w.label = "main";
    ASSERT_TRUE(app.create_window(w));
  }));
  EXPECT_EQ(sent, std::vector<bool>(20, true));  // a send into a full queue still succeeds
  // Message 4 finds 0 to 3 queued and pushes out 0, message 5 pushes out 1, and so on until 19
  // pushes out 15 and leaves 16 to 19.
  EXPECT_EQ(json::parse(h.last("got")), json::parse("[16,17,18,19]"));
}

TEST(ShellChannels, DeadAfterWindowCloses) {
  REQUIRE_DISPLAY();
  Harness h;
  h.files["/index.html"] = page("/t.js");
  h.files["/t.js"] = R"JS(
const ch = new S.core.Channel((m) => report('msg', m));
S.core.invoke('bind', {ch});
)JS";
  h.files["/keep.html"] = page("/keep.js");
  h.files["/keep.js"] = "";
  sh::Channel channel;
  bool alive_before = false, alive_after = true;
  h.router = [&](sh::Request& r) -> bool {
    if (r.name != "bind") return false;
    channel = r.channel(json::parse(r.json)["ch"]["__channel__"].get<std::uint64_t>());
    alive_before = channel.alive();
    r.reply.null();
    EXPECT_TRUE(channel.send_json(R"("hello")"));
    return true;
  };
  // The message arriving proves that the channel worked. Its window is then destroyed, and the
  // channel must be dead as soon as that call returns, without another turn of the loop.
  h.on_report = [&](const std::string& name, const std::string&) {
    if (name != "msg") return;
    EXPECT_TRUE(h.app.destroy_window("main"));
    alive_after = channel.alive();
    h.app.quit(0);
  };
  ASSERT_TRUE(h.run([](sh::App& app) {
    sh::WindowOptions w;
    w.label = "keep";  // keeps the loop alive after "main" closes
    w.page = "keep.html";
    ASSERT_TRUE(app.create_window(w));
    w.label = "main";
    w.page = "index.html";
    ASSERT_TRUE(app.create_window(w));
  }));
  EXPECT_TRUE(alive_before);
  // Reports arrive as JSON text, so the string still has its quotes.
  EXPECT_EQ(h.last("msg"), "\"hello\"");
  EXPECT_FALSE(alive_after);
}

}  // namespace
}  // namespace shell_test
