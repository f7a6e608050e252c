/*
 * Tests the note on disk that names a running model server, by which a later run can stop a server
 * whose owner has died. The note holds the server's pid, its start time and the owner's pid, and
 * the server is stopped only when all three fit. The tests use real processes and check each time
 * both whether the process lives and whether the note stays.
 */
#include "llm/server_record.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <thread>

#include "proc/proc.h"
#include "support/orphan.h"
#include "support/scoped.h"

namespace brindlecast_core::llm {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The orphan is not this process's child, so it cannot be waited for. Its start time is polled for
// about 5 s instead, and no start time means no such process.
bool gone(pid_t pid) {
  for (int i = 0; i < 500 && server_record::start_time(pid); ++i) std::this_thread::sleep_for(10ms);
  return !server_record::start_time(pid);
}

TEST(ServerRecord, AServerWhoseOwnerIsGoneIsStoppedAndItsNoteRemoved) {
  testing::TempDir tmp;
  const fs::path note = tmp.path() / "model-server.pid";
  const auto orphan = testing::start_orphan();
  ASSERT_GT(orphan.pid, 0);
  // The owner is given here because it must be a process that has already ended; left out, it is
  // the calling process.
  server_record::write(note, orphan.pid, orphan.parent);
  ASSERT_TRUE(fs::exists(note));
  EXPECT_TRUE(server_record::stop_orphan(note));
  EXPECT_TRUE(gone(orphan.pid));
  EXPECT_FALSE(fs::exists(note));
  EXPECT_FALSE(server_record::stop_orphan(note)) << "no note: nothing to stop";
}

TEST(ServerRecord, NotesThatMustNotStopAProcess) {
  testing::TempDir tmp;
  const fs::path note = tmp.path() / "model-server.pid";
  // Another instance's server: its owner (here this process) runs it still.
  auto child = proc::Child::spawn(proc::Command("sleep", {"60"}));
  ASSERT_TRUE(child) << child.error();
  server_record::write(note, child->pid());
  EXPECT_FALSE(server_record::stop_orphan(note));
  EXPECT_TRUE(server_record::start_time(child->pid()));
  EXPECT_TRUE(fs::exists(note)) << "the running instance's note stays";

  // The id now belongs to a later process: the start time differs.
  const auto orphan = testing::start_orphan();
  ASSERT_GT(orphan.pid, 0);
  const auto start = server_record::start_time(orphan.pid);
  ASSERT_TRUE(start);
  // The pid is right and the owner is gone, so the start time, off by one, is the only thing that
  // keeps this process from being stopped.
  std::ofstream(note) << orphan.pid << ' ' << *start + 1 << ' ' << orphan.parent << '\n';
  EXPECT_FALSE(server_record::stop_orphan(note));
  EXPECT_TRUE(server_record::start_time(orphan.pid));
  EXPECT_FALSE(fs::exists(note)) << "a stale note is removed";
  ::kill(orphan.pid, SIGKILL);

  // Process 1 and negative ids must be refused: kill() with a negative id signals a whole process
  // group.
  for (const char* text : {"", "garbage\n", "1 5 7\n", "-4 5 7\n"}) {
    std::ofstream(note) << text;
    EXPECT_FALSE(server_record::stop_orphan(note)) << text;
  }
}

}  // namespace
}  // namespace brindlecast_core::llm
