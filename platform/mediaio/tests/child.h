#pragma once
// Runs a helper process for the multi-process tests, with its standard output on a pipe.

#include <string>
#include <vector>

namespace brindlecast_platform::mediaio::testing {

class Child {
 public:
  explicit Child(const std::vector<std::string>& argv);
  ~Child();  // kills and reaps the child if it still runs
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }
  int pid() const { return pid_; }
  // The next line of output without its line feed; empty after `timeout_ms` or at the end.
  // The bounds only guard against a hang: a sanitizer tree on a busy machine is slow.
  std::string read_line(int timeout_ms = 60000);
  void kill(int signal);
  // The exit code (128 + signal when killed), or -1 when the child did not end in time.
  int wait(int timeout_ms = 60000);

 private:
  int pid_ = -1;
  int out_ = -1;
  std::string buffered_;
  bool reaped_ = false;
};

}  // namespace brindlecast_platform::mediaio::testing
