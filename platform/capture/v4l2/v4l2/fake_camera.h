#pragma once
// A scripted camera system for tests: cameras with their formats, frames sent when the test says
// so, unplugging and plugging back, a camera held by another process, and hot-plug notices.

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>

#include "v4l2/camera_device.h"

namespace brindlecast_platform::capture::v4l2 {

class FakeCameraSystem final : public CameraSystem,
                               public std::enable_shared_from_this<FakeCameraSystem> {
 public:
  struct Camera {
    CameraDesc desc;
    std::vector<CameraFormat> formats;
    bool listed = true;
    std::string busy;         // non-empty: opening fails with this reason
    std::string start_error;  // non-empty: starting the stream fails with this reason
  };

  void add(Camera camera);
  // Unlisted, its stream ends and a disconnect notice goes out (with `notify`).
  void unplug(const std::string& id, bool notify = true);
  // Listed again and a connect notice goes out (with `notify`).
  void plug(const std::string& id, bool notify = true);
  void set_busy(const std::string& id, std::string reason);

  // Sends one frame of the running stream of `id` (a picture of one colour in the stream's
  // format), on the caller's thread; false when no stream runs.
  bool send(const std::string& id, std::int64_t pts_ns = -1);
  bool streaming(const std::string& id);
  // The format and rate the last stream of `id` was started with.
  std::optional<std::pair<CameraFormat, double>> started(const std::string& id);
  int opens(const std::string& id);
  // Waits until a stream of `id` runs (true) or `bound` passed.
  bool wait_streaming(const std::string& id,
                      std::chrono::milliseconds bound = std::chrono::seconds(10));

  std::vector<CameraDesc> cameras() override;
  Result<std::unique_ptr<CameraDevice>> open(const CameraDesc& camera) override;
  std::shared_ptr<void> watch(std::function<void(const HotplugEvent&)> handler) override;

  struct Stream;
  Result<std::unique_ptr<CameraStream>> start_stream(const std::string& id,
                                                     const CameraFormat& format, double fps,
                                                     std::shared_ptr<FrameReceiver> receiver);

 private:
  void notify(const HotplugEvent& e);

  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Camera> cameras_;
  std::map<std::string, Stream*> streams_;
  std::map<std::string, std::pair<CameraFormat, double>> started_;
  std::map<std::string, int> opens_;
  std::map<int, std::function<void(const HotplugEvent&)>> watchers_;
  int next_watcher_ = 0;
  std::mutex send_m_;  // one send at a time, like a device's own thread
};

}  // namespace brindlecast_platform::capture::v4l2
