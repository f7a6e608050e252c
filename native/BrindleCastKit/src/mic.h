// The microphone meter of the kit: one microphone capture for the speech pipeline and the level
// meter. Every buffer goes to exactly one consumer: the on-device speech session's feed while one
// is installed, otherwise the registered sample sink. Tests build a meter over scripted backends;
// the C interface uses the process-wide one over PulseAudio.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "BrindleCastKit.h"
#include "dispatch/queue.h"
#include "permission/permission.h"
#include "pulse/mic_capture.h"
#include "pulse/mic_list.h"

namespace brindlecast_kit {

// Mono or interleaved float samples, frames, channels, rate: what the speech feed takes.
using SpeechFeed =
    std::function<void(const float* samples, std::size_t frames, int channels, double rate)>;

// Installs the speech feed (null removes it); the previous one is released. From the next buffer
// on the microphone hands its samples to the feed instead of the sample sink.
void set_speech_feed(std::shared_ptr<SpeechFeed> feed);
bool speech_feed_installed();

// The registered sample sink (null: none).
void set_mic_sink(MicSampleSink sink);

inline constexpr const char* kMicPermissionError =
    "Microphone permission not granted (desktop privacy settings → Microphone)";
inline constexpr const char* kMicNotFound = "microphone not found";
inline constexpr const char* kMicUnavailable = "microphone unavailable: ";
inline constexpr const char* kMicRefused = "cannot use microphone";

struct MicBackends {
  std::shared_ptr<brindlecast_platform::capture::pulse::MicLister> microphones;
  std::shared_ptr<brindlecast_platform::capture::pulse::MicRecorder> recorder;
  std::shared_ptr<brindlecast_platform::capture::permission::PermissionProvider> permissions;
};

class MicMeter {
 public:
  explicit MicMeter(MicBackends backends);
  ~MicMeter();
  MicMeter(const MicMeter&) = delete;
  MicMeter& operator=(const MicMeter&) = delete;

  // Replaces any running capture with device `id`: none when it runs, else the error text.
  // Starts and stops are serialised; never call them on the meter's queue.
  std::optional<std::string> start(const std::string& id);
  // Ends the capture; a buffer being handled has finished when this returns; the level reads 0.
  void stop();
  float level();

  // One buffer as the capture delivers it (on the queue): read by its own format, handed on,
  // measured.
  void handle(const brindlecast_platform::capture::pulse::AudioChunk& chunk);

  const std::shared_ptr<brindlecast_platform::dispatch::Queue>& queue() const { return queue_; }

 private:
  MicBackends backends_;
  std::shared_ptr<brindlecast_platform::dispatch::Queue> queue_;
  std::mutex control_;  // serialises start and stop
  std::unique_ptr<brindlecast_platform::capture::pulse::MicStream> session_;  // guarded by control_
  std::mutex lock_;
  float level_ = 0;  // guarded by lock_
};

// The process-wide meter over PulseAudio, made on first use.
MicMeter& shared_meter();

}  // namespace brindlecast_kit
