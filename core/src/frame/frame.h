#pragma once
// Frame: one picture of tightly packed 8-bit BGRA pixels, and SharedFrame, the reference-counted
// immutable handle through which the latest-frame cell and its readers share a frame.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace brindlecast_core::frame {

struct Frame {
  // BGRA, 4 bytes per pixel, rows top to bottom, no padding: width * height * 4 bytes.
  std::vector<std::uint8_t> data;
  // Nanoseconds as the writer handed them in (its own clock).
  std::uint64_t ts_ns = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  friend bool operator==(const Frame&, const Frame&) = default;
};

class FrameSlot;

// A shared, read-only handle to a Frame. Copies share one frame; the frame is freed when the last
// handle goes. Unlike std::shared_ptr, the owner count is an atomic this code controls, so the
// cell can tell with acquire ordering that it holds the last reference and recycle the buffer.
class SharedFrame {
 public:
  SharedFrame() noexcept = default;
  // Wraps a frame in a new handle (one allocation).
  static SharedFrame make(Frame frame);

  SharedFrame(const SharedFrame& other) noexcept : node_(other.node_) { retain(); }
  SharedFrame(SharedFrame&& other) noexcept : node_(std::exchange(other.node_, nullptr)) {}
  SharedFrame& operator=(const SharedFrame& other) noexcept {
    SharedFrame copy(other);
    swap(copy);
    return *this;
  }
  SharedFrame& operator=(SharedFrame&& other) noexcept {
    SharedFrame moved(std::move(other));
    swap(moved);
    return *this;
  }
  ~SharedFrame() { release(); }

  void swap(SharedFrame& other) noexcept { std::swap(node_, other.node_); }
  void reset() noexcept {
    release();
    node_ = nullptr;
  }

  const Frame* get() const noexcept { return node_ ? &node_->frame : nullptr; }
  const Frame& operator*() const noexcept { return node_->frame; }
  const Frame* operator->() const noexcept { return &node_->frame; }
  explicit operator bool() const noexcept { return node_ != nullptr; }
  // Number of handles sharing the frame (0 for an empty handle), read with acquire ordering.
  long use_count() const noexcept {
    return node_ ? node_->refs.load(std::memory_order_acquire) : 0;
  }

  friend bool operator==(const SharedFrame& a, const SharedFrame& b) noexcept {
    return a.node_ == b.node_;
  }

 private:
  friend class FrameSlot;
  struct Node {
    Frame frame;
    std::atomic<long> refs{1};
  };

  explicit SharedFrame(Node* node) noexcept : node_(node) {}
  void retain() noexcept {
    if (node_) node_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  void release() noexcept {
    // acq_rel: the thread that drops the last reference sees every other holder's reads done.
    if (node_ && node_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete node_;
  }
  // Gives up this handle's reference. Returns the node when this was the last reference (the
  // caller now owns it exclusively), nullptr otherwise.
  Node* release_and_take() noexcept {
    Node* node = std::exchange(node_, nullptr);
    if (node && node->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) return node;
    return nullptr;
  }

  Node* node_ = nullptr;
};

}  // namespace brindlecast_core::frame
