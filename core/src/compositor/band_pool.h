#pragma once
// Band runners: how the compositor draws the row bands of one layer. BandPool keeps a small fixed
// set of worker threads for the whole process, so a frame costs no thread creation; the calling
// thread draws one band itself and helps with its own queued bands.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace brindlecast_core::compositor {

class BandRunner {
 public:
  using Job = std::function<void(std::size_t band)>;
  virtual ~BandRunner() = default;
  // Calls job(i) for every i in [0, count), possibly in parallel, and returns when all calls
  // have returned. An exception from a call is rethrown here after all calls have ended.
  virtual void run(std::size_t count, const Job& job) = 0;
};

// Runs every band on the calling thread, one after the other.
class SerialBands final : public BandRunner {
 public:
  void run(std::size_t count, const Job& job) override {
    for (std::size_t i = 0; i < count; ++i) job(i);
  }
};

class BandPool final : public BandRunner {
 public:
  // Starts up to `workers` threads (unnamed). Threads that cannot be created are done without:
  // with none at all, every band runs on the calling thread.
  explicit BandPool(std::size_t workers);
  // Stops and joins the workers; no run() may be in progress.
  ~BandPool() override;
  BandPool(const BandPool&) = delete;
  BandPool& operator=(const BandPool&) = delete;

  // The process-wide pool the compositor uses by default: 3 workers, so that with the calling
  // thread 4 bands are drawn at once. Created at first use; any number of threads may share it.
  static BandPool& shared();

  std::size_t workers() const { return threads_.size(); }
  void run(std::size_t count, const Job& job) override;

 private:
  struct Batch {
    const Job* job;
    std::size_t pending;  // queued or running calls not yet finished (guarded by mu_)
    std::exception_ptr error;
  };
  struct Task {
    Batch* batch;
    std::size_t index;
  };

  void work();
  // Runs one task outside the lock and accounts for it under `lock` (held on entry and exit).
  void execute(Task task, std::unique_lock<std::mutex>& lock);

  std::mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable done_cv_;
  std::deque<Task> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace brindlecast_core::compositor
