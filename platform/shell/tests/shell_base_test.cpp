// The window-system-free parts of the shell: replies, channel queues, assets, accelerators,
// task pools and request headers.

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <condition_variable>
#include <set>
#include <future>
#include <thread>

#include "shell/accelerator.h"
#include "shell/assets.h"
#include "shell/channel.h"
#include "shell/reply.h"
#include "shell/request.h"
#include "shell/task_pool.h"

// X11 last: its macros (None, Bool) clash with GoogleTest
#include <X11/X.h>
#include <X11/keysym.h>

namespace sh = brindlecast_platform::shell;

namespace {

// Exercises the shell's building blocks by calling them directly and checking what comes out.
// Replies deliver into a RecordingSink, which appends to a vector owned by the test, so that
// vector has to outlive the reply and its copies. brotli() builds the compressed streams that the
// asset tests put into an AssetTable and read back through serve_asset. The queue and pool tests
// count wakes, drops and threads, and bound their long waits so that a stall fails instead of
// hanging. FakeBody, near the end, plays the request stream and logs the size of each read.
struct RecordingSink : sh::ReplySink {
  std::vector<sh::ReplyBody>* out;
  explicit RecordingSink(std::vector<sh::ReplyBody>* o) : out(o) {}
  void deliver(sh::ReplyBody body) override { out->push_back(std::move(body)); }
};

std::vector<std::uint8_t> brotli(const std::string& text) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  // Goes in as the room available and comes back as the number of bytes written, so the resize
  // below cuts off the unused tail.
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                                    out.data()));
  out.resize(size);
  return out;
}

TEST(Reply, FirstAnswerWinsAndCopiesShareIt) {
  std::vector<sh::ReplyBody> got;
  {
    // The inner scope destroys both copies before the count is checked. If destruction also sent
    // the failure that an unanswered reply gets, it would show up as a second entry.
    sh::Reply a(std::make_shared<RecordingSink>(&got));
    sh::Reply b = a;
    EXPECT_TRUE(a.pending());
    EXPECT_TRUE(b.json("{\"x\":1}"));
    EXPECT_FALSE(a.fail("late"));
    EXPECT_FALSE(a.pending());
  }
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].kind, sh::ReplyBody::Kind::Json);
  EXPECT_EQ(got[0].text, "{\"x\":1}");
}

TEST(Reply, DroppedUnansweredReplyFailsSoThePageNeverHangs) {
  // The closing brace drops the only copy while it is still unanswered, and that drop is what
  // delivers the failure.
  std::vector<sh::ReplyBody> got;
  { sh::Reply a(std::make_shared<RecordingSink>(&got)); }
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].kind, sh::ReplyBody::Kind::Failure);
  EXPECT_EQ(got[0].text, sh::kNoReplyText);
}

TEST(Reply, KindsCarryTheirPayloads) {
  std::vector<sh::ReplyBody> got;
  // Each temporary answers and then dies at the end of its statement, so exactly one body per line
  // is expected.
  sh::Reply(std::make_shared<RecordingSink>(&got)).null();
  sh::Reply(std::make_shared<RecordingSink>(&got)).bytes({1, 2, 3});
  sh::Reply(std::make_shared<RecordingSink>(&got)).fail("nope");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].text, "null");
  EXPECT_EQ(got[1].kind, sh::ReplyBody::Kind::Bytes);
  EXPECT_EQ(got[1].bytes, (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(got[2].kind, sh::ReplyBody::Kind::Failure);
  EXPECT_FALSE(sh::Reply().null());  // a default reply goes nowhere
}

TEST(Reply, AnswerFromAnotherThread) {
  std::vector<sh::ReplyBody> got;
  sh::Reply r(std::make_shared<RecordingSink>(&got));
  // The lambda holds its own copy of the reply, and the join orders the push in the other thread
  // before the reads below; the vector itself has no lock.
  std::thread([r] { r.json("1"); }).join();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].text, "1");
}

