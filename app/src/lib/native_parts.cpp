/*
 * Binds each native piece to its adapter as a callable, so nothing native is created, refreshed or
 * registered until the holder of the record calls it.
 */
#include "lib/native_parts.h"

#include <BrindleCastKit.h>

#include "mac/adapters.h"
#include "mac/backend.h"
#include "mac/capture.h"

namespace brindlecast_lib {

namespace core = brindlecast_core;

NativeParts native_parts() {
  NativeParts p;
  p.make_backend = [] { return std::make_shared<mac::MacBackend>(); };
  p.make_provider = [] { return std::make_shared<mac::MacCaptureProvider>(); };
  p.refresh_camera_extension = [] { vc_refresh_camera_extension(); };
  p.make_segmenter = []() -> std::unique_ptr<core::presenter::Segment> {
    return std::make_unique<mac::VisionSegment>();
  };
  // Only the registration is deferred; the sink is a plain function, so no object has to be kept
  // alive for it.
  p.register_mic_sink = [] { vc_mic_set_sink(mac::mic_samples); };
  p.make_stt = [] { return std::make_shared<mac::AppleStt>(); };
  p.make_llm = [] { return std::make_shared<mac::AppleLm>(); };
  return p;
}

}  // namespace brindlecast_lib
