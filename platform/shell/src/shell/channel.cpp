/*
 * Carries messages from sending threads to one consumer through a bounded queue that a mutex
 * guards. Channel wraps bytes or JSON text and pushes it; push calls the wake callback when the
 * queue had been empty, and take_all then empties it in one go. After kill, pushes return false.
 */
#include "shell/channel.h"

namespace brindlecast_platform::shell {

// Capacity 0 becomes 1, because push would otherwise call pop_front on an empty deque.
ChannelQueue::ChannelQueue(std::size_t capacity, std::function<void()> wake)
    : capacity_(capacity == 0 ? 1 : capacity), wake_(std::move(wake)) {}

bool ChannelQueue::push(ChannelMessage message) {
  bool was_empty;
  {
    std::lock_guard lock(mutex_);
    if (dead_) return false;
    was_empty = queue_.empty();
    if (queue_.size() >= capacity_) {
      queue_.pop_front();
      ++dropped_;
    }
    queue_.push_back(std::move(message));
  }
  // A non-empty queue gets no second wake, so the consumer has to drain it completely.
  if (was_empty && wake_) wake_();
  return true;
}

std::deque<ChannelMessage> ChannelQueue::take_all() {
  std::lock_guard lock(mutex_);
  std::deque<ChannelMessage> out;
  out.swap(queue_);
  return out;
}

bool ChannelQueue::empty() const {
  std::lock_guard lock(mutex_);
  return queue_.empty();
}

void ChannelQueue::kill() {
  // Declared before the lock, so the dropped messages are freed after the mutex is released.
  std::deque<ChannelMessage> drop;
  std::lock_guard lock(mutex_);
  dead_ = true;
  drop.swap(queue_);
}

bool ChannelQueue::dead() const {
  std::lock_guard lock(mutex_);
  return dead_;
}

std::uint64_t ChannelQueue::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

bool Channel::send(std::vector<std::uint8_t> bytes) const {
  if (!queue_) return false;
  return queue_->push(ChannelMessage{false, std::move(bytes)});
}

bool Channel::send(std::span<const std::uint8_t> bytes) const {
  if (!queue_) return false;
  return queue_->push(ChannelMessage{false, std::vector<std::uint8_t>(bytes.begin(), bytes.end())});
}

bool Channel::send_json(std::string_view json_text) const {
  if (!queue_) return false;
  return queue_->push(
      ChannelMessage{true, std::vector<std::uint8_t>(json_text.begin(), json_text.end())});
}

bool Channel::alive() const { return queue_ && !queue_->dead(); }

}  // namespace brindlecast_platform::shell