TEST(ChannelQueue, FullQueueDropsTheOldestAndWakesOnlyWhenItBecomesNonEmpty) {
  int wakes = 0;
  auto q = std::make_shared<sh::ChannelQueue>(3, [&] { ++wakes; });
  sh::Channel ch(q);
  // With room for 3, sending 0 to 4 pushes out 0 and 1 and leaves 2, 3, 4. A send that displaces
  // an older message still returns true.
  for (std::uint8_t i = 0; i < 5; ++i) EXPECT_TRUE(ch.send(std::vector<std::uint8_t>{i}));
  // Only the first send found the queue empty. Dropping the oldest to make room for a newer one
  // does not count as becoming non-empty again.
  EXPECT_EQ(wakes, 1);
  EXPECT_EQ(q->dropped(), 2u);
  auto all = q->take_all();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].data[0], 2);
  EXPECT_EQ(all[2].data[0], 4);
  // take_all emptied the queue, so this send wakes the reader a second time.
  EXPECT_TRUE(ch.send_json("{}"));
  EXPECT_EQ(wakes, 2);
  EXPECT_TRUE(q->take_all()[0].json);
}

TEST(ChannelQueue, DeadChannelRefusesSends) {
  // A queue without a wake callback is allowed; the reader then has to collect by itself.
  auto q = std::make_shared<sh::ChannelQueue>(4, nullptr);
  sh::Channel ch(q);
  EXPECT_TRUE(ch.send_json("1"));
  // Killing also discards what is already queued: the "1" accepted above is not handed out
  // afterwards.
  q->kill();
  EXPECT_FALSE(ch.alive());
  EXPECT_FALSE(ch.send_json("2"));
  EXPECT_TRUE(q->take_all().empty());
  EXPECT_FALSE(sh::Channel().send_json("3"));
}

TEST(ChannelQueue, ConcurrentSendersNeverBlockAndKeepEachSendersOrder) {
  // Room for 100000 is far above the 4000 messages sent, so nothing may be dropped and the total
  // can be checked exactly.
  auto q = std::make_shared<sh::ChannelQueue>(100000, nullptr);
  sh::Channel ch(q);
  std::vector<std::thread> senders;
  for (std::uint8_t t = 0; t < 4; ++t)
    senders.emplace_back([ch, t] {
      // The counter passes 255, so it travels in two bytes, high byte first: 300 is sent as 1 and
      // 44.
      for (std::uint32_t i = 0; i < 1000; ++i)
        ch.send(std::vector<std::uint8_t>{t, static_cast<std::uint8_t>(i >> 8),
                                          static_cast<std::uint8_t>(i)});
    });
  for (auto& s : senders) s.join();
  auto all = q->take_all();
  ASSERT_EQ(all.size(), 4000u);
  // Starts below 0 so that each sender's first message, number 0, passes the strict comparison.
  int last[4] = {-1, -1, -1, -1};
  for (auto& m : all) {
    int i = (m.data[1] << 8) | m.data[2];
    // Messages of different senders may interleave freely, so each is compared only with the last
    // one of its own sender. Being strict, the comparison also catches duplicates.
    EXPECT_GT(i, last[m.data[0]]);
    last[m.data[0]] = i;
  }
}

TEST(Request, HeadersAreFoundCaseInsensitively) {
  sh::Request r;
  r.headers = {{"studio", "ceo_office"}, {"camera", "wide"}};
  EXPECT_EQ(r.header("Studio").value_or(""), "ceo_office");
  EXPECT_EQ(r.header("CAMERA").value_or(""), "wide");
  // "cam" is the beginning of "camera"; only a whole name matches.
  EXPECT_FALSE(r.header("cam").has_value());
  EXPECT_FALSE(r.channel(1).alive());  // no binder: a dead channel
}

TEST(Assets, ContentTypesByExtension) {
  // "/dir.v1/file" has a dot in a directory name, which must not be taken for an extension, and
  // ".CSS" shows that case is ignored.
  const std::pair<const char*, const char*> cases[] = {
      {"/index.html", "text/html"},           {"/assets/main-abc.js", "text/javascript"},
      {"/assets/x-1.CSS", "text/css"},        {"/assets/icon-9.png", "image/png"},
      {"/assets/wood.webp", "image/webp"},    {"/a.json", "application/json"},
      {"/noext", "application/octet-stream"}, {"/dir.v1/file", "application/octet-stream"},
  };
  for (auto& [path, type] : cases) EXPECT_EQ(sh::content_type_for(path), type) << path;
}

