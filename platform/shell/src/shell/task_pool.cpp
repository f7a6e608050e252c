#include "shell/task_pool.h"

#include <algorithm>
#include <cstdio>
#include <exception>

namespace brindlecast_platform::shell {

TaskPool::TaskPool(Options options) : options_(options) {
  if (options_.max_threads == 0) options_.max_threads = 1;
  if (options_.min_threads > options_.max_threads) options_.min_threads = options_.max_threads;
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < options_.min_threads; ++i) start_thread_locked();
}

TaskPool::~TaskPool() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
    threads.swap(threads_list_);
  }
  for (auto& t : threads) t.join();
}

void TaskPool::start_thread_locked() {
  threads_list_.emplace_back([this] { worker(); });
  ++threads_;
}

void TaskPool::reap_locked() {
  if (finished_.empty()) return;
  for (auto id : finished_) {
    auto it = std::find_if(threads_list_.begin(), threads_list_.end(),
                           [id](const std::thread& t) { return t.get_id() == id; });
    if (it != threads_list_.end()) {
      it->join();  // the thread has left its loop; join returns at once
      threads_list_.erase(it);
    }
  }
  finished_.clear();
}

void TaskPool::spawn(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  reap_locked();
  queue_.push_back(std::move(task));
  if (idle_ < queue_.size() && threads_ < options_.max_threads) {
    try {
      start_thread_locked();
    } catch (...) {
      if (threads_ == 0) {
        queue_.pop_back();
        throw;  // nothing could ever run the task
      }
    }
  }
  wake_.notify_one();
}

std::size_t TaskPool::thread_count() const {
  std::lock_guard lock(mutex_);
  return threads_;
}

void TaskPool::worker() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!queue_.empty()) {
      auto task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      try {
        task();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "shell task failed: %s\n", e.what());
      } catch (...) {
        std::fprintf(stderr, "shell task failed\n");
      }
      task = nullptr;
      lock.lock();
      continue;
    }
    if (stopping_) break;
    ++idle_;
    bool woke = wake_.wait_for(lock, options_.keep_alive,
                               [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (!woke && threads_ > options_.min_threads) {
      --threads_;
      finished_.push_back(std::this_thread::get_id());
      return;
    }
  }
  --threads_;
}

}  // namespace brindlecast_platform::shell
