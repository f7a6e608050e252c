// The machinery every capture kind shares: the error type, the callback gate through which a
// capture hands frames and status texts to the application, the capture interface, the kinds a
// description can name, and the start entry that the C interface and tests use.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "BrindleCastKit.h"

namespace brindlecast_kit {

// The error capture constructors and the factory throw; what() is the description.
class CaptureError : public std::runtime_error {
 public:
  explicit CaptureError(const std::string& description) : std::runtime_error(description) {}
  std::string description() const { return what(); }
};

// Labels of the dispatch queues and threads capture callbacks arrive on: one serial queue per
// screen or window capture, one per camera capture, one thread per video-file capture.
inline constexpr const char* kScreenQueue = "ruru.screen";
inline constexpr const char* kCameraQueue = "ruru.camera";
inline constexpr const char* kFileThread = "ruru.file";

// Four-character code of 32-bit BGRA pixels, the only format a gate passes on.
inline constexpr std::uint32_t kFourccBGRA = ('B' << 24) | ('G' << 16) | ('R' << 8) | 'A';

// Access to pixels that must be locked while they are read (a mapped or shared buffer).
class PixelLock {
 public:
  virtual ~PixelLock() = default;
  // The first pixel byte, or null when the pixels cannot be had now.
  virtual const std::uint8_t* lock() = 0;
  virtual void unlock() = 0;
};

// One picture a capture produced, borrowed for the duration of CallbackGate::deliver.
struct PixelBuffer {
  std::uint32_t format = kFourccBGRA;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int64_t bytes_per_row = 0;
  const std::uint8_t* base = nullptr;  // plain memory; used when `lock` is null
  PixelLock* lock = nullptr;           // when set, the pixels are read between lock and unlock
};

// One per capture, created before the capture and shared with whatever delivers its callbacks.
// Frame and status callbacks run under one lock, so they never overlap, and close() returns only
// when a callback in progress has finished; after that none starts. close() may also be called
// from inside a callback of this gate (a callback that stops its own capture): the gate closes
// at once and the running callback finishes.
class CallbackGate {
 public:
  CallbackGate(FrameCallback frame, StatusCallback status, void* ctx)
      : frame_(frame), status_(status), ctx_(ctx) {}
  CallbackGate(const CallbackGate&) = delete;
  CallbackGate& operator=(const CallbackGate&) = delete;

  // Hands one frame to the frame callback; a buffer that is not BGRA is dropped before anything
  // is locked. `ts_ns` is a host-clock timestamp.
  void deliver(const PixelBuffer& buffer, std::uint64_t ts_ns);
  // Hands one status text to the status callback (as a NUL-terminated copy).
  void report(std::string_view text);
  // Closes the gate for good.
  void close();
  bool is_open() const;

 private:
  class Holding;

  const FrameCallback frame_;
  const StatusCallback status_;
  void* const ctx_;
  mutable std::mutex mu_;
  bool open_ = true;                            // guarded by mu_
  std::atomic<std::thread::id> in_callback_{};  // the thread running a callback under mu_
};

// A running capture. Owned by the capture table; its gate is shared with its queue or thread.
class Capture {
 public:
  virtual ~Capture() = default;
  // Ends the capture. It closes the gate first; when it returns no callback of this capture runs
  // or will run. It may be called from inside one of the capture's own callbacks, on its own queue
  // or thread; it must then not wait for that queue or thread.
  virtual void stop() = 0;
  // Whether `command` with `value` was handled; false unless a kind handles commands.
  virtual bool control(std::string_view command, std::int64_t value);
};

// The capture kinds a description can name. Each builder starts its capture and returns it
// running (its first "running" reported), or throws (CaptureError or another exception) after
// stopping whatever it had started, so that no callback follows a failed start.
class CaptureKinds {
 public:
  virtual ~CaptureKinds() = default;
  virtual std::unique_ptr<Capture> camera(const std::string& device_id, bool prompt,
                                          std::shared_ptr<CallbackGate> gate) const = 0;
  virtual std::unique_ptr<Capture> display(std::uint32_t display_id, int fps, bool prompt,
                                           std::shared_ptr<CallbackGate> gate) const = 0;
  virtual std::unique_ptr<Capture> window(std::uint32_t window_id, const std::string& app,
                                          const std::string& title, int fps, bool prompt,
                                          std::shared_ptr<CallbackGate> gate) const = 0;
  virtual std::unique_ptr<Capture> file(const std::string& path,
                                        std::shared_ptr<CallbackGate> gate) const = 0;
};

// The kinds of this system (screen.cpp, camera.cpp, file.cpp).
const CaptureKinds& system_kinds();

// Builders of the system kinds, one per area file.
std::unique_ptr<Capture> make_camera_capture(const std::string& device_id, bool prompt,
                                             std::shared_ptr<CallbackGate> gate);
std::unique_ptr<Capture> make_screen_capture(std::uint32_t display_id, int fps, bool prompt,
                                             std::shared_ptr<CallbackGate> gate);
std::unique_ptr<Capture> make_window_capture(std::uint32_t window_id, const std::string& app,
                                             const std::string& title, int fps, bool prompt,
                                             std::shared_ptr<CallbackGate> gate);
std::unique_ptr<Capture> make_file_capture(const std::string& path,
                                           std::shared_ptr<CallbackGate> gate);

// The decoded capture description.
struct SourceKindSpec {
  std::string type;
  std::optional<std::string> device_id;
  std::optional<std::uint32_t> display_id;
  std::optional<std::uint32_t> window_id;
  std::optional<std::string> app;
  std::optional<std::string> title;
  std::optional<std::string> path;
  std::optional<bool> prompt;
};

// Decodes a description text; throws CaptureError "invalid source spec".
SourceKindSpec decode_spec(std::string_view json);

// The rate a capture is built with: below 2 gives 1, above 60 gives 60.
int clamp_fps(std::int32_t fps);

// Builds the capture the description names with `kinds`; throws CaptureError or the
// constructor's error.
std::unique_ptr<Capture> make_capture(std::string_view json, int fps,
                                      std::shared_ptr<CallbackGate> gate,
                                      const CaptureKinds& kinds);

// vc_capture_start over the given kinds (vc_capture_start passes system_kinds()); the capture
// joins the one process-wide table, so vc_capture_control and vc_capture_stop reach it.
std::int64_t capture_start(const CaptureKinds& kinds, const char* spec, std::int32_t fps,
                           FrameCallback frame, StatusCallback status, void* ctx, char** err);

// The host clock now, in nanoseconds (CLOCK_MONOTONIC).
std::uint64_t host_ns();

}  // namespace brindlecast_kit