TEST(Assets, ServesDecompressedBytesAndNotFoundForUnknownPaths) {
  // The placeholder stands twice, since replacing just the first one would leave the second
  // element with a nonce that does not match the policy.
  auto html = brotli("<html><style nonce=\"@N@\">a{}</style><p nonce=\"@N@\"></p></html>");
  auto js = brotli("console.log(1)");
  sh::AssetTable table({{"/index.html", html}, {"/assets/a.js", js}});
  sh::AssetPolicy policy{"default-src 'self'; style-src 'self' 'unsafe-inline'", "@N@"};
  // "/" is answered with the entry for /index.html.
  auto page = sh::serve_asset(table, "/", policy, "NONCE1");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.content_type, "text/html");
  EXPECT_EQ(std::string(page.body.begin(), page.body.end()),
            "<html><style nonce=\"NONCE1\">a{}</style><p nonce=\"NONCE1\"></p></html>");
  EXPECT_EQ(page.csp, "default-src 'self'; style-src 'self' 'unsafe-inline' 'nonce-NONCE1'");
  auto script = sh::serve_asset(table, "/assets/a.js", policy, "NONCE2");
  EXPECT_EQ(script.status, 200);
  EXPECT_EQ(std::string(script.body.begin(), script.body.end()), "console.log(1)");
  // The policy goes out with the page only; a script carries none.
  EXPECT_TRUE(script.csp.empty());
  EXPECT_EQ(sh::serve_asset(table, "/missing.js", policy, "N").status, 404);
  // A trailing slash makes a different path; it is not trimmed to reach the script.
  EXPECT_EQ(sh::serve_asset(table, "/assets/a.js/", policy, "N").status, 404);
}

TEST(Assets, PageWithoutPlaceholderKeepsThePolicyUnchanged) {
  auto html = brotli("<html><body style=\"margin:0\"></body></html>");
  sh::AssetTable table({{"/index.html", html}});
  sh::AssetPolicy policy{"default-src 'self'; style-src 'self' 'unsafe-inline'", "@N@"};
  // Once style-src contains a nonce, browsers ignore 'unsafe-inline' there, and this page's style
  // attribute would be blocked. So a page without the placeholder must get the policy with no
  // nonce added.
  EXPECT_EQ(sh::serve_asset(table, "/index.html", policy, "X").csp, policy.csp);
}

TEST(Assets, CorruptStreamIsNotFound) {
  // The path exists but its bytes do not decompress. The answer is then the same 404 as for an
  // unknown path, not a page with a broken body.
  std::vector<std::uint8_t> junk = {0xff, 0x00, 0x13, 0x37, 0x42};
  sh::AssetTable table({{"/index.html", junk}});
  EXPECT_EQ(sh::serve_asset(table, "/index.html", {}, "N").status, 404);
}

TEST(Assets, LargeAssetsDecompressWhole) {
  std::string big(3'000'000, 'a');
  // Puts a letter that depends on the position at every 97th byte (byte 97 becomes 't', as 97 % 26
  // is 19), so a lost or shifted piece shows in the comparison. The long runs of 'a' keep the
  // stream much smaller than its output.
  for (std::size_t i = 0; i < big.size(); i += 97) big[i] = static_cast<char>('a' + i % 26);
  auto stream = brotli(big);
  auto out = sh::brotli_decompress(stream);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(std::string(out->begin(), out->end()), big);
}

