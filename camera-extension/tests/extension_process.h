// Runs a program of these tests (the extension executable or the peer helper) as a child
// process with the media service folder in its environment, and collects its output lines.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace brindlecast_extension::testing {

class Process {
 public:
  // Starts `argv` with BRINDLECAST_MEDIAIO_DIR=`service_dir` added to this process's environment.
  Process(const std::vector<std::string>& argv, const std::string& service_dir);
  ~Process();  // kills and reaps the child if it still runs
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Waits until an output line containing `text` has come (since the start); false at the limit.
  bool wait_for_line(const std::string& text,
                     std::chrono::milliseconds limit = std::chrono::seconds(10));
  // How many output lines so far contain `text`.
  std::size_t count_lines(const std::string& text);
  std::vector<std::string> lines();

  void signal(int sig);
  // The exit code (128 + signal when killed), or -1 when it did not end within `limit`.
  int wait(std::chrono::milliseconds limit = std::chrono::seconds(10));

  // Open descriptors of the running child (entries of /proc/<pid>/fd); -1 when unreadable.
  int descriptor_count() const;
  // What each of them refers to ("socket:[…]", "/memfd:… (deleted)", …), for failure messages.
  std::string descriptor_list() const;

 private:
  void read_output(int fd);

  pid_t pid_ = -1;
  bool reaped_ = false;
  std::thread reader_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

}  // namespace brindlecast_extension::testing
