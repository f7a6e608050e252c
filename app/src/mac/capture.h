// The application-side half of native capture: the capture provider the engine starts sources
// with, the handle of a native capture, the kit's frame and status callbacks, and the small
// bridge functions for the source listing and the microphone.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "frame/frame_slot.h"
#include "json/json.h"
#include "mac/kit_api.h"
#include "sources/capture.h"
#include "sources/source_status.h"
#include "base/result.h"

namespace brindlecast_lib::mac {

// Whether native captures may raise a permission prompt: false at start; the start-up thread sets
// it once the saved sources are restored. Copied into every capture description as "prompt".
extern std::atomic<bool> PROMPTS_ALLOWED;

// The callback context of one native capture; its address is the context the kit hands back.
struct Ctx {
  std::shared_ptr<brindlecast_core::frame::FrameSlot> slot;
  std::shared_ptr<brindlecast_core::sources::SourceStatus> status;
};

// A running native capture. Releasing it stops the capture in the kit first, then frees the
// context: the kit runs no callback of a capture once its stop has returned.
class MacCapture final : public brindlecast_core::sources::CaptureHandle {
 public:
  MacCapture(std::int64_t id, std::unique_ptr<Ctx> ctx, const KitApi& api);
  ~MacCapture() override;
  MacCapture(const MacCapture&) = delete;
  MacCapture& operator=(const MacCapture&) = delete;

  // True only when the kit answers 1. The value is cut to the kit's 32 bits (saturating).
  bool control(std::string_view action, std::int64_t value) override;
  std::int64_t id() const { return id_; }

 private:
  std::int64_t id_;
  std::unique_ptr<Ctx> ctx_;
  const KitApi& api_;
};

// Starts every kind of source: the renderer's passive handle, the built-in test pattern, and
// native captures of cameras, displays, windows and video files through the kit.
class MacCaptureProvider final : public brindlecast_core::sources::CaptureProvider {
 public:
  explicit MacCaptureProvider(const KitApi& api = kit_api()) : api_(api) {}

  brindlecast_core::error::CameraResult<std::unique_ptr<brindlecast_core::sources::CaptureHandle>>
  start(const brindlecast_core::config::SourceSpec& spec,
        std::shared_ptr<brindlecast_core::frame::FrameSlot> slot,
        std::shared_ptr<brindlecast_core::sources::SourceStatus> status) override;
  // A retry nobody asked for: the capture never prompts, whatever PROMPTS_ALLOWED says.
  brindlecast_core::error::CameraResult<std::unique_ptr<brindlecast_core::sources::CaptureHandle>>
  start_without_prompt(const brindlecast_core::config::SourceSpec& spec,
                       std::shared_ptr<brindlecast_core::frame::FrameSlot> slot,
                       std::shared_ptr<brindlecast_core::sources::SourceStatus> status) override;

 private:
  brindlecast_core::error::CameraResult<std::unique_ptr<brindlecast_core::sources::CaptureHandle>>
  start_with(const brindlecast_core::config::SourceSpec& spec,
             std::shared_ptr<brindlecast_core::frame::FrameSlot> slot,
             std::shared_ptr<brindlecast_core::sources::SourceStatus> status, bool prompt);

  const KitApi& api_;
};

// The kit's FrameCallback: publishes the frame into the context's cell (one copy, rows packed).
void on_frame(void* ctx, std::uint32_t width, std::uint32_t height, std::int64_t bytes_per_row,
              const std::uint8_t* pixels, std::uint64_t ts_ns);
// The kit's StatusCallback: logs the text, replaces the source's status text with it, and empties
// the cell unless the text begins "running".
void on_status(void* ctx, const char* text);

// The kit's source listing as a JSON value; a text that does not read as JSON gives
// {"error": the reader's message}, so the listing never fails.
brindlecast_core::json::Value list_sources(const KitApi& api = kit_api());

// Starts the microphone `device_id`: success when it runs, else the kit's error text.
brindlecast_base::Status mic_start(std::string_view device_id, const KitApi& api = kit_api());

// The MicSampleSink registered with the kit: downmixes and resamples every block into the 16 kHz
// microphone ring while it collects. One resampling state serves the one microphone stream; a
// change of sample rate starts a fresh one.
void mic_samples(const float* samples, std::int32_t frames, std::int32_t channels, double rate);

}  // namespace brindlecast_lib::mac
