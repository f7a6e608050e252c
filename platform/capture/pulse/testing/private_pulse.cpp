/*
 * Runs a throwaway PulseAudio daemon inside a temporary folder and feeds its pipe source with
 * generated sound. The constructor starts a launcher, waits for it to exit and reads the daemon's
 * pid from the folder; a pid of 0 means the start failed. Clients then connect through the socket,
 * while a writer pushes raw samples into the fifo. The samples must match the format the pipe
 * source was given, as the pipe carries no description of them.
 */
#include "private_pulse.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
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
  // The process name stands in parentheses and may itself hold spaces or parentheses, so the
  // search is for the last one. In "12 (pulseaudio) S 1" the state letter is two places after it.
  const std::size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

}  // namespace

PrivatePulse::PrivatePulse(PipeFormat pipe) {
  const std::string d = dir_.path().string();
  fifo = d + "/mic.fifo";
  std::string pipe_args = "module-pipe-source source_name=pipe_mic file=" + fifo;
  if (!pipe.format.empty()) pipe_args += " format=" + pipe.format;
  if (pipe.rate != 0) pipe_args += " rate=" + std::to_string(pipe.rate);
  if (pipe.channels != 0) pipe_args += " channels=" + std::to_string(pipe.channels);
  pipe_args += " source_properties=device.description=Pipe";
  const std::string args[] = {
      "pulseaudio",
      "--daemonize=yes",
      "-n",
      "--exit-idle-time=-1",
      "--use-pid-file=yes",
      "--log-target=file:" + d + "/log",
      "--load=module-native-protocol-unix socket=" + d + "/native auth-anonymous=1",
      "--load=module-null-sink sink_name=speakers sink_properties=device.description=Speakers",
      "--load=" + pipe_args,
  };
  // The pointers lead into `args`, which must stay alive until the spawn call; the array has to
  // end with a null.
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // This is the daemon's whole environment, so no sound settings of the user's session reach it.
  // XDG_RUNTIME_DIR also decides where the pid file read below appears.
  const std::string env_text[] = {"PATH=/usr/bin:/bin", "HOME=" + d, "XDG_RUNTIME_DIR=" + d,
                                  "XDG_CONFIG_HOME=" + d + "/config"};
  std::vector<char*> env;
  for (const auto& e : env_text) env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(nullptr);
  pid_t launcher = -1;
  if (posix_spawnp(&launcher, "pulseaudio", nullptr, nullptr, argv.data(), env.data()) != 0) return;
  int status = 0;
  waitpid(launcher, &status, 0);  // the launcher returns once the daemon is ready
  // Without a readable pid file `daemon_` stays 0, and running() answers false.
  std::ifstream pid_file(dir_.path() / "pulse" / "pid");
  pid_file >> daemon_;
  server = "unix:" + d + "/native";
}

PrivatePulse::~PrivatePulse() {
  if (daemon_ <= 0) return;
  // The wait is at most 500 times 10 ms, 5 s; `dir_` is destroyed only after this body.
  kill(daemon_, SIGTERM);
  // The daemon is not our child (it detached): wait until it is gone.
  for (int i = 0; i < 500 && alive(daemon_); ++i) std::this_thread::sleep_for(10ms);
}

PipeWriter::PipeWriter(const std::string& fifo) {
  // The daemon holds the pipe open for reading, so a non-blocking open finds a reader at once.
  fd_ = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
}

PipeWriter::~PipeWriter() {
  if (fd_ >= 0) ::close(fd_);
}

bool PipeWriter::write(const void* data, std::size_t bytes) {
  const auto* p = static_cast<const unsigned char*>(data);
  while (bytes > 0) {
    // A pipe may take only part of the data, so the pointer and the count move on by what was
    // accepted.
    const ssize_t n = ::write(fd_, p, bytes);
    if (n < 0 && errno == EAGAIN) {
      pollfd pfd{fd_, POLLOUT, 0};
      ::poll(&pfd, 1, 1000);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    bytes -= static_cast<std::size_t>(n);
  }
  return true;
}

std::vector<float> sine(double seconds, double amplitude, double hz, unsigned rate,
                        unsigned channels) {
  // One second at 48000 Hz gives 48000 frames, which is 96000 floats for two channels.
  const auto frames = static_cast<std::size_t>(seconds * rate);
  std::vector<float> out;
  out.reserve(frames * channels);
  for (std::size_t i = 0; i < frames; ++i) {
    const auto v =
        static_cast<float>(amplitude * std::sin(2 * M_PI * hz * static_cast<double>(i) / rate));
    for (unsigned c = 0; c < channels; ++c) out.push_back(v);
  }
  return out;
}

}  // namespace brindlecast_platform::capture::pulse::testing
