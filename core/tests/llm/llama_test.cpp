/*
 * Drives the two ways of asking the model, a command line tool run once per question and an HTTP
 * server that is kept running, against fake executables steered by environment variables. A test
 * sets the variables first, because the fakes take them over at their start, then calls ask() or
 * warm() and checks the result, the files the fake wrote and the process that is left. ask()
 * starts the server when it needs one, so reply tests do not warm it first. Exact idle limits are
 * tested with a clock moved by hand, the reaper thread with real time.
 */
#include "llm/llama.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <list>
#include <sstream>
#include <thread>

#include "base/testing/manual_clock.h"
#include "json/json.h"
#include "log/log.h"
#include "support/scoped.h"
#include "llm/prompt.h"

namespace brindlecast_core::llm {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Expected texts are quoted by the program's own JSON code, so the body test checks the fields and
// their values but not the escaping rules.
std::string json_quote(const std::string& s) { return json::quote(s); }

// A file that cannot be opened gives an empty string, not a failure, so a missing log looks the
// same as an empty one.
std::string slurp(const fs::path& p) {
  std::stringstream s;
  s << std::ifstream(p).rdbuf();
  return s.str();
}

// Each call builds an equal context, so a test can pass one to ask() and rebuild the expected
// prompt or grammar from another.
Context ctx() {
  Context c;
  c.cameras = {{"wide", "the room"}, {"presenter", "the speaker"}};
  c.transitions = {Transition::Cut, Transition::Dissolve};
  c.finals = {"Look at this."};
  return c;
}

// Environment variables for the fakes, put back at the end of the scope.
using Env = std::list<testing::EnvVar>;

class LlamaTest : public ::testing::Test {
 protected:
  // The order of the members matters: `dir_` refers into `tmp_` and must come after it. `env_` is
  // destroyed first, so the variables are put back before the folder goes.
  testing::TempDir tmp_;
  const fs::path& dir_ = tmp_.path();
  // A list builds its elements in place and never moves them when it grows, so an EnvVar need not
  // be movable.
  Env env_;
};

TEST_F(LlamaTest, CliCommandLineGrammarAndCleanup) {
  env_.emplace_back("FAKE_ARGS", (dir_ / "args").string());
  env_.emplace_back("FAKE_GRAMMAR_COPY", (dir_ / "grammar").string());
  env_.emplace_back("FAKE_OUTPUT", "  {\"action\":\"hold\"} [end of text]\n");
  LlamaCli cli(FAKE_LLAMA_COMPLETION, "/models/q.gguf");
  auto r = cli.ask(ctx(), "hint", 5000ms);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "{\"action\":\"hold\"}");

  std::vector<std::string> args;
  std::stringstream lines(slurp(dir_ / "args"));
  for (std::string l; std::getline(lines, l);) args.push_back(l);
  // The prompt spans many lines; compare what comes around it.
  const std::string p = prompt(ctx(), "hint");
  const size_t prompt_lines = static_cast<size_t>(std::count(p.begin(), p.end(), '\n'));
  // Keeps the iterator sums below inside the vector when the fake wrote fewer lines than expected.
  ASSERT_GT(args.size(), prompt_lines + 4);
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 3),
            (std::vector<std::string>{"-m", "/models/q.gguf", "-p"}));
  std::vector<std::string> tail(args.begin() + 3 + static_cast<long>(prompt_lines) + 1, args.end());
  ASSERT_EQ(tail.size(), 13u);
  EXPECT_EQ(tail[0], "--grammar-file");
  // Only the start of the file name can be predicted: a fixed word and this process's id. rfind()
  // from position 0 gives 0 exactly when the name begins with that text.
  EXPECT_EQ(fs::path(tail[1]).filename().string().rfind(
                "ruru-llm-" + std::to_string(::getpid()) + "-", 0),
            0u);
  EXPECT_EQ(std::vector<std::string>(tail.begin() + 2, tail.end()),
            (std::vector<std::string>{"-n", "48", "-no-cnv", "--no-display-prompt", "-c", "1536",
                                      "--temp", "0", "-ngl", "99", "--no-warmup"}));
  // The grammar is compared through the copy the fake made while it ran, because the original is
  // deleted before ask() returns.
  EXPECT_EQ(slurp(dir_ / "grammar"), grammar(ctx()));
  EXPECT_FALSE(fs::exists(tail[1])) << "grammar file left behind";
}

