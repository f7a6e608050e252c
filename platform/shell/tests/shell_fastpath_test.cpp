// Large bodies and byte replies between a real WebKitGTK page and the shell: through the
// shared ring (the shell's web-process extension) and through plain requests.

#include <nlohmann/json.hpp>

#include <optional>

#include "harness.h"

namespace shell_test {
namespace {

using nlohmann::json;

// Every page of these tests fills and compares frames with the same pattern.
const char* kFrames = R"JS(
const sharedReady = S.core.sharedReady();
async function alloc(n) { if (!(await sharedReady)) throw 'no shared memory'; return S.core.allocBody(n); }
function fill(v, seed) { for (let i = 0; i < v.length; i++) v[i] = (i * 131 + seed) & 255; }
function same(a, b) {
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return false;
  return true;
}
)JS";

// Repeats the page's fill(): the cast keeps the low 8 bits just as "& 255" does there. With seed
// 1, byte 2 is 2 * 131 + 1 = 263, stored as 7. The two formulas must change together. An empty
// span counts as matching, so callers check the size separately.
bool has_pattern(std::span<const std::uint8_t> bytes, unsigned seed) {
  for (std::size_t i = 0; i < bytes.size(); ++i)
    if (bytes[i] != static_cast<std::uint8_t>(i * 131 + seed)) return false;
  return true;
}

// The page sends the seed of each frame as a header next to the body. Without the header the seed
// is 0; text that is not a number makes stoul throw.
unsigned seed_of(const sh::Request& r) {
  return static_cast<unsigned>(std::stoul(r.header("seed").value_or("0")));
}

// What the backend notes about a body while the request is being handled, so tests can check it
// after the run without keeping the bytes. shared is true when the body came through the ring
// instead of a plain request.
struct Arrival {
  std::string name;
  std::size_t size;
  bool shared;
  bool pattern;
};

// The main window's page runs `script` after the frame helpers. The test commands take frames of
// up to 1920 x 1080 on the plain path as well.
void frames_page(Harness& h, const std::string& script) {
  // A 1920 x 1080 frame at 4 bytes a pixel is 8,294,400 bytes, well over the 1 MiB default, so
  // each command that takes frames is given 32 MiB by name.
  for (const char* name : {"echo", "echo0", "echo1", "echo2", "echo3", "echo4", "hold"})
    h.config.settings.body_limits.commands[name] = 32u << 20;
  h.files["/index.html"] = page("/t.js");
  // The helpers come first in the same script, because the test code calls alloc, fill and same
  // from it.
  h.files["/t.js"] = std::string(kFrames) + script;
}

// The router the tests share: "echo" answers the body it got, "sync" answers null.

struct Backend {
  std::vector<Arrival> arrivals;
  // A copy of the request, which keeps both its unanswered reply and its body alive until it is
  // reset.
  std::optional<sh::Request> held;

