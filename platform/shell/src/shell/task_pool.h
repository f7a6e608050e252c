#pragma once
// Thread pools of the shell: a growable pool for work that may block for seconds and a small
// fixed pool that serves as the asynchronous executor. Both run plain callables.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/diagnostics.h"

namespace brindlecast_platform::shell {

class TaskPool {
 public:
  struct Options {
    std::size_t min_threads = 0;                  // threads kept alive even when idle
    std::size_t max_threads = 64;                 // upper bound; queued tasks wait when reached
    std::chrono::milliseconds keep_alive{10000};  // idle time after which an extra thread ends
    brindlecast_base::Diagnostics diagnostics;    // told of tasks that throw; may be empty
  };

  explicit TaskPool(Options options);
  // Runs every task already queued, then joins the threads. Safe to run on one of the pool's own
  // threads (that thread is left to finish by itself).
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Queues a task; a new thread is started when no thread is idle and the maximum is not reached.
  // An exception escaping the task is caught and reported to the pool's diagnostics.
  void spawn(std::function<void()> task);

  // Queues a task and returns a future of its result (exceptions travel through the future).
  template <class F>
  auto submit(F&& f) -> std::future<std::invoke_result_t<std::decay_t<F>>> {
    using R = std::invoke_result_t<std::decay_t<F>>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(f));
    auto future = task->get_future();
    spawn([task] { (*task)(); });
    return future;
  }

  std::size_t thread_count() const;

 private:
  struct Shared;  // outlives the pool while a worker still runs
  std::shared_ptr<Shared> shared_;
};

}  // namespace brindlecast_platform::shell