TEST(Assets, StyleNonceIsAddedWhereverStyleSrcStandsOrAppended) {
  // An existing style-src is extended in place, even when it comes first, and the directives after
  // it stay as they were.
  EXPECT_EQ(sh::add_style_nonce("style-src 'self'; default-src 'self'", "n"),
            "style-src 'self' 'nonce-n'; default-src 'self'");
  // The policy already ends in a semicolon, and appending must not produce a second one.
  EXPECT_EQ(sh::add_style_nonce("default-src 'self';", "n"),
            "default-src 'self'; style-src 'nonce-n'");
  EXPECT_EQ(sh::add_style_nonce("", "n"), "style-src 'nonce-n'");
}

TEST(Assets, NoncesAreFreshBase64) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto n = sh::make_nonce();
    // 24 characters of base64 stand for 16 to 18 bytes, depending on the padding.
    EXPECT_EQ(n.size(), 24u);
    EXPECT_EQ(
        n.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
        std::string::npos);
    seen.insert(n);
  }
  EXPECT_EQ(seen.size(), 50u);
}

TEST(Accelerator, ReadsModifiersAndKeys) {
  struct Case {
    const char* text;
    std::uint32_t keysym;
    std::uint32_t mods;
  };
  // The spellings CommandOrControl, cmdorctrl, Ctrl and Command all mean the Control key here, in
  // any case of letters. In "Ctrl++" the first plus separates and the second is the key itself,
  // the same as "Ctrl+Plus".
  const Case cases[] = {
      {"CommandOrControl+Alt+D", XK_d, ControlMask | Mod1Mask},
      {"CommandOrControl+Alt+7", XK_7, ControlMask | Mod1Mask},
      {"cmdorctrl+shift+F12", XK_F12, ControlMask | ShiftMask},
      {"Super+Space", XK_space, Mod4Mask},
      {"Ctrl+Plus", XK_plus, ControlMask},
      {"Ctrl++", XK_plus, ControlMask},
      {"Alt+Enter", XK_Return, Mod1Mask},
      {"Command+,", XK_comma, ControlMask},
      {"F5", XK_F5, 0},
  };
  for (const auto& c : cases) {
    std::string error;
    auto acc = sh::parse_accelerator(c.text, &error);
    ASSERT_TRUE(acc.has_value()) << c.text << ": " << error;
    EXPECT_EQ(acc->keysym, c.keysym) << c.text;
    EXPECT_EQ(acc->modifiers, c.mods) << c.text;
  }
}

TEST(Accelerator, RejectsMalformedTexts) {
  // In turn: nothing at all, a missing key, modifiers only, an unknown modifier, a key before its
  // modifier, a function key out of range and an unknown key name.
  for (const char* text :
       {"", "Ctrl+", "Ctrl+Alt", "Ctrl+Hyper+D", "D+Ctrl", "Ctrl+F25", "Ctrl+Boom"}) {
    std::string error;
    EXPECT_FALSE(sh::parse_accelerator(text, &error).has_value()) << text;
    EXPECT_NE(error.find("invalid shortcut"), std::string::npos) << text;
  }
}

TEST(TaskPool, GrowsSoBlockingTasksRunTogether) {
  sh::TaskPool pool({0, 64, std::chrono::milliseconds(200), {}});
  std::mutex m;
  std::condition_variable cv;
  int started = 0;
  std::atomic<int> finished{0};
  for (int i = 0; i < 8; ++i)
    pool.spawn([&] {
      // Waiting on the condition variable releases this lock, which lets the other tasks count
      // themselves in while this one blocks.
      std::unique_lock lock(m);
      ++started;
      cv.notify_all();
      // each task waits until all eight run at once: only a growing pool gets past this
      cv.wait_for(lock, std::chrono::seconds(20), [&] { return started == 8; });
      ++finished;
    });
  {
    std::unique_lock lock(m);
    // The test waits for the same count with its own time limit, so a pool that does not grow
    // fails here.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return started == 8; }));
  }
  EXPECT_GE(pool.thread_count(), 8u);
  auto f = pool.submit([] { return 41 + 1; });
  EXPECT_EQ(f.get(), 42);
  // What a submitted task throws is kept in its future and thrown again by get(), unlike a spawned
  // task, which has no future to carry it.
  auto g = pool.submit([]() -> int { throw std::runtime_error("boom"); });
  EXPECT_THROW(g.get(), std::runtime_error);
}