TEST_F(LlamaTest, CliGrammarFileThatCannotBeWrittenStopsBeforeTheTool) {
  env_.emplace_back("FAKE_ARGS", (dir_ / "args").string());
  // A temporary folder that does not exist makes writing the grammar fail. The fake would have
  // created "args" had it run, so the missing file shows that it was not started.
  env_.emplace_back("TMPDIR", (dir_ / "no-such-folder").string());
  auto r = LlamaCli(FAKE_LLAMA_COMPLETION, "/m").ask(ctx(), "", 5000ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("grammar: ", 0), 0u) << r.error();
  EXPECT_FALSE(fs::exists(dir_ / "args")) << "the tool was started";
}

TEST_F(LlamaTest, CliPassesRunErrorsThrough) {
  env_.emplace_back("FAKE_EXIT", "2");
  auto r = LlamaCli(FAKE_LLAMA_COMPLETION, "/m").ask(ctx(), "", 5000ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("exited with", 0), 0u) << r.error();
}

// Without a clock real time counts. The caller's pointer is the one that keeps the object alive: a
// server made inside a single expression is stopped at the end of that statement.
std::shared_ptr<LlamaServer> server(LlamaServer::Timings t = {},
                                    LlamaServer::ClockPtr clock = nullptr) {
  return LlamaServer::create(FAKE_LLAMA_SERVER, "/models/q.gguf", t, std::move(clock));
}

TEST_F(LlamaTest, WarmStartsOnceAndReusesTheServer) {
  env_.emplace_back("FAKE_HEALTH_DELAY_MS", "150");
  env_.emplace_back("FAKE_LOG", (dir_ / "log").string());
  auto s = server();
  auto p1 = s->warm(5000ms);
  ASSERT_TRUE(p1) << p1.error();
  const auto pid = s->server_pid();
  auto p2 = s->warm(5000ms);
  ASSERT_TRUE(p2);
  EXPECT_EQ(*p1, *p2);
  EXPECT_EQ(s->server_pid(), pid);
  const std::string log = slurp(dir_ / "log");
  // The whole log is compared, so a second start would show as a second argv line, and a
  // completion sent by warm() as a body line.
  EXPECT_EQ(log, "argv -m /models/q.gguf --host 127.0.0.1 --port " + std::to_string(*p1) +
                     " -c 2048 -ngl 99 -np 1 --no-webui --no-warmup -t 4 -tb 1\n");
}

TEST_F(LlamaTest, WarmOnARunningServerMovesItsLastUseForward) {
  LlamaServer::Timings t;
  // Each step of 700 ms is below this limit but their sum is not, so the server survives the first
  // check only if the second warm() renewed its last use.
  t.idle_limit = 1000ms;
  auto clock = std::make_shared<brindlecast_base::testing::ManualClock>();
  auto s = server(t, clock);
  ASSERT_TRUE(s->warm(5000ms));
  clock->advance(700ms);
  ASSERT_TRUE(s->warm(5000ms));
  clock->advance(700ms);
  s->reap_if_idle();  // 1400 ms after the start, 700 ms after the last use
  EXPECT_TRUE(s->server_pid());
  clock->advance(301ms);
  s->reap_if_idle();  // 1001 ms after the last use
  EXPECT_FALSE(s->server_pid());
}

