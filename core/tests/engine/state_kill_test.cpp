// A process killed while it saves leaves a state file that reads: a child program saves in a
// loop, and the test kills it with SIGKILL at a different point of its work in every round.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/fixture.h"
#include "engine/state_support.h"

extern char** environ;

namespace brindlecast_core::engine::testing {
namespace {

namespace fs = std::filesystem;

constexpr int kSources = 40;

// The save-loop program with its output on a pipe.
class SaveLoop {
 public:
  explicit SaveLoop(const fs::path& state) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe2";
      return;
    }
    read_fd_ = fds[0];
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    const std::string program = BC_STATE_SAVE_LOOP;
    const std::string file = state.string();
    const std::string count = std::to_string(kSources);
    std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>(file.c_str()),
                               const_cast<char*>(count.c_str()), nullptr};
    const int rc = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
      ADD_FAILURE() << "posix_spawn " << program << ": " << rc;
      pid_ = -1;
    }
  }
  ~SaveLoop() {
    kill();
    if (read_fd_ >= 0) ::close(read_fd_);
  }

  // The next number the program printed; none at its end or after a generous guard.
  std::optional<std::uint32_t> next() {
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        const std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return static_cast<std::uint32_t>(std::stoul(line));
      }
      pollfd p{read_fd_, POLLIN, 0};
      if (::poll(&p, 1, 30'000) <= 0) return std::nullopt;
      char chunk[256];
      const ssize_t n = ::read(read_fd_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // SIGKILL, then reaps; true when the program had not ended by itself.
  bool kill() {
    if (pid_ <= 0) return false;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }

 private:
  pid_t pid_ = -1;
  int read_fd_ = -1;
  std::string buffer_;
};

TEST(StateFileKill, ProcessKilledWhileSavingLeavesAReadableFile) {
  TempDir dir;
  const fs::path path = dir.path() / "state.json";
  std::uint32_t stored = 0;  // displayHz in the file after the previous round
  int rounds = 0;
  int killed_mid_save = 0;  // rounds that left the temporary file behind
  // At least 16 rounds; more until three kills have hit a save between creating the temporary
  // file and renaming it (most kills do, since that is where a save spends its time).
  while (rounds < 16 || (killed_mid_save < 3 && rounds < 100)) {
    ++rounds;
    SCOPED_TRACE("round " + std::to_string(rounds));
    std::uint32_t seen = 0;
    {
      SaveLoop loop(path);
      // Let it save a varying number of times, then kill it; the wait after the last line read
      // varies where in its next save the kill lands.
      const int saves = 3 + rounds % 5;
      for (int i = 0; i < saves; ++i) {
        auto n = loop.next();
        ASSERT_TRUE(n.has_value()) << "the save loop ended early";
        seen = *n;
      }
      std::this_thread::sleep_for(std::chrono::microseconds((rounds * 397) % 1500));
      ASSERT_TRUE(loop.kill());
    }
    if (!temps_of(path).empty()) ++killed_mid_save;

    const auto text = slurp(path);
    ASSERT_TRUE(text.has_value());
    auto state = config::read_state(*text);
    ASSERT_TRUE(state) << state.error();
    EXPECT_EQ(state->sources.size(), static_cast<std::size_t>(kSources));
    ASSERT_TRUE(state->perf.has_value());
    // Every save the program reported is in the file, and nothing older than the last round's.
    EXPECT_GE(state->perf->displayHz, seen);
    EXPECT_GE(state->perf->displayHz, stored);
    EXPECT_GT(seen, stored);  // the program went on from the restored value
    stored = state->perf->displayHz;
  }
  EXPECT_GE(killed_mid_save, 1) << "no kill hit a save in progress in " << rounds << " rounds";
  EXPECT_FALSE(fs::exists(aside_path_of(path)));

  // An engine of the next start restores it like any other file.
  auto e = Engine::create(std::make_shared<backend::testing::RecordingBackend>(),
                          std::make_shared<FakeProvider>(), path, EngineOptions{});
  const RestoredSettings r = e->restore_settings();
  EXPECT_EQ(r.outcome, StateFileOutcome::Restored);
  EXPECT_EQ(e->perf_prefs()->displayHz, stored);
}

}  // namespace
}  // namespace brindlecast_core::engine::testing
