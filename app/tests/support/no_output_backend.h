#pragma once
// A virtual-camera backend for tests that need an engine but no camera output: it keeps the
// cameras it is given and refuses to start them or take frames.

#include <string>
#include <string_view>

#include "backend/backend.h"

namespace brindlecast_lib::testing {

class NoOutputBackend final : public brindlecast_core::backend::VirtualCameraBackend {
 public:
  static constexpr const char* kNoOutput = "virtual camera output is not available";

  brindlecast_core::error::CameraResult<std::string> create_camera(
      const brindlecast_core::config::VirtualCameraConfig& config) override {
    return config.id;
  }
  brindlecast_core::error::CameraResult<> remove_camera(std::string_view) override { return {}; }
  brindlecast_core::error::CameraResult<> start_camera(std::string_view) override {
    return brindlecast_core::error::CameraError::backend(kNoOutput);
  }
  brindlecast_core::error::CameraResult<> stop_camera(std::string_view) override { return {}; }
  brindlecast_core::error::CameraResult<> push_frame(
      std::string_view, const brindlecast_core::backend::OutputFrame&) override {
    return brindlecast_core::error::CameraError::backend(kNoOutput);
  }
  brindlecast_core::error::CameraResult<brindlecast_core::backend::BackendStatus> status(
      std::string_view) override {
    return brindlecast_core::backend::BackendStatus{
        brindlecast_core::backend::ConnectionState::Stopped, kNoOutput, 0, 0};
  }
};

}  // namespace brindlecast_lib::testing
