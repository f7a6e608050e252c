#pragma once
// VirtualCameraBackend: the operations through which the engine creates, starts, stops and feeds
// the virtual camera devices, with the frame a render thread hands over (OutputFrame) and the
// output state the backend reports (BackendStatus).

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "config/camera.h"
#include "error/camera_error.h"
#include "json/json.h"

namespace brindlecast_core::backend {

// One composed picture, borrowed for the duration of a push_frame call.
struct OutputFrame {
  std::span<const std::uint8_t> pixels;  // BGRA, height rows of bytes_per_row bytes
  std::uint64_t pts_ns = 0;              // nanoseconds since the pushing render thread started
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t bytes_per_row = 0;  // always width * 4
};

enum class ConnectionState : std::uint8_t {
  Stopped = 0,       // the camera's output is not started
  Connected = 1,     // started and reaching the device
  Disconnected = 2,  // started, but the device or its stream cannot be reached
};

constexpr std::array<json::EnumName<ConnectionState>, 3> json_enum(json::Tag<ConnectionState>) {
  return {{{ConnectionState::Stopped, "stopped"},
           {ConnectionState::Connected, "connected"},
           {ConnectionState::Disconnected, "disconnected"}}};
}

// The output state of one camera.
struct BackendStatus {
  ConnectionState state = ConnectionState::Stopped;
  std::string detail;  // short human-readable text, the backend's own
  std::uint64_t frames_pushed = 0;
  std::uint64_t frames_dropped = 0;

  bool operator==(const BackendStatus&) const = default;
};

// Written only: {"state":"connected","detail":"...","frames_pushed":N,"frames_dropped":N}.
void json_write(json::ObjectWriter& w, const BackendStatus& status);

// The virtual-camera output. Called from the engine (one call at a time, under the engine's
// mutex, which forbids calling back into the engine) and concurrently from every active
// camera's render thread (push_frame): implementations keep their per-camera state consistent
// on their own. `id` is a camera's VirtualCameraConfig::id.
class VirtualCameraBackend {
 public:
  virtual ~VirtualCameraBackend() = default;

  // Makes the camera known to the output side; returns the device identifier chosen for it.
  virtual error::CameraResult<std::string> create_camera(
      const config::VirtualCameraConfig& config) = 0;
  // Forgets the camera and releases its device.
  virtual error::CameraResult<> remove_camera(std::string_view id) = 0;
  // Opens the camera's output so that pushed frames reach video clients.
  virtual error::CameraResult<> start_camera(std::string_view id) = 0;
  // Closes the camera's output.
  virtual error::CameraResult<> stop_camera(std::string_view id) = 0;
  // Delivers one composed picture; `frame` is valid only during the call.
  virtual error::CameraResult<> push_frame(std::string_view id, const OutputFrame& frame) = 0;
  // The output state of the camera.
  virtual error::CameraResult<BackendStatus> status(std::string_view id) = 0;
};

}  // namespace brindlecast_core::backend
