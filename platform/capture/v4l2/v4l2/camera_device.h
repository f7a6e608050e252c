#pragma once
// The camera-device interface camera capture runs on. Three systems implement it: V4L2 capture
// devices (v4l2_system.h), the media service's cameras (service_system.h) and a scripted fake
// (fake_camera.h).
//
// Threads: a CameraSystem may be used from any thread. A device and its stream are used by one
// thread at a time (the capture's queue); the stream's receiver is called on the stream's own
// thread, one call at a time, until the stream has been destroyed.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "v4l2/camera_list.h"

namespace brindlecast_platform::capture::v4l2 {

using brindlecast_base::Result;

enum class PixelFormat { yuyv, nv12, mjpeg, bgra };
const char* pixel_format_name(PixelFormat f);

// Frame rates a format can run at, in frames per second (a single rate has min == max).
struct RateRange {
  double min_fps = 0, max_fps = 0;
};

struct CameraFormat {
  PixelFormat pixel = PixelFormat::yuyv;
  std::uint32_t width = 0, height = 0;
  std::vector<RateRange> rates;
};

// One picture as the device delivers it, valid during the receiver call. NV12: the chroma plane
// follows the luma plane at `bytes_per_row` x `height`. MJPEG: `size` bytes of one JPEG picture.
struct RawFrame {
  PixelFormat pixel = PixelFormat::yuyv;
  std::uint32_t width = 0, height = 0;
  std::int64_t bytes_per_row = 0;
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  std::int64_t pts_ns = -1;  // presentation time on the host clock; negative when unknown
};

class FrameReceiver {
 public:
  virtual ~FrameReceiver() = default;
  virtual void frame(const RawFrame& frame) = 0;
  // The device went away while streaming; no frame follows.
  virtual void ended() = 0;
};

class CameraStream {
 public:
  virtual ~CameraStream() = default;  // stops streaming; no receiver call after it returns
  // The frame rate the device runs at.
  virtual double fps() const = 0;
};

class CameraDevice {
 public:
  virtual ~CameraDevice() = default;
  // What the device can deliver, in its order.
  virtual std::vector<CameraFormat> formats() = 0;
  // Streams `format` (pixel format and size) at `fps`; the error text is the system's reason.
  virtual Result<std::unique_ptr<CameraStream>> start(const CameraFormat& format, double fps,
                                                      std::shared_ptr<FrameReceiver> receiver) = 0;
};

// A device that came or went; `id` empty when the system cannot tell which.
struct HotplugEvent {
  enum class Kind { connected, disconnected };
  Kind kind = Kind::connected;
  std::string id;
};

class CameraSystem {
 public:
  virtual ~CameraSystem() = default;
  // The cameras the system lists now (BrindleCast's own virtual cameras only when asked for).
  virtual std::vector<CameraDesc> cameras() = 0;
  // Opens a listed camera; the error text is the system's reason (busy, gone, no access).
  virtual Result<std::unique_ptr<CameraDevice>> open(const CameraDesc& camera) = 0;
  // Calls `handler` (on any thread) for every device that comes or goes until the returned
  // token is released. A system without hot-plug notices returns a token and never calls.
  virtual std::shared_ptr<void> watch(std::function<void(const HotplugEvent&)> handler) = 0;
};

// Several systems as one: their cameras in turn; a camera is opened by the system that listed it.
class JoinedSystem final : public CameraSystem {
 public:
  explicit JoinedSystem(std::vector<std::shared_ptr<CameraSystem>> systems)
      : systems_(std::move(systems)) {}
  std::vector<CameraDesc> cameras() override;
  Result<std::unique_ptr<CameraDevice>> open(const CameraDesc& camera) override;
  std::shared_ptr<void> watch(std::function<void(const HotplugEvent&)> handler) override;

 private:
  std::vector<std::shared_ptr<CameraSystem>> systems_;
};

}  // namespace brindlecast_platform::capture::v4l2
