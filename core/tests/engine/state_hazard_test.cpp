// The state file when others touch the folder: two processes saving into one folder at once,
// a reader beside them, leftovers of killed saves, links planted where the files go, and files
// in place of "state.json" that are no state file at all (a pipe, a device, a huge file).

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "engine/fixture.h"
#include "engine/state_file.h"
#include "engine/state_support.h"
#include "log/log.h"

namespace brindlecast_core::engine::testing {
namespace {

namespace fs = std::filesystem;

// A valid state text of roughly `sources` × 150 bytes whose perf.displayHz is `hz`.
std::string state_text(int sources, std::uint32_t hz) {
  config::PersistedState state;
  for (int i = 0; i < sources; ++i) {
    state.sources.push_back(
        {"window-" + std::to_string(i), "Window " + std::to_string(i),
         config::SourceKind::Window{static_cast<std::uint32_t>(i), "Some Application",
                                    "A fairly long window title that fills the file"}});
  }
  state.perf = config::PerfPrefs{true, false, hz, 1280, false};
  return config::write_state(state);
}

// The names in `folder` that are not `keep`.
std::vector<std::string> other_names(const fs::path& folder, const std::vector<std::string>& keep) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (std::find(keep.begin(), keep.end(), name) == keep.end()) out.push_back(name);
  }
  return out;
}

TEST(StateFileSharing, TwoProcessesSavingAtOnceNeverShowAReaderAnUnreadableFile) {
  TempDir dir;
  const fs::path path = dir / "state.json";
  // Texts of different lengths, so that a mix of two saves cannot pass for either.
  const std::vector<std::string> texts = {state_text(300, 1), state_text(420, 2)};
  constexpr int kSaves = 150;

  std::vector<pid_t> savers;
  for (const std::string& text : texts) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0) << "fork";
    if (pid == 0) {
      int failed = 0;
      for (int i = 0; i < kSaves; ++i) failed += replace_file(path, text) ? 0 : 1;
      ::_exit(failed == 0 ? 0 : 1);
    }
    savers.push_back(pid);
  }

  int reads = 0;
  int unreadable = 0;
  std::string first_bad;
  std::vector<int> exits;
  while (exits.size() < savers.size()) {
    auto read = read_whole_file(path);
    if (read && read.value()) {
      ++reads;
      const std::string& got = *read.value();
      if (got != texts[0] && got != texts[1]) {
        if (unreadable++ == 0)
          first_bad = got.substr(0, 80) + " … (" + std::to_string(got.size()) + " bytes)";
      }
    }
    for (pid_t& pid : savers) {
      int status = 0;
      if (pid > 0 && ::waitpid(pid, &status, WNOHANG) == pid) {
        exits.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
        pid = -1;
      }
    }
  }
  EXPECT_EQ(exits, (std::vector<int>{0, 0})) << "a save failed in a saving process";
  EXPECT_EQ(unreadable, 0) << "of " << reads << " reads; first: " << first_bad;
  EXPECT_GT(reads, 0);
  // Both processes' last saves went through whole, and no temporary file is left.
  auto last = read_whole_file(path);
  ASSERT_TRUE(last && last.value());
  EXPECT_TRUE(*last.value() == texts[0] || *last.value() == texts[1]);
  EXPECT_EQ(other_names(dir.path(), {"state.json", "state.json.lock"}), std::vector<std::string>{});
}

TEST(StateFileSharing, AnotherProcessHoldingTheLockMakesTheSaveWaitAndThenFail) {
  TempDir dir;
  const fs::path path = dir / "state.json";
  ASSERT_TRUE(replace_file(path, "old"));
  // flock belongs to the open file: a second open of the lock file stands for another process.
  const int held = ::open(lock_path_of(path).c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);

  auto refused = replace_file(path, "new", std::chrono::milliseconds(50));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "io error: lock " + lock_path_of(path).string() + ": Resource temporarily unavailable");
  EXPECT_EQ(slurp(path), "old");

  // Released within the wait, the save goes through.
  auto waiting = std::async(std::launch::async,
                            [&] { return replace_file(path, "new", std::chrono::seconds(30)); });
  ASSERT_EQ(waiting.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  ::close(held);
  EXPECT_TRUE(waiting.get());
  EXPECT_EQ(slurp(path), "new");
}

TEST(StateFileSharing, LeftoversOfKilledSavesGoAndOtherFilesStay) {
  TempDir dir;
  const fs::path path = dir / "state.json";
  const fs::path prefix = temp_prefix_of(path);
  EXPECT_EQ(prefix, dir / "state.tmp.");
  spit(fs::path(prefix.string() + "Ab3xYz"), "left by a killed save");
  spit(fs::path(prefix.string() + "notours.txt"), "someone else's");
  spit(dir / "state.tmp", "the old single temporary name");
  ASSERT_TRUE(replace_file(path, "new"));
  EXPECT_EQ(slurp(path), "new");
  auto left = other_names(dir.path(), {"state.json", "state.json.lock"});
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"state.tmp", "state.tmp.notours.txt"}));
}

