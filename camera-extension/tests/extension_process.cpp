/*
 * Spawns a child with its standard output on a pipe and keeps a thread reading that pipe, so the
 * child does not stall on a full one. The reader stores complete lines under a mutex, and the
 * waiting and counting methods search them from the start. pid_ and reaped_ decide whether the
 * child may still be signalled or waited for, because a collected pid can be given to another
 * process.
 */
#include "extension_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

extern char** environ;

namespace brindlecast_extension::testing {

Process::Process(const std::vector<std::string>& argv, const std::string& service_dir) {
  int fds[2];
  // Close-on-exec keeps the pipe's ends out of the child; the copy made onto its standard output
  // does not carry the flag.
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    // The 24 characters include the "=". An inherited value is dropped so that the child finds
    // just the one added below.
    if (std::strncmp(*e, "BRINDLECAST_MEDIAIO_DIR=", 24) != 0) env.emplace_back(*e);
  }
  env.push_back("BRINDLECAST_MEDIAIO_DIR=" + service_dir);
  std::vector<char*> envp;
  // These pointers refer into env, which must stay unchanged until the spawn.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  // With this write end still open here, the reader would never see the end of the output.
  close(fds[1]);
  pid_ = pid;
  reader_ = std::thread([this, fd = fds[0]] { read_output(fd); });
}

Process::~Process() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  // Joined after the kill, since the reader runs until the pipe's write side is closed.
  if (reader_.joinable()) reader_.join();
}

void Process::read_output(int fd) {
  std::string buffered;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buffered.append(buf, static_cast<std::size_t>(n));
    std::size_t nl;
    while ((nl = buffered.find('\n')) != std::string::npos) {
      // Text after the last newline stays in `buffered` and is never reported as a line.
      std::lock_guard lk(m_);
      lines_.push_back(buffered.substr(0, nl));
      buffered.erase(0, nl + 1);
      cv_.notify_all();
    }
  }
  close(fd);
}

bool Process::wait_for_line(const std::string& text, std::chrono::milliseconds limit) {
  std::unique_lock lk(m_);
  return cv_.wait_for(lk, limit, [&] {
    for (const auto& l : lines_) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  });
}

std::size_t Process::count_lines(const std::string& text) {
  std::lock_guard lk(m_);
  std::size_t n = 0;
  for (const auto& l : lines_) n += l.find(text) != std::string::npos ? 1 : 0;
  return n;
}

std::vector<std::string> Process::lines() {
  std::lock_guard lk(m_);
  return lines_;
}

void Process::signal(int sig) {
  if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
}

// The exit status can be collected once; a later call gives -1. A child ended by SIGKILL (9) gives
// 137.
int Process::wait(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return -1;
  if (reaped_) return -1;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
      return -1;
    }
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // waitpid has no timeout
  }
}

int Process::descriptor_count() const {
  std::error_code ec;
  int n = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid_) + "/fd", ec), end;
       !ec && it != end; it.increment(ec)) {
    ++n;
  }
  return ec ? -1 : n;
}

}  // namespace brindlecast_extension::testing

namespace brindlecast_extension::testing {

std::string Process::descriptor_list() const {
  std::error_code ec;
  std::string out;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid_) + "/fd", ec), end;
       !ec && it != end; it.increment(ec)) {
    // A separate error code, so a descriptor closed meanwhile does not end the listing.
    std::error_code link_ec;
    out += it->path().filename().string() + " -> " +
           std::filesystem::read_symlink(it->path(), link_ec).string() + "\n";
  }
  return out;
}

}  // namespace brindlecast_extension::testing
