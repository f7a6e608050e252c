// The engine's virtual-camera backend over the kit's virtual-camera client: the table of cameras,
// each camera's device UID, the camera list written into the extension's control property, the
// sink streams, frame pushes and output states; and the camera extension's installation state as
// a word and a sentence for the user.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "backend/backend.h"
#include "dispatch/queue.h"
#include "extension_config/camera_config.h"
#include "mac/kit_api.h"

namespace brindlecast_lib::mac {

// The device UID of a camera id: the fixed base UID for "default", the id itself in upper-case
// hyphenated form when it is a UUID (simple, hyphenated, braced or URN form), otherwise a
// version-4 UUID made of two FNV-1a hashes of the id.
std::string device_uid(std::string_view id);

// One virtual camera. Guarded by `mu`, which is never held while the kit waits for a device.
struct Cam {
  brindlecast_core::config::VirtualCameraConfig config;
  std::string status = "created";
  std::string uid;
  std::uint64_t frames_pushed = 0;
  std::uint64_t frames_dropped = 0;
  bool started = false;
  bool connected = false;
  // Goes up with every stop and removal, so a sink stream opened meanwhile by a start that
  // waited without `mu` is closed again instead of being taken into use.
  std::uint64_t generation = 0;

  std::mutex mu;
  // Held by a start for its whole wait, so two opens of one camera never overlap. Taken before
  // `mu`; the status, stop, removal and push paths never take it.
  std::mutex open_mu;
};

// The configuration entry of a camera as the extension reads it (no placeholder).
brindlecast_extension::CameraConfig control_entry(
    const brindlecast_core::config::VirtualCameraConfig& config, const std::string& uid);

class MacBackend final : public brindlecast_core::backend::VirtualCameraBackend {
 public:
  explicit MacBackend(const KitApi& api = kit_api());

  brindlecast_core::error::CameraResult<std::string> create_camera(
      const brindlecast_core::config::VirtualCameraConfig& config) override;
  brindlecast_core::error::CameraResult<> remove_camera(std::string_view id) override;
  // Waits up to 4000 ms for the device without holding a lock that status, stop, removal or
  // push need. A stop or removal meanwhile wins: the opened stream is closed again and the start
  // fails with not found.
  brindlecast_core::error::CameraResult<> start_camera(std::string_view id) override;
  brindlecast_core::error::CameraResult<> stop_camera(std::string_view id) override;
  brindlecast_core::error::CameraResult<> push_frame(
      std::string_view id, const brindlecast_core::backend::OutputFrame& frame) override;
  brindlecast_core::error::CameraResult<brindlecast_core::backend::BackendStatus> status(
      std::string_view id) override;

  brindlecast_core::error::CameraResult<std::shared_ptr<Cam>> get(std::string_view id);
  // Writes the list of every camera into the extension.
  brindlecast_core::error::CameraResult<> sync();
  // Writes the list again when the last write failed or the extension was seen to go away, and
  // has the sink streams of started cameras that lost their extension reopened on the backend's
  // own queue (the wait for their devices never delays the caller). Called before each status
  // poll answers, on the main thread.
  void resync_if_needed();
  bool needs_resync() const { return needs_resync_.load(); }

 private:
  // What opening a camera's sink stream needs, copied under the camera's lock.
  struct Opening {
    std::string uid;
    std::int32_t width = 0, height = 0, fps = 0;
    std::uint64_t generation = 0;
  };
  static Opening opening(const Cam& c);
  std::int32_t open_stream(const Opening& o) const;
  void reopen(Cam& c);

  const KitApi& api_;
  std::mutex table_mu_;
  std::unordered_map<std::string, std::shared_ptr<Cam>> table_;
  // Serialises whole writes (table copy and kit call), so the list written last is the newest.
  std::mutex sync_mu_;
  std::atomic<bool> needs_resync_{false};
  // Reopens streams after a resync. Last member: it is joined before the rest goes.
  std::shared_ptr<brindlecast_platform::dispatch::Queue> reopen_queue_;
};

// The camera extension's state as (detail sentence, state word).
std::pair<std::string, std::string> driver_status(const KitApi& api = kit_api());

}  // namespace brindlecast_lib::mac
