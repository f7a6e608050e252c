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

namespace brindlecast_platform::capture::pulse {
namespace {

using namespace std::chrono_literals;

// A PulseAudio daemon of this test alone: its own runtime folder and socket, a null sink (whose
// monitor is a source too) and a pipe source.
class PrivatePulse {
 public:
  PrivatePulse() {
    const std::string d = dir_.path().string();
    const std::string args[] = {
        "pulseaudio", "--daemonize=yes", "-n", "--exit-idle-time=-1", "--use-pid-file=yes", "--log-target=file:" + d + "/log",
        "--load=module-native-protocol-unix socket=" + d + "/native auth-anonymous=1",
        "--load=module-null-sink sink_name=speakers sink_properties=device.description=Speakers",
        "--load=module-pipe-source source_name=pipe_mic file=" + d + "/mic.fifo source_properties=device.description=Pipe",
    };
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const std::string env_text[] = {"PATH=/usr/bin:/bin", "HOME=" + d, "XDG_RUNTIME_DIR=" + d, "XDG_CONFIG_HOME=" + d + "/config"};
    std::vector<char*> env;
    for (const auto& e : env_text) env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);
    pid_t launcher = -1;
    if (posix_spawnp(&launcher, "pulseaudio", nullptr, nullptr, argv.data(), env.data()) != 0) return;
    int status = 0;
    waitpid(launcher, &status, 0);  // the launcher returns once the daemon is ready
    std::ifstream pid_file(dir_.path() / "pulse" / "pid");
    pid_file >> daemon_;
    server = "unix:" + d + "/native";
  }
  ~PrivatePulse() {
    if (daemon_ <= 0) return;
    kill(daemon_, SIGTERM);
    // The daemon is not our child (it detached): wait until it is gone.
    for (int i = 0; i < 500 && kill(daemon_, 0) == 0; ++i) std::this_thread::sleep_for(10ms);
  }
  bool running() const { return daemon_ > 0; }

  std::string server;

 private:
  brindlecast_base::testing::TempDir dir_;
  pid_t daemon_ = 0;
};

TEST(PulseLister, ListsTheSourcesWithoutTheSinkMonitors) {
  PrivatePulse pulse;
  if (!pulse.running()) GTEST_SKIP() << "pulseaudio cannot be started here";
  const auto mics = PulseLister(pulse.server).microphones();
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
  path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  ASSERT_EQ(bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd.get(), 4), 0);  // accepted by the kernel, never answered
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(PulseLister("unix:" + path, 200ms).microphones().empty());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

}  // namespace
}  // namespace brindlecast_platform::capture::pulse
