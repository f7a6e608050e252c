#pragma once
// The native pieces setup wires into the core: the virtual-camera backend, the capture provider,
// the camera-extension refresh, the presenter's segmenter, the microphone sample sink and the
// on-device recogniser and language model. Setup takes them as one record so tests can hand in
// their own.

#include <functional>
#include <memory>

#include "backend/backend.h"
#include "llm/ask.h"
#include "presenter/presenter.h"
#include "sources/capture.h"
#include "stt/stt.h"

namespace brindlecast_lib {

struct NativeParts {
  std::function<std::shared_ptr<brindlecast_core::backend::VirtualCameraBackend>()> make_backend;
  std::function<std::shared_ptr<brindlecast_core::sources::CaptureProvider>()> make_provider;
  std::function<void()> refresh_camera_extension;
  // Runs on the presenter thread; may yield null (no segmentation).
  brindlecast_core::presenter::Presenter::SegmenterFactory make_segmenter;
  std::function<void()> register_mic_sink;
  std::function<std::shared_ptr<brindlecast_core::stt::NativeStt>()> make_stt;
  std::function<std::shared_ptr<brindlecast_core::llm::NativeLm>()> make_llm;
};

// The pieces of this build.
NativeParts native_parts();

// The stand-in used while the virtual-camera bridge is not linked: it keeps the cameras it is
// given but has no output ("virtual camera output is not available").
class UnavailableBackend final : public brindlecast_core::backend::VirtualCameraBackend {
 public:
  brindlecast_core::error::CameraResult<std::string> create_camera(
      const brindlecast_core::config::VirtualCameraConfig& config) override;
  brindlecast_core::error::CameraResult<> remove_camera(std::string_view id) override;
  brindlecast_core::error::CameraResult<> start_camera(std::string_view id) override;
  brindlecast_core::error::CameraResult<> stop_camera(std::string_view id) override;
  brindlecast_core::error::CameraResult<> push_frame(std::string_view id,
                                                     const brindlecast_core::backend::OutputFrame& frame) override;
  brindlecast_core::error::CameraResult<brindlecast_core::backend::BackendStatus> status(std::string_view id) override;
};

}  // namespace brindlecast_lib
