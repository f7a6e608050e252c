/*
 * Runs queued callables on threads that are added on demand and leave after idling. spawn() queues
 * a task and decides whether to add a thread; worker() drains the queue, waits, and ends on
 * timeout or stop. Queue, thread list and counters sit in a Shared block guarded by one mutex.
 * Each worker owns a reference to that block, so it can finish after the TaskPool is gone.
 */
#include "shell/task_pool.h"

#include <algorithm>
#include <exception>

namespace brindlecast_platform::shell {

struct TaskPool::Shared {
  Options options;
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> queue;
  std::vector<std::thread> threads;
  std::vector<std::thread::id> finished;  // threads that ended on their own, to be joined
  std::size_t live = 0;
  std::size_t idle = 0;
  bool stopping = false;

  static void worker(std::shared_ptr<Shared> self);
  void report(const std::string& text) const {
    if (options.diagnostics) options.diagnostics(brindlecast_base::DiagLevel::error, text);
  }
  void start_locked(const std::shared_ptr<Shared>& self) {
    threads.emplace_back([self] { worker(self); });
    ++live;
  }
  // Called with the mutex held. A worker records its id under the same mutex and does not take it
  // again, so joining here cannot deadlock.
  void reap_locked() {
    for (auto id : finished) {
      auto it = std::find_if(threads.begin(), threads.end(),
                             [id](const std::thread& t) { return t.get_id() == id; });
      if (it != threads.end()) {
        it->join();  // the thread has left its loop; join returns at once
        threads.erase(it);
      }
    }
    finished.clear();
  }
};

void TaskPool::Shared::worker(std::shared_ptr<Shared> self) {
  std::unique_lock lock(self->mutex);
  for (;;) {
    if (!self->queue.empty()) {
      auto task = std::move(self->queue.front());
      self->queue.pop_front();
      lock.unlock();
      try {
        task();
      } catch (const std::exception& e) {
        self->report(std::string("shell task failed: ") + e.what());
      } catch (...) {
        self->report("shell task failed");
      }
      task = nullptr;  // may release the last owner of the pool itself
      // The task was run and destroyed without the mutex, because either may call spawn() or
      // destroy the pool, and both lock it.
      lock.lock();
      continue;
    }
    // Reached just when the queue is empty, so a stopping pool still runs what was queued.
    if (self->stopping) break;
    ++self->idle;
    bool woke = self->wake.wait_for(lock, self->options.keep_alive,
                                    [&] { return self->stopping || !self->queue.empty(); });
    --self->idle;
    // With a minimum of 2 and 3 live threads, the first to time out leaves and the others wait
    // again.
    if (!woke && self->live > self->options.min_threads) {
      self->finished.push_back(std::this_thread::get_id());
      break;
    }
  }
  --self->live;
}

TaskPool::TaskPool(Options options) : shared_(std::make_shared<Shared>()) {
  if (options.max_threads == 0) options.max_threads = 1;
  if (options.min_threads > options.max_threads) options.min_threads = options.max_threads;
  shared_->options = options;
  std::lock_guard lock(shared_->mutex);
  for (std::size_t i = 0; i < options.min_threads; ++i) shared_->start_locked(shared_);
}

TaskPool::~TaskPool() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
    shared_->wake.notify_all();
    // Taking the list out lets the joins below run without the mutex, which the workers need to
    // finish.
    threads.swap(shared_->threads);
  }
  for (auto& t : threads) {
    if (t.get_id() == std::this_thread::get_id())
      t.detach();  // the pool dies from inside one of its tasks: that thread ends on its own
    else
      t.join();
  }
}

void TaskPool::spawn(std::function<void()> task) {
  std::lock_guard lock(shared_->mutex);
  shared_->reap_locked();
  shared_->queue.push_back(std::move(task));
  // A notified worker counts as idle until it regains the mutex, so idle is compared with the
  // queue length. With one idle thread and two queued tasks, 1 < 2 starts another.
  if (shared_->idle < shared_->queue.size() && shared_->live < shared_->options.max_threads) {
    try {
      shared_->start_locked(shared_);
    } catch (...) {
      // With other workers alive the task stays queued for them.
      if (shared_->live == 0) {
        shared_->queue.pop_back();
        throw;  // nothing could ever run the task
      }
    }
  }
  shared_->wake.notify_one();
}

std::size_t TaskPool::thread_count() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->live;
}

}  // namespace brindlecast_platform::shell
