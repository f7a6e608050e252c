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

}  // namespace brindlecast_lib
