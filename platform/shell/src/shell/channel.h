#pragma once
// Streaming channels from the backend to one page. A channel is created by the page, handed to a
// command as an argument and bound to the calling web view. Messages are queued and carried to
// the page by the shell; a send never blocks on the window system, a full queue drops its oldest
// message, and the channel dies when its page reloads or its window closes.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brindlecast_platform::shell {

// JSON form of a channel inside command arguments: {"__channel__": <unsigned id>}.
inline constexpr std::string_view kChannelKey = "__channel__";

struct ChannelMessage {
  bool json = false;  // true: `data` is JSON text; false: raw bytes
  std::vector<std::uint8_t> data;
};

// The queue shared by the sending handles and the shell's delivery side.
class ChannelQueue {
 public:
  // `wake` is called (outside the queue's lock, from the sending thread) when the queue goes
  // from empty to non-empty; it must not block.
  ChannelQueue(std::size_t capacity, std::function<void()> wake);

  bool push(ChannelMessage message);  // false when the channel is dead
  std::deque<ChannelMessage> take_all();
  bool empty() const;
  void kill();  // drops queued messages; every later push fails
  bool dead() const;
  std::uint64_t dropped() const;  // messages dropped because the queue was full

 private:
  mutable std::mutex mutex_;
  std::deque<ChannelMessage> queue_;
  std::size_t capacity_;
  std::function<void()> wake_;
  std::uint64_t dropped_ = 0;
  bool dead_ = false;
};

// Send-only handle of a channel; copyable, usable from any thread. A default-constructed
// Channel is dead.
class Channel {
 public:
  Channel() = default;
  explicit Channel(std::shared_ptr<ChannelQueue> queue) : queue_(std::move(queue)) {}

  bool send(std::vector<std::uint8_t> bytes) const;
  bool send(std::span<const std::uint8_t> bytes) const;
  bool send_json(std::string_view json_text) const;
  bool alive() const;

 private:
  std::shared_ptr<ChannelQueue> queue_;
};

}  // namespace brindlecast_platform::shell
