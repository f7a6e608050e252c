/*
 * Builds a device's stream format and placeholder image, then keeps the newest pushed frame for
 * the source to read. store() and current() share latest_ and latestAt_ under one lock, while the
 * placeholder is fixed at construction. Expiry needs no timer: the age is worked out at each read,
 * and an old frame stays held until the next store() replaces it.
 */
#include "extension/frame_hub.h"

#include <cstring>

namespace brindlecast_extension {

mediaio::StreamFormat makeFormat(const CameraConfig& config) {
  mediaio::StreamFormat f;
  f.video = mediaio::VideoFormat{mediaio::kPixelFormatBGRA, static_cast<std::int32_t>(config.width),
                                 static_cast<std::int32_t>(config.height)};
  f.frame_duration = mediaio::Duration{1, static_cast<std::int32_t>(config.fps)};
  return f;
}

std::shared_ptr<mediaio::PixelBuffer> makePlaceholder(const CameraConfig& config) {
  // Bounds come first, so the casts and the allocation only see sizes in range.
  if (!within_device_bounds(config)) return nullptr;
  auto buffer = mediaio::PixelBuffer::create(static_cast<std::int32_t>(config.width),
                                             static_cast<std::int32_t>(config.height));
  if (!buffer || buffer->mutable_data() == nullptr) return nullptr;
  const Rgb colour = placeholder_colour(config.placeholder);
  const std::uint8_t pixel[4] = {colour.blue, colour.green, colour.red, 255};
  const std::size_t width = static_cast<std::size_t>(buffer->width());
  std::uint8_t* row = buffer->mutable_data();
  // Steps by the buffer's own stride, which may be wider than width * 4 bytes.
  for (std::int32_t y = 0; y < buffer->height(); ++y, row += buffer->bytes_per_row()) {
    for (std::size_t x = 0; x < width; ++x) std::memcpy(row + x * 4, pixel, 4);
  }
  return buffer;
}

std::shared_ptr<FrameHub> FrameHub::make(const CameraConfig& config,
                                         const brindlecast_base::Clock& clock) {
  auto placeholder = makePlaceholder(config);
  if (!placeholder) return nullptr;
  return std::make_shared<FrameHub>(config, std::move(placeholder), clock);
}

FrameHub::FrameHub(CameraConfig config, std::shared_ptr<mediaio::PixelBuffer> placeholder,
                   const brindlecast_base::Clock& clock)
    : config_(std::move(config)), placeholder_(std::move(placeholder)), clock_(clock) {}

std::int64_t FrameHub::now_ns() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.now().time_since_epoch())
      .count();
}

bool FrameHub::store(std::shared_ptr<mediaio::PixelBuffer> buffer) {
  if (!buffer || buffer->width() != config_.width || buffer->height() != config_.height ||
      buffer->pixel_format() != mediaio::kPixelFormatBGRA) {
    return false;
  }
  std::shared_ptr<mediaio::PixelBuffer> replaced;  // let go of outside the lock
  const std::int64_t at = now_ns();
  std::lock_guard lk(lock_);
  replaced = std::move(latest_);
  latest_ = std::move(buffer);
  latestAt_ = at;
  return true;
}

FrameHub::Frame FrameHub::current() const {
  const std::int64_t now = now_ns();
  std::lock_guard lk(lock_);
  // The clock is read before the lock, so a store() in between can make the age negative, which
  // counts as live. Stored at 5 s, a frame is live at 5.9 s and gives way to the placeholder at
  // exactly 6 s.
  if (latest_ && now - latestAt_ < kFrameLifetime.count()) return Frame{latest_, true};
  return Frame{placeholder_, false};
}

}  // namespace brindlecast_extension