  bool route(sh::Request& r) {
    if (r.name == "sync") return r.reply.null();
    if (r.name == "hold") {
      arrivals.push_back({r.name, r.raw_body().size(), r.shared_body != nullptr,
                          has_pattern(r.raw_body(), seed_of(r))});
      // Copies of a reply share one answer, and this one stays unanswered, so the page's call
      // remains open and the shared buffer stays in use after route returns.
      held = r;
      return true;
    }
    if (r.name == "release") {
      // Releasing when nothing is held is allowed; the command itself is answered either way.
      if (held) held->reply.null();
      // Lets go of the held body, after which the page may send from the same shared buffer again.
      // It happens before the release is answered, so the page does not retry too early.
      held.reset();
      return r.reply.null();
    }
    // Matches names that begin with "echo", which covers echo0 to echo4 as well.
    if (r.name.rfind("echo", 0) == 0) {
      auto body = r.raw_body();
      arrivals.push_back(
          {r.name, body.size(), r.shared_body != nullptr, has_pattern(body, seed_of(r))});
      // The body is only a view, so its bytes are copied into a vector that the reply can own.
      return r.reply.bytes(std::vector<std::uint8_t>(body.begin(), body.end()));
    }
    return false;
  }
};

bool run_main(Harness& h) {
  // The ASSERT inside leaves only the lambda, which is why callers also assert on the value
  // returned here.
  return h.run([](sh::App& app) {
    sh::WindowOptions w;
    w.label = "main";
    w.page = "index.html";
    ASSERT_TRUE(app.create_window(w));
  });
}

TEST(ShellFastPath, FramesRoundTripByteForByteThroughTheSharedAndThePlainPath) {
  REQUIRE_DISPLAY();
  Harness h;
  frames_page(h, R"JS(
(async () => {
  const out = [];
  let seed = 1;
  for (const [w, h] of [[640, 360], [1280, 720], [1920, 1080]]) {
    const n = w * h * 4;
    const shared = await alloc(n);
    for (const [path, buf] of [['shared', shared], ['plain', new Uint8Array(n)]]) {
      fill(buf, seed);
      const reply = await S.core.invoke('echo', buf, {headers: {seed: String(seed)}});
      out.push({w, h, path, length: shared.length, same: reply instanceof ArrayBuffer && same(new Uint8Array(reply), buf)});
      seed++;
    }
  }
  await report('result', out);
  await report('done');
})();
)JS");
  Backend backend;
  h.router = [&](sh::Request& r) { return backend.route(r); };
  ASSERT_TRUE(run_main(h));
  json result = json::parse(h.last("result"));
  ASSERT_EQ(result.size(), 6u) << result.dump();
  ASSERT_EQ(backend.arrivals.size(), 6u);
  std::size_t sizes[] = {640 * 360 * 4, 1280 * 720 * 4, 1920 * 1080 * 4};
  for (std::size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(result[i].dump());
    EXPECT_TRUE(result[i]["same"].get<bool>());
    // Two entries share each size, so i / 2 picks it: entry 3 is the plain 1280 x 720 frame,
    // 3,686,400 bytes.
    EXPECT_EQ(result[i]["length"].get<std::size_t>(), sizes[i / 2]);
    EXPECT_EQ(backend.arrivals[i].size, sizes[i / 2]);
    // Each of the six frames has its own seed, so bytes left over from an earlier frame of the
    // same buffer would not match.
    EXPECT_TRUE(backend.arrivals[i].pattern);
    EXPECT_EQ(backend.arrivals[i].shared, i % 2 == 0);  // shared first, then plain
  }
}

TEST(ShellFastPath, AReplySlotBufferLastsUntilTheNextCallAndCommandsBeyondTheSlotsGetPlainReplies) {
  REQUIRE_DISPLAY();
  Harness h;
  frames_page(h, R"JS(
(async () => {
  const n = 1920 * 1080 * 4;
  const a = new Uint8Array(n), b = new Uint8Array(n);
  fill(a, 1); fill(b, 2);
  const out = {};
  // four commands take the four reply slots; the fifth gets plain replies
  for (const cmd of ['echo0', 'echo1', 'echo2', 'echo3', 'echo4']) {
    const first = new Uint8Array(await S.core.invoke(cmd, a, {headers: {seed: '1'}}));
    const firstWas = same(first, a);
    const second = new Uint8Array(await S.core.invoke(cmd, b, {headers: {seed: '2'}}));
    out[cmd] = {firstWas, second: same(second, b), firstNow: same(first, b) ? 'replaced' : same(first, a) ? 'kept' : 'other'};
  }
  await report('result', out);
  await report('done');
})();
)JS");
  Backend backend;
  h.router = [&](sh::Request& r) { return backend.route(r); };
  ASSERT_TRUE(run_main(h));
  json result = json::parse(h.last("result"));
  for (const char* cmd : {"echo0", "echo1", "echo2", "echo3", "echo4"}) {
    SCOPED_TRACE(cmd);
    EXPECT_TRUE(result[cmd]["firstWas"].get<bool>());
    EXPECT_TRUE(result[cmd]["second"].get<bool>());
    // A command with a reply slot writes its second answer over the first, so the page's earlier
    // view now shows frame b. echo4 comes after the four slots are taken; its replies are separate
    // buffers and the first one keeps frame a.
    EXPECT_EQ(result[cmd]["firstNow"], std::string(cmd) == "echo4" ? "kept" : "replaced");
  }
  for (const auto& a : backend.arrivals) EXPECT_TRUE(a.pattern) << a.name;
}

TEST(ShellFastPath, APageThatReloadsMidFrameLeavesTheBackendItsBytesAndGetsANewRing) {
  REQUIRE_DISPLAY();
  Harness h;
  frames_page(h, R"JS(
(async () => {
  const second = location.search === '?again';
  const buf = await alloc(1280 * 720 * 4);
  fill(buf, second ? 7 : 5);
  if (!second) {
    S.core.invoke('hold', buf, {headers: {seed: '5'}}).catch(() => {});
    await S.core.invoke('sync');  // commands arrive in order: the backend holds the frame now
    location.replace('/index.html?again');
    return;
  }
  const reply = await S.core.invoke('echo', buf, {headers: {seed: '7'}});
  await report('result', {same: same(new Uint8Array(reply), buf)});
  await report('done');
})();
)JS");
  Backend backend;
  bool held_intact = false;
  h.router = [&](sh::Request& r) {
    // Looked at while the new page's frame is already written. That frame uses seed 7, so if both
    // pages shared memory, the held bytes would no longer match seed 5.
    if (r.name == "echo" && backend.held)  // the old page is gone; its frame is still readable
      held_intact = has_pattern(backend.held->raw_body(), 5);
    return backend.route(r);
  };
  ASSERT_TRUE(run_main(h));
  EXPECT_TRUE(held_intact);
  // One "hold" from the first page and one "echo" from the second; "sync" is answered without
  // being noted.
  ASSERT_EQ(backend.arrivals.size(), 2u);
  EXPECT_TRUE(backend.arrivals[0].shared && backend.arrivals[0].pattern);
  EXPECT_TRUE(backend.arrivals[1].shared && backend.arrivals[1].pattern);
  EXPECT_TRUE(json::parse(h.last("result"))["same"].get<bool>());
  backend.held.reset();  // answered after the page has gone: harmless
}

TEST(ShellFastPath, ASlotStillReadIsRefusedAndLyingPlacesOrLengthsNeverLeaveTheSlot) {
  REQUIRE_DISPLAY();
  Harness h;
  frames_page(h, R"JS(
(async () => {
  // a script that watches the page's own requests learns the ring's token
  const seen = [];
  const realFetch = window.fetch.bind(window);
  window.fetch = (url, init) => { seen.push(Object.assign({}, (init && init.headers) || {})); return realFetch(url, init); };
  const out = {};
  const buf = await alloc(100000);
  fill(buf, 3);
  const held = S.core.invoke('hold', buf, {headers: {seed: '3'}});
  await S.core.invoke('sync');
  const token = seen.map((h) => h['X-BC-Ring']).find(Boolean) || '';
  const ipc = window.__BRINDLECAST_INTERNAL__.ipc;
  async function forged(headers, body) {
    const res = await realFetch(ipc + '/echo', {method: 'POST', body, cache: 'no-store',
        headers: Object.assign({'Content-Type': 'application/octet-stream', seed: '3'}, headers)});
    return res.ok ? (body ? same(new Uint8Array(await res.arrayBuffer()), body) : 'accepted') : await res.json();
  }
  out.busy = await S.core.invoke('echo', buf, {headers: {seed: '3'}}).then(() => 'accepted', (e) => e);
  out.forgedBusy = await forged({'X-BC-Ring': token, 'X-BC-Slot': '0', 'X-BC-Offset': '0', 'X-BC-Length': '10'});
  await S.core.invoke('release');
  await held;
  out.after = await S.core.invoke('echo', buf, {headers: {seed: '3'}}).then((r) => same(new Uint8Array(r), buf), (e) => e);
  const slot = (s, o, l, t = token) => ({'X-BC-Ring': t, 'X-BC-Slot': s, 'X-BC-Offset': o, 'X-BC-Length': l});
  const big = 32 * 1024 * 1024;
  out.forged = [
    await forged(slot('0', '0', String(big + 1))),
    await forged(slot('0', String(big - 10), '11')),
    await forged(slot('0', '18446744073709551615', '2')),
    await forged(slot('9', '0', '1')),
    await forged(slot('-1', '0', '1')),
    await forged(slot('0', '0', '1e3')),
    await forged(slot('0', '0', '10', 'ffffffffffffffffffffffffffffffff')),
    await forged({'X-BC-Slot': '0', 'X-BC-Offset': '0', 'X-BC-Length': '10'}),
  ];
  const plain = new Uint8Array(100000); fill(plain, 3);
  out.plainShort = await forged({'X-BC-Length': '10'}, plain);
  out.plainLong = await forged({'X-BC-Length': '999999999999'}, plain);
  out.plainJunk = await forged({'X-BC-Length': 'many'}, plain);
  out.tokenSeen = token.length;
  await report('result', out);
  await report('done');
})();
)JS");
  Backend backend;
  h.router = [&](sh::Request& r) { return backend.route(r); };
  ASSERT_TRUE(run_main(h));
  json out = json::parse(h.last("result"));
  // "hold" still has the request that uses this buffer, so a second call from it is refused, both
  // through the normal API and with hand-written headers.
  EXPECT_EQ(out["busy"], "the shared buffer is still in use by an earlier request");
  EXPECT_EQ(out["forgedBusy"], "the shared buffer is still in use by an earlier request");
  // After "release" the very same buffer is accepted again.
  EXPECT_EQ(out["after"], true);
  // The script falls back to an empty token if it saw none. This check makes sure the requests
  // below were refused for their places and lengths, not for lack of a token.
  EXPECT_EQ(out["tokenSeen"], 32);
  const char* outside = "the body does not lie inside its shared buffer";
  const char* numbers = "the shared buffer's slot, offset and length must be whole numbers";
  const char* foreign = "the shared buffer is not this page's";
  // In the order the page sends them. With a slot of 32 MiB, a length one byte larger fails, and
  // so does offset 32 MiB - 10 with length 11, which ends one byte outside. Offset 2^64 - 1 plus 2
  // would wrap round to 1 in 64 bits and must still be refused. Slot 9 does not exist, "-1" and
  // "1e3" are not plain digits, and the last two carry a wrong token and none.
  json expected = {outside, outside, outside, "no such shared buffer",
                   numbers, numbers, foreign, foreign};
  EXPECT_EQ(out["forged"], expected);
  // Without a ring token the length header has no effect: the request's real body is used, whether
  // the header says too little, too much or something that is no number.
  EXPECT_EQ(out["plainShort"], true);
  EXPECT_EQ(out["plainLong"], true);
  EXPECT_EQ(out["plainJunk"], true);
  for (const auto& a : backend.arrivals) {
    EXPECT_TRUE(a.pattern) << a.name;
    // No request names more than the 100000 bytes really filled except the forged ones, so a
    // larger arrival would mean that a refused request had reached the router.
    EXPECT_LE(a.size, 100000u);
  }
}

TEST(ShellFastPath, NeitherPageScriptsNorFramesSeeTheExtensionsObject) {
  REQUIRE_DISPLAY();
  Harness h;
  h.files["/index.html"] = page("/t.js");
  // Served from the same origin, so the page's script may look into the frame's window.
  h.files["/frame.html"] = "<!doctype html><p>frame</p>";
  h.files["/t.js"] = R"JS(
(async () => {
  const buf = S.core.allocBody(4096);
  const ready = await S.core.sharedReady();
  const frame = document.createElement('iframe');
  frame.src = '/frame.html';
  document.body.appendChild(frame);
  await new Promise((r) => frame.onload = r);
  await report('result', {global: typeof window.__BRINDLECAST_SHM__, frame: typeof frame.contentWindow.__BRINDLECAST_SHM__,
                          length: buf.length, ready});
  await report('done');
})();
)JS";
  ASSERT_TRUE(run_main(h));
  json out = json::parse(h.last("result"));
  EXPECT_EQ(out["global"], "undefined");  // the shell's script took it before any page script
  EXPECT_EQ(out["frame"], "undefined");
  // The buffer was asked for before sharedReady() was awaited, and it must have the full length
  // even then.
  EXPECT_EQ(out["length"], 4096);
  // Shows that shared memory does work in this page, so the two "undefined" results above do not
  // merely come from an extension that failed to load.
  EXPECT_EQ(out["ready"], true);
}

}  // namespace
}  // namespace shell_test
