// The frame hub between a device's sink and source streams: it keeps the newest frame the main
// application pushed, by reference, and answers the frame the source should send now (that
// frame while it is less than a second old, else the device's placeholder).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "base/clock.h"
#include "extension_config/camera_config.h"
#include "mediaio/pixel_buffer.h"
#include "mediaio/types.h"

namespace brindlecast_extension {

namespace mediaio = brindlecast_platform::mediaio;

// A frame older than this is not sent any more; the placeholder is.
inline constexpr std::chrono::nanoseconds kFrameLifetime{1'000'000'000};

// The one format each stream of a device offers: BGRA at the configured size, frame duration
// 1/fps seconds.
mediaio::StreamFormat makeFormat(const CameraConfig& config);

// A BGRA buffer of the configured size filled with the placeholder colour (alpha 255); null
// when the size is out of range or the memory cannot be had.
std::shared_ptr<mediaio::PixelBuffer> makePlaceholder(const CameraConfig& config);

class FrameHub {
 public:
  // Makes the placeholder at once; null when it cannot be made.
  static std::shared_ptr<FrameHub> make(
      const CameraConfig& config,
      const brindlecast_base::Clock& clock = brindlecast_base::system_clock());

  // Keeps `buffer` as the newest frame when it is BGRA of exactly the configured size; answers
  // whether it was kept. The pixels are never copied.
  bool store(std::shared_ptr<mediaio::PixelBuffer> buffer);

  struct Frame {
    std::shared_ptr<mediaio::PixelBuffer> buffer;
    bool live = false;  // the newest pushed frame, less than kFrameLifetime old
  };
  Frame current() const;

  const CameraConfig& config() const { return config_; }
  const std::shared_ptr<mediaio::PixelBuffer>& placeholder() const { return placeholder_; }

  FrameHub(CameraConfig config, std::shared_ptr<mediaio::PixelBuffer> placeholder,
           const brindlecast_base::Clock& clock);

 private:
  std::int64_t now_ns() const;

  const CameraConfig config_;
  mutable std::mutex lock_;
  std::shared_ptr<mediaio::PixelBuffer> latest_;  // guarded by lock_
  std::int64_t latestAt_ = 0;  // guarded by lock_; clock ns, 0 before the first frame
  const std::shared_ptr<mediaio::PixelBuffer> placeholder_;
  const brindlecast_base::Clock& clock_;
};

}  // namespace brindlecast_extension
