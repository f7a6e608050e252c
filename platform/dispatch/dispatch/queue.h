#pragma once
// Work queues: serial queues with their own named thread, the main queue (drained by the thread
// that owns the main loop) and one process-wide global queue with several threads.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "dispatch/clock.h"

namespace brindlecast_platform::dispatch {

using Work = std::function<void()>;

class Queue {
 public:
  // A serial queue: one thread named after `label` (cut to the 15 bytes Linux allows, never
  // inside a UTF-8 character). Work runs one item at a time in submission order.
  static std::shared_ptr<Queue> serial(std::string label);

  ~Queue();
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  const std::string& label() const;

  // Runs `work` later on this queue.
  void async(Work work);
  // Runs `work` on this queue once the host clock reaches `deadline_ns`. Delayed work that is not
  // due yet when a serial queue is destroyed is dropped.
  void after(std::uint64_t deadline_ns, Work work);
  void after(std::chrono::nanoseconds delay, Work work) {
    after(deadline_after(delay), std::move(work));
  }
  // Runs `work` on this queue and waits for it. Throws std::logic_error when called from a thread
  // that is running this queue's work (that would wait for itself for ever).
  void sync(Work work);
  // True on a thread that is running this queue's work right now.
  bool is_current() const;

  struct State;

 private:
  explicit Queue(std::shared_ptr<State> state);
  friend std::shared_ptr<Queue> main_queue();
  friend std::shared_ptr<Queue> global_queue();
  std::shared_ptr<State> state_;
};

// The main queue. It has no thread of its own: work runs only while the owner of the main loop
// calls run_main_queue() or drain_main_queue().
std::shared_ptr<Queue> main_queue();

// Runs main-queue work on the calling thread until stop_main_queue() is processed. A stop request
// made before the loop runs ends the next run once the work queued before it has run.
void run_main_queue();
void stop_main_queue();

// For a foreign main loop (the GTK loop): runs every main-queue item that is due now and answers
// the host-clock time of the next delayed item, or 0 when none is waiting.
std::uint64_t drain_main_queue();
// Called (from any thread) whenever work is added to the main queue, so a foreign loop can wake up
// and drain it. Pass an empty function to remove it.
void set_main_queue_wakeup(std::function<void()> wakeup);

// The process-wide concurrent queue (several threads "dispatch.global"); items may run in parallel.
std::shared_ptr<Queue> global_queue();

}  // namespace brindlecast_platform::dispatch
