#include "private_pulse.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace brindlecast_platform::capture::pulse::testing {

using namespace std::chrono_literals;

namespace {

// Whether `pid` still runs (a zombie that nobody reaped counts as gone).
bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return false;
  const std::size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

}  // namespace

PrivatePulse::PrivatePulse() {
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

PrivatePulse::~PrivatePulse() {
  if (daemon_ <= 0) return;
  kill(daemon_, SIGTERM);
  // The daemon is not our child (it detached): wait until it is gone.
  for (int i = 0; i < 500 && alive(daemon_); ++i) std::this_thread::sleep_for(10ms);
}

}  // namespace brindlecast_platform::capture::pulse::testing
