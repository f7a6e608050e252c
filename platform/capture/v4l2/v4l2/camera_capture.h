#pragma once
// Capture of one camera: picks the format, streams it converted to BGRA at the chosen output
// size, and looks after itself: a watchdog reports stalls, opens the camera again when it is
// listed again and notices a withdrawn permission; hot-plug notices and a stream that ends turn
// into status texts and reconnects.
//
// Threads: start() blocks its caller during a permission prompt and while the first stream
// starts. Afterwards frames, the watchdog, reconnects and disconnects run on the capture's serial
// queue; the sink is called there, one call at a time. stop() may be called from any thread but
// the queue's own; when it returns no sink call runs or will run.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/result.h"
#include "permission/permission.h"
#include "v4l2/camera_device.h"
#include "v4l2/converter.h"

namespace brindlecast_platform::dispatch {
class Queue;
class Timer;
}  // namespace brindlecast_platform::dispatch

namespace brindlecast_platform::capture::v4l2 {

class CameraSink {
 public:
  virtual ~CameraSink() = default;
  // One BGRA picture at the output size; `ts_ns` is its presentation time (0 when unknown).
  virtual void frame(const BgraPicture& picture, std::uint64_t ts_ns) = 0;
  virtual void status(const std::string& text) = 0;
};

struct CameraSettings {
  std::string queue_label = "ruru.camera";
  std::chrono::milliseconds watchdog_interval{1000};
  std::chrono::milliseconds stall_after{3000};
  std::chrono::milliseconds permission_wait{60000};
  // Dates the frames for the stall check; the watchdog itself runs on a dispatch timer.
  std::shared_ptr<const brindlecast_base::Clock> clock = brindlecast_base::shared_system_clock();
};

// Texts of camera capture.
inline constexpr const char* kCameraPermissionError =
    "Camera permission not granted (the desktop's privacy settings \u2192 Camera)";
inline constexpr const char* kCameraRevoked =
    "camera permission revoked (the desktop's privacy settings \u2192 Camera)";
inline constexpr const char* kCameraNotFound = "camera not found or disconnected";
inline constexpr const char* kCameraBusy = "camera busy or unavailable (in use by another app?): ";
inline constexpr const char* kCameraInputRefused = "cannot use camera input";
inline constexpr const char* kCameraOutputRefused = "cannot add camera output";
inline constexpr const char* kCameraDisconnected = "camera disconnected";
inline constexpr const char* kCameraStalled = "camera stalled (no frames for 3 s)";
inline constexpr const char* kCameraReconnectFailed = "camera reconnect failed: ";

// The format a camera runs at and the size its pictures are delivered at.
struct FormatChoice {
  CameraFormat format;
  double fps = 0;
  std::uint32_t out_width = 1280, out_height = 720;
};
// 1920 x 1080 when the camera has it, else 1280 x 720 when it has that, else its format nearest
// 1280 x 720 that runs at 30 per second (pictures scaled to 1280 x 720), else its largest.
// None for a camera without formats.
std::optional<FormatChoice> choose_format(const std::vector<CameraFormat>& formats);
// The format nearest 1280 x 720 among those that run at 30 frames per second.
std::optional<CameraFormat> best_format(const std::vector<CameraFormat>& formats);

class CameraCapture : public std::enable_shared_from_this<CameraCapture> {
 public:
  static Result<std::shared_ptr<CameraCapture>> start(
      std::shared_ptr<CameraSystem> system,
      std::shared_ptr<permission::PermissionProvider> permissions, std::string device_id,
      bool prompt, std::shared_ptr<CameraSink> sink, CameraSettings settings = {});
  ~CameraCapture();
  CameraCapture(const CameraCapture&) = delete;
  CameraCapture& operator=(const CameraCapture&) = delete;

  void stop();

 private:
  class Receiver;
  CameraCapture(std::shared_ptr<CameraSystem> system,
                std::shared_ptr<permission::PermissionProvider> permissions, std::string device_id,
                std::shared_ptr<CameraSink> sink, CameraSettings settings);

  brindlecast_base::Status setup();
  void drop_session();
  void tick();
  void on_hotplug(const HotplugEvent& event);
  void on_frame(std::uint64_t generation, const BgraPicture& picture, std::int64_t pts_ns);
  void on_ended(std::uint64_t generation);
  void report(const std::string& text);
  bool listed();

  const std::shared_ptr<CameraSystem> system_;
  const std::shared_ptr<permission::PermissionProvider> permissions_;
  const std::string device_id_;
  const std::shared_ptr<CameraSink> sink_;
  const CameraSettings settings_;
  std::shared_ptr<dispatch::Queue> queue_;
  std::shared_ptr<dispatch::Timer> watchdog_;
  std::shared_ptr<void> hotplug_;

  // Used by the thread that runs start() and then only on queue_.
  std::unique_ptr<CameraDevice> device_;
  std::unique_ptr<CameraStream> session_;
  std::shared_ptr<Receiver> receiver_;
  std::string chosen_;
  brindlecast_base::Clock::time_point last_frame_;
  bool stalled_ = false;
  std::uint64_t generation_ = 0;  // of the current session; frames of older ones are dropped

  std::atomic<bool> stopped_{false};
  std::mutex deliver_m_;  // held during every sink call
};

}  // namespace brindlecast_platform::capture::v4l2