TEST_F(LlamaTest, EveryStartGetsItsOwnRandomKey) {
  env_.emplace_back("FAKE_KEY_LOG", (dir_ / "keys").string());
  // The temporary server is gone at the end of the statement, so the next line starts a new
  // process, which adds its key to the same file.
  ASSERT_TRUE(server()->warm(5000ms));
  ASSERT_TRUE(server()->warm(5000ms));
  std::vector<std::string> keys;
  std::stringstream lines(slurp(dir_ / "keys"));
  for (std::string l; std::getline(lines, l);) keys.push_back(l);
  ASSERT_EQ(keys.size(), 2u);
  for (const auto& k : keys) {
    // 64 hexadecimal digits are 32 bytes.
    EXPECT_EQ(k.size(), 64u);
    EXPECT_EQ(k.find_first_not_of("0123456789abcdef"), std::string::npos) << k;
  }
  EXPECT_NE(keys[0], keys[1]);
}

TEST_F(LlamaTest, AServerKilledFromOutsideIsReplaced) {
  auto s = server();
  ASSERT_TRUE(s->warm(5000ms));
  const pid_t first = *s->server_pid();
  ::kill(first, SIGKILL);
  // Wait until the kernel reports the child gone without reaping it ourselves.
  siginfo_t info{};
  ::waitid(P_PID, static_cast<id_t>(first), &info, WEXITED | WNOWAIT);
  // The child is dead but not yet reaped, so its pid still exists. warm() has to notice the exit
  // by itself instead of handing back the old port.
  ASSERT_TRUE(s->warm(5000ms));
  EXPECT_NE(*s->server_pid(), first);
}

TEST_F(LlamaTest, APortTakenBeforeTheServerBindsGetsNeitherKeyNorPromptAndTheServerMoves) {
  // The first start's port is taken by another process before the server binds it.
  const fs::path squat = dir_ / "squat";
  // The first line of this file holds the other process's id and the port it took; anything it
  // received comes after that.
  env_.emplace_back("FAKE_SQUAT_FILE", squat.string());
  env_.emplace_back("FAKE_CONTENT", "wide");
  log::ScopedCapture cap(log::Level::Warn);
  auto s = server();
  auto r = s->ask(ctx(), "", 10000ms);
  std::stringstream lines(slurp(squat));
  pid_t squatter = 0;
  int taken = 0;
  lines >> squatter >> taken;
  std::string rest;
  std::getline(lines, rest);  // the end of the first line
  std::string requests((std::istreambuf_iterator<char>(lines)), std::istreambuf_iterator<char>());
  // This comes before the assertions because a failed ASSERT returns at once and would leave the
  // process running. The check for > 0 matters: kill() with 0 signals the test's whole process
  // group.
  if (squatter > 0) ::kill(squatter, SIGKILL);
  ASSERT_GT(squatter, 0) << "the port was not taken";

  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, std::string(kForcedPrefix) + "wide");
  EXPECT_EQ(requests, "") << "the other process was sent something";
  auto port = s->warm(1000ms);
  ASSERT_TRUE(port);
  EXPECT_NE(*port, taken);
  std::vector<std::string> warned;
  for (const auto& e : cap->events()) warned.push_back(e.message);
  EXPECT_EQ(warned, std::vector<std::string>{"llama-server port held by another process"});
}

TEST_F(LlamaTest, WarmFailures) {
  struct Case {
    const char* var;
    const char* value;
    std::string error;
  } cases[] = {
      {"FAKE_EXIT_AT_START", "3", "llama-server exited with 3"},
      {"FAKE_HEALTH_NEVER", "1", "llama-server not ready after 400 ms"},
  };
  for (const auto& c : cases) {
    // The variable lives for one row only, so the next row's fake does not see it.
    Env env;
    env.emplace_back(c.var, c.value);
    auto s = server();
    auto r = s->warm(400ms);
    ASSERT_FALSE(r) << c.var;
    EXPECT_EQ(r.error(), c.error);
    EXPECT_FALSE(s->server_pid()) << "a failed warm leaves no server";
    // With -1, waitpid() looks at any child: a running one gives 0 and an unreaped one its pid.
    // Only -1 with ECHILD means there are none, and errno is cleared first so that an old value
    // cannot pass for it.
    errno = 0;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "a failed warm leaves no child behind";
    EXPECT_EQ(errno, ECHILD);
  }
  auto missing = LlamaServer::create(dir_ / "no-such-tool", "/m")->warm(400ms);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "spawn llama-server: No such file or directory");
}

