#include "lib/native_parts.h"

#include <BrindleCastKit.h>

#include "mac/adapters.h"
#include "mac/capture.h"

namespace brindlecast_lib {

namespace core = brindlecast_core;
using core::error::CameraError;
using core::error::CameraResult;

namespace {
constexpr const char* kNoOutput = "virtual camera output is not available";
}

CameraResult<std::string> UnavailableBackend::create_camera(const core::config::VirtualCameraConfig& config) {
  return config.id;
}
CameraResult<> UnavailableBackend::remove_camera(std::string_view) { return {}; }
CameraResult<> UnavailableBackend::start_camera(std::string_view) { return CameraError::backend(kNoOutput); }
CameraResult<> UnavailableBackend::stop_camera(std::string_view) { return {}; }
CameraResult<> UnavailableBackend::push_frame(std::string_view, const core::backend::OutputFrame&) {
  return CameraError::backend(kNoOutput);
}
CameraResult<core::backend::BackendStatus> UnavailableBackend::status(std::string_view) {
  return core::backend::BackendStatus{core::backend::ConnectionState::Stopped, kNoOutput, 0, 0};
}

NativeParts native_parts() {
  NativeParts p;
  p.make_backend = [] { return std::make_shared<UnavailableBackend>(); };
  p.make_provider = [] { return std::make_shared<mac::MacCaptureProvider>(); };
  p.refresh_camera_extension = [] { vc_refresh_camera_extension(); };
  p.make_segmenter = []() -> std::unique_ptr<core::presenter::Segment> { return std::make_unique<mac::VisionSegment>(); };
  p.register_mic_sink = [] { vc_mic_set_sink(mac::mic_samples); };
  p.make_stt = [] { return std::make_shared<mac::AppleStt>(); };
  p.make_llm = [] { return std::make_shared<mac::AppleLm>(); };
  return p;
}

}  // namespace brindlecast_lib