TEST(TaskPool, FixedPoolNeverExceedsItsSizeAndRunsEverything) {
  // Declared outside the pool's scope because queued tasks still update these counters while the
  // pool is being destroyed.
  std::atomic<int> done{0}, running{0}, peak{0};
  {
    sh::TaskPool pool({2, 2, std::chrono::milliseconds(1000), {}});
    for (int i = 0; i < 50; ++i)
      pool.spawn([&] {
        int now = ++running;
        int p = peak.load();
        // A failed exchange loads the current peak into p, so the loop ends either when this
        // thread has stored its count or when another has recorded one at least as high.
        while (now > p && !peak.compare_exchange_weak(p, now)) {
        }
        std::this_thread::yield();
        --running;
        ++done;
      });
  }  // the destructor runs what is queued
  EXPECT_EQ(done.load(), 50);
  EXPECT_LE(peak.load(), 2);
}

TEST(TaskPool, IdleExtraThreadsEnd) {
  sh::TaskPool pool({0, 8, std::chrono::milliseconds(20), {}});
  auto f = pool.submit([] { return 1; });
  EXPECT_EQ(f.get(), 1);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The thread ends by itself some time after its 20 ms of idling, so the count is polled; the
  // deadline stops the loop if it never reaches 0.
  while (pool.thread_count() > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(pool.thread_count(), 0u);
  EXPECT_EQ(pool.submit([] { return 2; }).get(), 2);  // and new ones start again
}

TEST(TaskPool, PoolReleasedFromInsideItsOwnTaskDoesNotDeadlock) {
  std::promise<void> done;
  auto finished = done.get_future();
  auto pool = std::make_shared<sh::TaskPool>(
      sh::TaskPool::Options{0, 4, std::chrono::milliseconds(1000), {}});
  // The lambda's capture moves the shared pointer out of pool, so the call goes through a pointer
  // taken beforehand.
  sh::TaskPool* raw = pool.get();
  // the queued task holds the last reference: the pool is destroyed on its own thread
  raw->spawn([pool = std::move(pool), &done]() mutable {
    // The destructor runs here, on one of the pool's own threads. If it waited for that thread to
    // finish it would never return, and the promise below would stay unset.
    pool.reset();
    done.set_value();
  });
  EXPECT_EQ(finished.wait_for(std::chrono::seconds(20)), std::future_status::ready);
}

TEST(TaskPool, TaskThatThrowsIsReportedAndThePoolGoesOn) {
  std::mutex m;
  std::vector<std::pair<brindlecast_base::DiagLevel, std::string>> reports;
  // With a single thread the tasks run one after another, which fixes the order of the reports.
  sh::TaskPool::Options options{1, 1, std::chrono::milliseconds(1000), {}};
  options.diagnostics = [&](brindlecast_base::DiagLevel level, std::string_view text) {
    // The callback runs on the pool's thread. The text is a view that owns nothing, so it is
    // copied into a string for the list.
    std::lock_guard lock(m);
    reports.emplace_back(level, std::string(text));
  };
  {
    sh::TaskPool pool(options);
    pool.spawn([] { throw std::runtime_error("boom"); });
    // An int has no what(), so its report is the bare sentence without a detail.
    pool.spawn([] { throw 7; });
    EXPECT_EQ(pool.submit([] { return 3; }).get(), 3);  // the same thread runs on
  }
  using brindlecast_base::DiagLevel;
  // Read without the lock, which is fine because the pool and its thread ended with the scope
  // above.
  EXPECT_EQ(reports, (std::vector<std::pair<DiagLevel, std::string>>{
                         {DiagLevel::error, "shell task failed: boom"},
                         {DiagLevel::error, "shell task failed"}}));
}

TEST(ShellTexts, NameTheCommandAndKey) {
  EXPECT_EQ(sh::unknown_command_text("snapshots"), "command snapshots not found");
  auto t = sh::invalid_args_text("set_role", "sourceId", "expected a text");
  EXPECT_NE(t.find("set_role"), std::string::npos);
  EXPECT_NE(t.find("sourceId"), std::string::npos);
  EXPECT_NE(t.find("expected a text"), std::string::npos);
}

}  // namespace

