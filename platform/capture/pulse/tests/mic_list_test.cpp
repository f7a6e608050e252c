/*
 * Tests microphone discovery against a real private daemon, a socket path that does not exist and
 * a socket that accepts but stays silent. The last two must give an empty list, not an error, and
 * the silent one must do so within the lister's timeout.
 */
#include "pulse/mic_list.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/fd.h"
#include "base/testing/temp_dir.h"
#include "private_pulse.h"

namespace brindlecast_platform::capture::pulse {
namespace {

using namespace std::chrono_literals;
using testing::PrivatePulse;

TEST(PulseLister, ListsTheSourcesWithoutTheSinkMonitors) {
  PrivatePulse pulse;
  if (!pulse.running()) GTEST_SKIP() << "pulseaudio cannot be started here";
  const auto mics = PulseLister(pulse.server).microphones();
  // The daemon's null sink has a monitor source as well, so a single entry shows that monitors are
  // left out.
  ASSERT_EQ(mics.size(), 1u);
  EXPECT_EQ(mics[0].id, "pipe_mic");
  EXPECT_EQ(mics[0].name, "Pipe");
}

TEST(PulseLister, NoServerListsNothing) {
  brindlecast_base::testing::TempDir dir;
  EXPECT_TRUE(PulseLister("unix:" + (dir.path() / "none").string()).microphones().empty());
}

TEST(PulseLister, AServerThatNeverAnswersListsNothingAfterTheTimeout) {
  brindlecast_base::testing::TempDir dir;
  const std::string path = (dir.path() / "silent").string();
  brindlecast_base::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address was zeroed and one byte is held back, so the path stays terminated.
  path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  ASSERT_EQ(bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd.get(), 4), 0);  // accepted by the kernel, never answered
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(PulseLister("unix:" + path, 200ms).microphones().empty());
  // The limit is far above the 200 ms timeout, so a slow machine does not fail the test.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

}  // namespace
}  // namespace brindlecast_platform::capture::pulse
