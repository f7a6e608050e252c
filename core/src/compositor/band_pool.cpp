/*
 * Splits one job into numbered calls shared between worker threads and the calling thread. run()
 * queues every index but 0, takes index 0 itself, then works through its own leftover tasks and
 * sleeps until its batch has no pending calls. All batches share one queue, one mutex and two
 * condition variables, so several threads can call run() at once.
 */
#include "compositor/band_pool.h"

#include <algorithm>
#include <system_error>

namespace brindlecast_core::compositor {

BandPool::BandPool(std::size_t workers) {
  threads_.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) {
    try {
      threads_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      break;  // fewer workers; the callers draw the rest themselves
    }
  }
}

BandPool::~BandPool() {
  {
    // Set under the lock so that a worker between testing its condition and falling asleep cannot
    // miss the wake-up.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  work_cv_.notify_all();
  for (auto& t : threads_) t.join();
}

BandPool& BandPool::shared() {
  static BandPool pool(3);
  return pool;
}

void BandPool::execute(Task task, std::unique_lock<std::mutex>& lock) {
  lock.unlock();
  std::exception_ptr error;
  try {
    (*task.batch->job)(task.index);
  } catch (...) {
    error = std::current_exception();
  }
  lock.lock();
  // The batch lives while it has pending calls; it is touched only under the lock, so once the
  // count reaches 0 and the lock is released nobody here uses it again.
  if (error && !task.batch->error) task.batch->error = error;
  if (--task.batch->pending == 0) done_cv_.notify_all();
}

void BandPool::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    work_cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping
    Task task = queue_.front();
    queue_.pop_front();
    execute(task, lock);
  }
}

void BandPool::run(std::size_t count, const Job& job) {
  if (count == 0) return;
  if (count == 1 || threads_.empty()) {
    for (std::size_t i = 0; i < count; ++i) job(i);
    return;
  }
  // Queued tasks point into this stack frame, so run() must not leave before pending is 0;
  // execute() therefore stores exceptions instead of letting them escape.
  Batch batch{&job, count, nullptr};
  std::unique_lock lock(mu_);
  for (std::size_t i = 1; i < count; ++i) queue_.push_back({&batch, i});
  if (count - 1 >= threads_.size()) {
    work_cv_.notify_all();
  } else {
    for (std::size_t i = 1; i < count; ++i) work_cv_.notify_one();
  }
  execute({&batch, 0}, lock);
  while (batch.pending > 0) {
    auto mine = std::find_if(queue_.begin(), queue_.end(),
                             [&](const Task& t) { return t.batch == &batch; });
    if (mine != queue_.end()) {
      Task task = *mine;
      queue_.erase(mine);
      execute(task, lock);
      continue;
    }
    // The lock is held from the pending test to this wait, so the last decrement cannot slip in
    // between.
    done_cv_.wait(lock);
  }
  lock.unlock();
  if (batch.error) std::rethrow_exception(batch.error);
}

}  // namespace brindlecast_core::compositor