TEST_F(LlamaTest, AskRepliesTable) {
  struct Case {
    const char* mode;
    const char* content;
    // Holds either the expected text or the expected error. A good answer starts with the forced
    // prefix, because the server's content only continues it, and the blank at the end of the
    // "plain" row is trimmed.
    Result<std::string> want;
  } cases[] = {
      {"plain", "wide\",\"transition\":\"cut\",\"confidence\":0.85} ",
       std::string(kForcedPrefix) + "wide\",\"transition\":\"cut\",\"confidence\":0.85}"},
      {"chunked", "presenter\",\"transition\":\"dissolve\",\"confidence\":1.0}",
       std::string(kForcedPrefix) + "presenter\",\"transition\":\"dissolve\",\"confidence\":1.0}"},
      {"503", "", Err("llama-server HTTP 503")},
      {"nocontent", "", Err("llama-server reply had no content")},
      {"number", "", Err("llama-server reply had no content")},
  };
  auto s = server();
  for (const auto& c : cases) {
    Env env;
    env.emplace_back("FAKE_REPLY", c.mode);
    env.emplace_back("FAKE_CONTENT", c.content);
    // The fake reads its script at start: restart it for each case.
    s = server();
    auto r = s->ask(ctx(), "", 5000ms);
    // Success or failure is compared first, as only one of value and error may be read afterwards.
    ASSERT_EQ(r.has_value(), c.want.has_value()) << c.mode << ": " << (r ? *r : r.error());
    if (r) {
      EXPECT_EQ(*r, *c.want) << c.mode;
    } else {
      EXPECT_EQ(r.error(), c.want.error()) << c.mode;
    }
  }
  Env env;
  env.emplace_back("FAKE_REPLY", "garbage");
  s = server();
  auto r = s->ask(ctx(), "", 5000ms);
  ASSERT_FALSE(r);
  // Only the start is fixed; the rest is the JSON parser's own message.
  EXPECT_EQ(r.error().rfind("llama-server reply: ", 0), 0u) << r.error();
  EXPECT_TRUE(s->server_pid()) << "a failed ask leaves the server running";
}

TEST_F(LlamaTest, AnAskWhoseLimitWarmUsedUpStillGetsTheShortestRequestTime) {
  // The first ready answer to /health comes 1500 ms after it was asked, past the ask's 1000 ms.
  LlamaServer::Timings t;
  // Must be above the 1500 ms delay, or the single slow health request would be cut off before its
  // answer.
  t.health_limit = 3000ms;
  env_.emplace_back("FAKE_HEALTH_SLOW_MS", "1500");
  env_.emplace_back("FAKE_CONTENT", "wide");
  {
    // The inner block puts this variable back before the longer delay is set. The two delays
    // bracket the minimum time a request gets: 20 ms fits, 600 ms does not.
    testing::EnvVar delay("FAKE_COMPLETION_DELAY_MS", "20");
    auto r = server(t)->ask(ctx(), "", 1000ms);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, std::string(kForcedPrefix) + "wide");
  }

  // ...and no more than that: a completion that takes 600 ms is too late.
  env_.emplace_back("FAKE_COMPLETION_DELAY_MS", "600");
  auto r = server(t)->ask(ctx(), "", 1000ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "timed out");
}

