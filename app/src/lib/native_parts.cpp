#include "lib/native_parts.h"

#include <BrindleCastKit.h>

#include "sources/test_pattern.h"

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

CameraResult<std::unique_ptr<core::sources::CaptureHandle>> BuiltinOnlyProvider::start(
    const core::config::SourceSpec& spec, std::shared_ptr<core::frame::FrameSlot> slot,
    std::shared_ptr<core::sources::SourceStatus> status) {
  using Kind = core::config::SourceKind;
  if (spec.kind.is<Kind::Renderer>()) {
    status->set("waiting for renderer");
    return std::unique_ptr<core::sources::CaptureHandle>(std::make_unique<core::sources::Passive>());
  }
  if (spec.kind.is<Kind::TestPattern>()) {
    auto started = core::sources::TestPattern::start(std::move(slot), std::move(status), 1280, 720, 30);
    if (!started) return std::move(started).error();
    return std::unique_ptr<core::sources::CaptureHandle>(std::move(*started));
  }
  return CameraError::unsupported("native capture is not available");
}

NativeParts native_parts() {
  NativeParts p;
  p.make_backend = [] { return std::make_shared<UnavailableBackend>(); };
  p.make_provider = [] { return std::make_shared<BuiltinOnlyProvider>(); };
  p.refresh_camera_extension = [] { vc_refresh_camera_extension(); };
  p.make_segmenter = []() -> std::unique_ptr<core::presenter::Segment> { return nullptr; };
  p.register_mic_sink = [] {};
  p.make_stt = []() -> std::shared_ptr<core::stt::NativeStt> { return nullptr; };
  p.make_llm = []() -> std::shared_ptr<core::llm::NativeLm> { return nullptr; };
  return p;
}

}  // namespace brindlecast_lib
