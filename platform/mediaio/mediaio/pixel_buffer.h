#pragma once
// Pixel buffers in shared memory. A pool's buffers live in one sealed memfd that can be passed to
// other processes; a buffer is not handed out again while any process still holds it.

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

// A fixed set of at least 4 BGRA buffers (rows aligned to 64 bytes) that are recycled.
class PixelBufferPool {
 public:
  static constexpr std::uint32_t kMinimumCount = 4;
  // Null when the size is out of range or the memory cannot be had.
  static std::shared_ptr<PixelBufferPool> create(std::int32_t width, std::int32_t height,
                                                 std::uint32_t min_count = kMinimumCount);
  // A free buffer, or null when every buffer is still in use somewhere (or the exhaust fault is
  // on).
  std::shared_ptr<PixelBuffer> take();
  std::uint32_t capacity() const;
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
