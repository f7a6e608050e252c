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
#include "extension_config/camera_config.h"
#include "mac/kit_api.h"

namespace brindlecast_lib::mac {

// The device UID of a camera id: the fixed base UID for "default", the id itself in upper-case
// hyphenated form when it is a UUID (simple, hyphenated, braced or URN form), otherwise a
// version-4 UUID made of two FNV-1a hashes of the id.
std::string device_uid(std::string_view id);

// One virtual camera. Guarded by `mu`.
struct Cam {
  brindlecast_core::config::VirtualCameraConfig config;
  std::string status = "created";
  std::string uid;
  std::uint64_t frames_pushed = 0;
  std::uint64_t frames_dropped = 0;
  bool started = false;
  bool connected = false;

  std::mutex mu;
};

// The configuration entry of a camera as the extension reads it (no placeholder).
brindlecast_extension::CameraConfig control_entry(
    const brindlecast_core::config::VirtualCameraConfig& config, const std::string& uid);

class MacBackend final : public brindlecast_core::backend::VirtualCameraBackend {
 public:
  explicit MacBackend(const KitApi& api = kit_api()) : api_(api) {}

  brindlecast_core::error::CameraResult<std::string> create_camera(
      const brindlecast_core::config::VirtualCameraConfig& config) override;
  brindlecast_core::error::CameraResult<> remove_camera(std::string_view id) override;
  // Waits up to 4000 ms for the device; only this camera's lock is held meanwhile.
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
  // reopens the sink streams of started cameras that lost their extension. Called before each
  // status poll answers.
  void resync_if_needed();
  bool needs_resync() const { return needs_resync_.load(); }

 private:
  const KitApi& api_;
  std::mutex table_mu_;
  std::unordered_map<std::string, std::shared_ptr<Cam>> table_;
  // Serialises whole writes (table copy and kit call), so the list written last is the newest.
  std::mutex sync_mu_;
  std::atomic<bool> needs_resync_{false};
};

// The camera extension's state as (detail sentence, state word).
std::pair<std::string, std::string> driver_status(const KitApi& api = kit_api());

}  // namespace brindlecast_lib::mac
