#pragma once
// Pixel buffers in shared memory. A pool's buffers live in sealed memfd blocks that can be passed
// to other processes; a buffer is not handed out again while any process still holds it.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/fd.h"
#include "mediaio/types.h"

namespace brindlecast_platform::mediaio {

// Layout of one shared block: `count` buffers of `height` rows, `stride` bytes apart.
struct SurfaceGeometry {
  std::uint64_t pool_id = 0;  // random, identifies the block in every process
  std::uint32_t count = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::uint32_t bytes_per_row = 0;
  std::uint64_t stride = 0;
  std::uint32_t pixel_format = kPixelFormatBGRA;
};

constexpr std::int32_t kMaxDimension = 16384;
constexpr std::uint32_t kMaxPoolCount = 64;

// One mapped block. Made by its owner (writable) or imported from a descriptor another process
// sent (read-only, after its size and seals were checked).
class Surface {
 public:
  static std::shared_ptr<Surface> create(std::int32_t width, std::int32_t height,
                                         std::uint32_t count);
  // Takes ownership of `fd` in every case. Answers null when the descriptor does not hold a
  // sealed block of the stated geometry.
  static std::shared_ptr<Surface> import(int fd, const SurfaceGeometry& geometry);
  // Checks a geometry received from outside: sizes in range, no overflow. Answers the total size.
  static bool valid_geometry(const SurfaceGeometry& g, std::uint64_t* total_size);
  ~Surface();
  Surface(const Surface&) = delete;
  Surface& operator=(const Surface&) = delete;

  const SurfaceGeometry& geometry() const { return geometry_; }
  bool writable() const { return writable_; }
  std::uint8_t* buffer(std::uint32_t index) const { return base_ + index * geometry_.stride; }
  // A read-only descriptor for other processes (owned by the surface; dup it to keep it).
  int share_fd() const { return share_fd_.get(); }
  // Runs `hook` when the surface is destroyed (used to tell peers to forget the block).
  void on_destroy(std::function<void()> hook);

 private:
  Surface() = default;
  SurfaceGeometry geometry_;
  std::uint8_t* base_ = nullptr;
  std::size_t map_size_ = 0;
  brindlecast_base::UniqueFd share_fd_;
  bool writable_ = false;
  std::mutex m_;
  std::vector<std::function<void()>> hooks_;
};

class PixelBuffer {
 public:
  // A standalone BGRA buffer (for example a placeholder frame); null when it cannot be made.
  static std::shared_ptr<PixelBuffer> create(std::int32_t width, std::int32_t height);

  // `on_release` runs when the last reference in this process goes away.
  PixelBuffer(std::shared_ptr<Surface> surface, std::uint32_t index,
              std::function<void()> on_release);
  ~PixelBuffer();
  PixelBuffer(const PixelBuffer&) = delete;
  PixelBuffer& operator=(const PixelBuffer&) = delete;

  std::int32_t width() const { return surface_->geometry().width; }
  std::int32_t height() const { return surface_->geometry().height; }
  std::size_t bytes_per_row() const { return surface_->geometry().bytes_per_row; }
  std::uint32_t pixel_format() const { return surface_->geometry().pixel_format; }
  std::size_t data_size() const { return bytes_per_row() * static_cast<std::size_t>(height()); }
  const std::uint8_t* data() const { return surface_->buffer(index_); }
  // Null for a buffer received from another process: those are mapped read-only.
  std::uint8_t* mutable_data() const {
    return surface_->writable() ? surface_->buffer(index_) : nullptr;
  }

  const std::shared_ptr<Surface>& surface() const { return surface_; }
  std::uint32_t index() const { return index_; }

 private:
  std::shared_ptr<Surface> surface_;
  std::uint32_t index_;
  std::function<void()> on_release_;
};

// How a pool may grow. While every buffer is still held somewhere (queued, kept by a peer or
// lent to its clients) a take adds a block of `step` more buffers instead of failing, up to
// `max_count` buffers in all; a block added that way is given back (unmapped, and forgotten by
// every peer it was sent to) once it has stayed wholly unused for `release_after` takes in a row.
// The first block is kept for the pool's life.
struct PoolGrowth {
  std::uint32_t max_count = 0;  // 0 or at most the first block's size: the pool never grows
  std::uint32_t step = 4;
  std::uint32_t release_after = 90;
};

// A set of at least 4 BGRA buffers (rows aligned to 64 bytes) that are recycled, in one or more
// shared blocks.
class PixelBufferPool {
 public:
  static constexpr std::uint32_t kMinimumCount = 4;
  // Null when the size is out of range, a count is above kMaxPoolCount or the memory cannot be
  // had.
  static std::shared_ptr<PixelBufferPool> create(std::int32_t width, std::int32_t height,
                                                 std::uint32_t min_count = kMinimumCount,
                                                 PoolGrowth growth = {});
  // A free buffer, or null when every buffer is still in use somewhere and the pool may not grow
  // (or cannot get the memory). Lower blocks are used first, so a grown block empties as soon as
  // the demand falls.
  std::shared_ptr<PixelBuffer> take();
  std::uint32_t capacity() const;  // buffers in the pool now
  std::uint32_t max_capacity() const;
  std::uint32_t in_use() const;
  std::int32_t width() const;
  std::int32_t height() const;

  struct State;

 private:
  explicit PixelBufferPool(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// Timing of a sample: its duration and presentation time on the host clock (CLOCK_MONOTONIC ns).
// Decode time is never set.
struct SampleTiming {
  Duration duration;
  std::uint64_t pts_ns = 0;
};

struct SampleBuffer {
  std::shared_ptr<PixelBuffer> image;
  VideoFormat format;
  SampleTiming timing;
  std::uint64_t host_time_ns = 0;  // set by the sender of a source stream
};

// The format description of a buffer.
VideoFormat format_of(const PixelBuffer& buffer);
// A ready sample of `image`; answers bad_value without an image.
MediaResult<SampleBuffer> make_sample(std::shared_ptr<PixelBuffer> image, Duration duration,
                                      std::uint64_t pts_ns);

// Bytes per row the pools use for a width: width x 4 rounded up to 64.
std::uint32_t aligned_bytes_per_row(std::int32_t width);

}  // namespace brindlecast_platform::mediaio