TEST_F(LlamaTest, CompletionBodyIsExact) {
  env_.emplace_back("FAKE_LOG", (dir_ / "log").string());
  env_.emplace_back("FAKE_CONTENT", "wide");
  auto s = server();
  ASSERT_TRUE(s->ask(ctx(), "h", 5000ms));
  const std::string log = slurp(dir_ / "log");
  const size_t at = log.find("\nbody ");
  ASSERT_NE(at, std::string::npos);
  // "\nbody " is 6 characters, and the final line break is left out too. For the log "a\nbody
  // {}\n", at is 1 and the size 10, so substr(7, 2) gives "{}".
  const std::string body = log.substr(at + 6, log.size() - at - 7);
  // The fields come in alphabetical order. The prompt already ends with the forced prefix, so the
  // grammar sent with it is the tail, which describes only what follows that prefix.
  EXPECT_EQ(body, "{\"cache_prompt\":true,\"grammar\":" + json_quote(grammar_tail(ctx())) +
                      ",\"n_predict\":40,\"prompt\":" +
                      json_quote(prompt(ctx(), "h") + std::string(kForcedPrefix)) +
                      ",\"temperature\":0}");
}

TEST_F(LlamaTest, IdleServerIsReaped) {
  LlamaServer::Timings t;
  t.idle_limit = 500ms;
  auto clock = std::make_shared<brindlecast_base::testing::ManualClock>();
  auto s = server(t, clock);
  ASSERT_TRUE(s->warm(5000ms));
  const pid_t pid = *s->server_pid();
  // An idle time equal to the limit keeps the server; it has to be exceeded, as the 600 ms reached
  // below do.
  clock->advance(500ms);
  s->reap_if_idle();
  EXPECT_TRUE(s->server_pid()) << "not idle long enough yet";
  clock->advance(100ms);
  s->reap_if_idle();
  EXPECT_FALSE(s->server_pid());
  // Signal 0 only asks whether the pid exists. A killed but unreaped child would still exist, so
  // this failing shows that it was reaped as well.
  EXPECT_NE(::kill(pid, 0), 0) << "the reaped server process is gone";
}

TEST_F(LlamaTest, ReaperThreadStopsAnIdleServerAndReleasingTheObjectStopsIt) {
  LlamaServer::Timings t;
  t.idle_limit = 20ms;
  t.reaper_period = 10ms;
  auto s = server(t);
  ASSERT_TRUE(s->warm(5000ms));
  // Waits at most 500 times 10 ms, about 5 s, and never calls reap_if_idle(), so only the object's
  // own thread can have stopped the server.
  for (int i = 0; i < 500 && s->server_pid(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(s->server_pid());

  auto s2 = server();
  ASSERT_TRUE(s2->warm(5000ms));
  const pid_t pid = *s2->server_pid();
  // The check follows at once, so the process must be gone by the time the last reference is
  // released.
  s2.reset();
  EXPECT_NE(::kill(pid, 0), 0) << "releasing the object kills and reaps its server";
}

TEST_F(LlamaTest, TheRunningServerIsNamedInItsNoteUntilItStops) {
  const fs::path note = dir_ / "model-server.pid";
  // Created directly because the helper has no parameter for the note's path.
  auto s = LlamaServer::create(FAKE_LLAMA_SERVER, "/models/q.gguf", {}, nullptr, note);
  ASSERT_TRUE(s->warm(5000ms));
  const pid_t pid = *s->server_pid();
  pid_t named = 0;
  std::ifstream(note) >> named;
  EXPECT_EQ(named, pid);
  s->shutdown();
  EXPECT_FALSE(fs::exists(note));
}

TEST_F(LlamaTest, ShutdownStopsTheServerAndRefusesToStartAnother) {
  auto s = server();
  ASSERT_TRUE(s->warm(5000ms));
  const pid_t pid = *s->server_pid();
  s->shutdown();
  EXPECT_FALSE(s->server_pid());
  EXPECT_NE(::kill(pid, 0), 0) << "the server process is killed and reaped";
  // The object can still be called after a shutdown, but the refusal is permanent, and ask() meets
  // it too because it needs a running server.
  auto again = s->warm(5000ms);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "llama-server stopped: the application is quitting");
  auto answer = s->ask(ctx(), "", 5000ms);
  ASSERT_FALSE(answer);
  EXPECT_FALSE(s->server_pid()) << "an ask after the shutdown starts no server";
}

}  // namespace
}  // namespace brindlecast_core::llm
