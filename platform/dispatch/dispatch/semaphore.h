#pragma once
// A counting semaphore whose waits can end at a host-clock deadline.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace brindlecast_platform::dispatch {

class Semaphore {
 public:
  explicit Semaphore(long value = 0) : value_(value) {}
  void signal();
  void wait();
  // True when a signal was taken before the host clock reached `deadline_ns`.
  bool wait_until(std::uint64_t deadline_ns);
  bool wait_for(std::chrono::nanoseconds timeout);

 private:
  std::mutex m_;
  std::condition_variable cv_;
  long value_;
};

}  // namespace brindlecast_platform::dispatch