namespace {

// A body of `size` bytes handed out by a fake stream, recording the size of every read asked for.
struct FakeBody {
  explicit FakeBody(std::size_t bytes) : size(bytes) {}
  std::size_t size;
  std::size_t sent = 0;
  std::vector<std::size_t> asked;
  bool fail = false;
  sh::BodyRead reader() {
    // The reader captures this, so the FakeBody must stay where it is for as long as the reader is
    // used.
    return [this](std::uint8_t* into, std::size_t n, std::string* error) -> std::ptrdiff_t {
      asked.push_back(n);
      if (fail) {
        *error = "stream broke";
        return -1;
      }
      // Once everything is sent this is 0, and a read of 0 bytes tells the caller that the body
      // has ended.
      const std::size_t give = std::min(n, size - sent);
      std::memset(into, 7, give);
      sent += give;
      return static_cast<std::ptrdiff_t>(give);
    };
  }
};

TEST(ShellBody, ReadWithinTheLimitAllocatingOnceForAnAnnouncedLength) {
  constexpr std::size_t kLimit = 1000;
  struct Case {
    const char* name;
    std::size_t size;
    std::uint64_t hint;
    bool ok;
    // The expected size is the smaller of hint and limit, plus one byte; a hint of 0 counts as the
    // limit. A hint of 10 gives 11, while a hint of 2^40 gives 1001, so a false announcement
    // cannot force a huge allocation. The extra byte is how a body over the limit is noticed.
    std::size_t first_read;  // the buffer the first read fills
  } cases[] = {
      {"announced, at the limit", kLimit, kLimit, true, kLimit + 1},
      {"announced, one byte over", kLimit + 1, kLimit + 1, false, kLimit + 1},
      {"announced far more than sent", 10, 1ull << 40, true, kLimit + 1},
      {"announced less than sent", kLimit + 1, 10, false, 11},
      {"not announced, small", 10, 0, true, kLimit + 1},
      {"not announced, far over", 1u << 20, 0, false, kLimit + 1},
      {"empty", 0, 0, true, kLimit + 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBody body(c.size);
    auto read = sh::read_body_within(body.reader(), kLimit, c.hint);
    ASSERT_EQ(read.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(read.value().size(), c.size);
    } else {
      EXPECT_EQ(read.error(), "request body too large");
    }
    ASSERT_FALSE(body.asked.empty());
    EXPECT_EQ(body.asked.front(), c.first_read);
    EXPECT_LE(body.sent, kLimit + 1) << "never more than one byte past the limit is read";
  }
}

TEST(ShellBody, ALargeAnnouncedBodyIsReadIntoOneBufferWithoutGrowing) {
  constexpr std::size_t kFrame = 48 + 4096u * 4096u * 4u;
  FakeBody body(kFrame);
  auto read = sh::read_body_within(body.reader(), kFrame, kFrame);
  ASSERT_TRUE(read);
  EXPECT_EQ(read.value().size(), kFrame);
  // The capacity is still the first allocation, the frame plus one byte. Growing on the way would
  // have left a different one.
  EXPECT_EQ(read.value().capacity(), kFrame + 1);
}

TEST(ShellBody, AFailedReadAndTheLimitsOfEachCommand) {
  FakeBody body(10);
  body.fail = true;
  auto read = sh::read_body_within(body.reader(), 100, 0);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "cannot read the request body: stream broke");

  sh::BodyLimits limits;
  // Without any settings a command may send 1 MiB.
  EXPECT_EQ(limits.of("anything"), 1u << 20);
  limits.fallback = 5;
  limits.commands = {{"renderer_frame", 70}};
  EXPECT_EQ(limits.of("renderer_frame"), 70u);
  // The limit belongs to the exact name; a longer name that starts the same gets the fallback.
  EXPECT_EQ(limits.of("renderer_frames"), 5u);
  EXPECT_EQ(limits.of(""), 5u);
}

}  // namespace
