#pragma once
// The capture interfaces: a CaptureProvider starts a source's capture into its latest-frame cell
// and status text and returns a CaptureHandle; releasing the handle stops the capture.

#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

#include "config/source.h"
#include "error/camera_error.h"
#include "frame/frame_slot.h"
#include "sources/source_status.h"

namespace brindlecast_core::sources {

// Controls one running capture. Destroying the handle stops the capture; the destructor returns
// only when the capture writes nothing more.
class CaptureHandle {
 public:
  virtual ~CaptureHandle() = default;
  // Asks the capture to perform `action` ("pause", "loop", "restart", ...) with `value`. True when
  // the capture handled it.
  virtual bool control(std::string_view action, std::int64_t value) = 0;
};

// Starts captures. Shared between threads. The engine never holds its mutex while it calls
// start, which may wait for a device or a permission answer; an implementation must still not
// call back into the engine.
class CaptureProvider {
 public:
  virtual ~CaptureProvider() = default;
  // Starts filling `slot` (and, as it likes, `status`) for `spec`. The result may hold no handle
  // (nullptr) when nothing needs stopping; an error counts as a failed start.
  virtual error::CameraResult<std::unique_ptr<CaptureHandle>> start(
      const config::SourceSpec& spec, std::shared_ptr<frame::FrameSlot> slot,
      std::shared_ptr<SourceStatus> status) = 0;
  // The same start for a retry nobody asked for: it must never raise a permission prompt. A
  // provider without prompts starts as usual.
  virtual error::CameraResult<std::unique_ptr<CaptureHandle>> start_without_prompt(
      const config::SourceSpec& spec, std::shared_ptr<frame::FrameSlot> slot,
      std::shared_ptr<SourceStatus> status) {
    return start(spec, std::move(slot), std::move(status));
  }
};

// The handle of a source that is fed from elsewhere (the studio renderer's ingest): it controls
// nothing and releasing it does nothing.
class Passive final : public CaptureHandle {
 public:
  bool control(std::string_view, std::int64_t) override { return false; }
};

}  // namespace brindlecast_core::sources
