#include "frame/frame_slot.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <utility>

namespace brindlecast_core::frame {

FrameSlot::FrameSlot() : FrameSlot(brindlecast_base::shared_system_clock()) {}

FrameSlot::FrameSlot(std::shared_ptr<const brindlecast_base::Clock> clock)
    : clock_(clock ? std::move(clock) : brindlecast_base::shared_system_clock()),
      created_(now()),
      window_start_(created_) {}

FrameSlot::~FrameSlot() = default;

std::uint64_t FrameSlot::ms_since_created_plus_1(TimePoint t) const {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - created_).count();
  return ms <= 0 ? 1 : static_cast<std::uint64_t>(ms) + 1;
}

void FrameSlot::publish(std::uint32_t width, std::uint32_t height, std::size_t bytes_per_row,
                        std::span<const std::uint8_t> pixels, std::uint64_t ts_ns) {
  if (width == 0 || height == 0) return;
  // All sizes in 64 bits with overflow checks before any byte is touched.
  const std::uint64_t row = std::uint64_t{width} * 4;  // at most 2^34: cannot overflow
  const std::uint64_t stride = bytes_per_row;
  if (stride < row) return;
  std::uint64_t need = 0;
  if (__builtin_mul_overflow(stride, std::uint64_t{height} - 1, &need)) return;
  if (__builtin_add_overflow(need, row, &need)) return;
  if (pixels.size() < need) return;
  auto copy = [&](std::span<std::uint8_t> dst) {
    if (stride == row) {
      std::memcpy(dst.data(), pixels.data(), dst.size());
      return;
    }
    for (std::uint32_t i = 0; i < height; ++i) {
      std::memcpy(dst.data() + i * row, pixels.data() + i * stride, static_cast<std::size_t>(row));
    }
  };
  publish_filled(width, height, ts_ns, copy);
}

void FrameSlot::publish_filled(std::uint32_t width, std::uint32_t height, std::uint64_t ts_ns,
                               Fill fill) {
  if (width == 0 || height == 0) return;
  // width * 4 * height < 2^66 only in theory: refuse what size_t cannot hold.
  std::uint64_t packed64 = 0;
  if (__builtin_mul_overflow(std::uint64_t{width} * 4, std::uint64_t{height}, &packed64)) return;
  if (packed64 > std::numeric_limits<std::size_t>::max()) return;
  const std::size_t packed = static_cast<std::size_t>(packed64);

  std::unique_lock lock(mu_);
  // When no reader holds the current frame, nobody can see it change: readers only get frames
  // through latest(), which waits for this lock. Its buffer is then overwritten in place, which
  // keeps one buffer hot instead of alternating two. The acquire load orders every earlier
  // reader's use of the bytes before the writes below.
  const bool in_place = latest_ && latest_.node_->refs.load(std::memory_order_acquire) == 1;
  std::unique_ptr<SharedFrame::Node> fresh;  // the node of a new frame until it is published
  SharedFrame::Node* node = nullptr;
  try {
    if (in_place) {
      node = latest_.node_;
    } else {
      // The frame before the current one, once its readers have let go, takes the new frame:
      // a reader that holds each frame until the next arrives then costs no allocation and no
      // fresh pages, the two buffers alternate.
      if (retired_ && retired_.node_->refs.load(std::memory_order_acquire) == 1) {
        fresh.reset(std::exchange(retired_.node_, nullptr));
      } else {
        fresh = std::make_unique<SharedFrame::Node>();
      }
      fresh->refs.store(1, std::memory_order_relaxed);
      node = fresh.get();
    }
    std::vector<std::uint8_t>& buf = node->frame.data;
    if (buf.capacity() < packed) {
      std::vector<std::uint8_t> larger;
      larger.reserve(packed);
      buf.swap(larger);
    }
  } catch (const std::bad_alloc&) {
    return;  // no memory for the copy: the frame is dropped and the cell stays as it was
  }
  // Filling allocates nothing: the buffer has the capacity, and a buffer that already has the
  // frame's size (every recycled one once warm) is not cleared first; only a buffer that grows
  // is zeroed, once, by the vector.
  std::vector<std::uint8_t>& buf = node->frame.data;
  buf.resize(packed);
  fill(std::span<std::uint8_t>(buf.data(), packed));
  node->frame.ts_ns = ts_ns;
  node->frame.width = width;
  node->frame.height = height;

  // An older retired frame is let go outside the lock (freeing it there when nobody holds it).
  SharedFrame dropped;
  if (!in_place) {
    // The previous frame stays with the cell as the retired one; readers that hold it keep it
    // unchanged, and the publish after they let go reuses its node and buffer.
    dropped = std::exchange(retired_, std::exchange(latest_, SharedFrame(fresh.release())));
  }

  const TimePoint t = now();
  ++window_frames_;
  const double elapsed = std::chrono::duration<double>(t - window_start_).count();
  if (elapsed >= 1.0) {
    const double rate = static_cast<double>(window_frames_) / elapsed * 100.0;
    const std::uint64_t x100 = rate >= 18446744073709551615.0
                                   ? std::numeric_limits<std::uint64_t>::max()
                                   : static_cast<std::uint64_t>(rate);
    fps_x100_.store(x100, std::memory_order_relaxed);
    window_start_ = t;
    window_frames_ = 0;
  }
  lock.unlock();

  frames_.fetch_add(1, std::memory_order_relaxed);
  last_ms_.store(ms_since_created_plus_1(t), std::memory_order_relaxed);
  seq_.fetch_add(1, std::memory_order_release);
}

void FrameSlot::clear() {
  SharedFrame dropped;
  {
    std::lock_guard lock(mu_);
    dropped = std::move(latest_);
    fps_x100_.store(0, std::memory_order_relaxed);
  }
  seq_.fetch_add(1, std::memory_order_release);
  // `dropped` goes here, outside the lock; its buffer is not kept for reuse.
}

SharedFrame FrameSlot::latest() const {
  std::lock_guard lock(mu_);
  return latest_;
}

std::optional<std::uint64_t> FrameSlot::age_ms() const {
  const std::uint64_t last = last_ms_.load(std::memory_order_relaxed);
  if (last == 0) return std::nullopt;
  const std::uint64_t now_ms = ms_since_created_plus_1(now());
  return now_ms > last ? now_ms - last : 0;
}

}  // namespace brindlecast_core::frame