TEST(StateFileSharing, LinksPlantedWhereTheFilesGoAreNeverWrittenThrough) {
  TempDir dir;
  const fs::path path = dir / "state.json";
  const fs::path victim = dir / "victim";
  spit(victim, "not to be touched");
  // The temporary name of earlier versions, a link to another file.
  fs::create_symlink(victim, dir / "state.tmp");
  ASSERT_TRUE(replace_file(path, "saved"));
  EXPECT_EQ(slurp(victim), "not to be touched");
  EXPECT_EQ(slurp(path), "saved");
  EXPECT_FALSE(fs::is_symlink(path));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the state file is the user's alone";

  // A link in place of the lock file: the save fails and the link's target stays as it was.
  fs::create_symlink(victim, lock_path_of(dir / "other.json"));
  auto refused = replace_file(dir / "other.json", "saved");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "io error: lock " +
                                           lock_path_of(dir / "other.json").string() +
                                           ": Too many levels of symbolic links");
  EXPECT_EQ(slurp(victim), "not to be touched");
}

// ---- files in place of the state file that are no state file ----

class StrangeStateFile : public EngineTest {
 protected:
  TempDir dir;
  fs::path path = dir / "state.json";

  // restore_settings on a fresh engine, within a guard; none when it did not come back.
  std::optional<RestoredSettings> restore_guarded() {
    auto fresh = Engine::create(backend, provider, path, options());
    auto done = std::async(std::launch::async, [fresh] { return fresh->restore_settings(); });
    if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      // Opening a pipe for writing lets a blocked reader go on, so the test can end.
      const int w = ::open(aside_path_of(path).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      const int w2 = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (w >= 0) ::close(w);
      if (w2 >= 0) ::close(w2);
      done.wait();
      return std::nullopt;
    }
    return done.get();
  }

  static std::string read_error(const log::ScopedCapture& cap) {
    for (const auto& e : cap->events()) {
      if (e.message != "could not read state file") continue;
      const log::FieldValue* v = e.field("error");
      if (v && std::holds_alternative<std::string>(*v)) return std::get<std::string>(*v);
    }
    return "<no read warning>";
  }
};

struct StrangeCase {
  const char* name;
  std::function<void(const fs::path&)> make;
  std::string error;                           // after "io error: read <path>: "
  std::function<bool(const fs::path&)> is_it;  // the moved file is still what was made
};

TEST_F(StrangeStateFile, IsMovedAsideAtOnceAndCountsAsFirstRun) {
  const fs::path valid = dir / "elsewhere.json";
  spit(valid, state_text(1, 7));
  const std::vector<StrangeCase> cases = {
      {"a pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "not a regular file", [](const fs::path& p) { return fs::is_fifo(p); }},
      {"a link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
       "not a regular file",
       [](const fs::path& p) { return fs::is_symlink(p) && fs::read_symlink(p) == "/dev/zero"; }},
      {"a link to a state file", [&](const fs::path& p) { fs::create_symlink(valid, p); },
       "not a regular file",
       [&](const fs::path& p) { return fs::is_symlink(p) && fs::read_symlink(p) == valid; }},
      {"a sparse file of 1 TiB",
       [](const fs::path& p) {
         spit(p, "{");
         fs::resize_file(p, std::uintmax_t{1} << 40);
       },
       "larger than 64 MiB",
       [](const fs::path& p) { return fs::file_size(p) == std::uintmax_t{1} << 40; }},
      {"a sparse file just above 64 MiB",
       [](const fs::path& p) {
         spit(p, "{");
         fs::resize_file(p, kMaxStateFileBytes + 1);
       },
       "larger than 64 MiB",
       [](const fs::path& p) { return fs::file_size(p) == kMaxStateFileBytes + 1; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove(aside_path_of(path), ec);
    c.make(path);
    log::ScopedCapture cap(log::Level::Warn);
    const auto r = restore_guarded();
    ASSERT_TRUE(r.has_value()) << "restore did not come back";
    EXPECT_EQ(r->outcome, StateFileOutcome::MovedAside);
    EXPECT_TRUE(r->first_run());
    EXPECT_EQ(read_error(cap), "io error: read " + path.string() + ": " + c.error);
    EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
    EXPECT_TRUE(c.is_it(aside_path_of(path)));
  }
  EXPECT_EQ(slurp(valid), state_text(1, 7)) << "the target of a link is never touched";
}

TEST_F(StrangeStateFile, AFileOfExactlyTheLargestSizeIsStillRead) {
  spit(path, "{");
  fs::resize_file(path, kMaxStateFileBytes);
  auto read = read_whole_file(path);
  ASSERT_TRUE(read) << read.error().message();
  ASSERT_TRUE(read.value());
  EXPECT_EQ(read.value()->size(), kMaxStateFileBytes);
}

}  // namespace
}  // namespace brindlecast_core::engine::testing
