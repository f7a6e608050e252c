// Microphone meter and sample sink over PulseAudio: the record stream delivers 16 kHz mono float
// chunks on the "ruru.mic" queue; each is handed to the speech feed or the sample sink and sets
// the level (root mean square times 4, at most 1).

#include "mic.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <utility>

#include "kit_text.h"

namespace brindlecast_kit {

namespace pulse = brindlecast_platform::capture::pulse;
namespace permission = brindlecast_platform::capture::permission;

namespace {

// Atomic because the sink is set from outside while handle() reads it for each buffer that has no
// feed.
std::atomic<MicSampleSink> g_sink{nullptr};

struct FeedSlot {
  std::mutex mu;
  std::shared_ptr<SpeechFeed> feed;  // guarded by mu
};

FeedSlot& feed_slot() {
  static auto* slot = new FeedSlot;  // read on the microphone queue until the process ends
  return *slot;
}

// Returns a counted reference taken under the lock. The feed then runs without the lock and stays
// alive even if set_speech_feed replaces it meanwhile, so a replaced feed may still finish the
// buffer it is working on.
std::shared_ptr<SpeechFeed> current_feed() {
  auto& slot = feed_slot();
  std::lock_guard lock(slot.mu);
  return slot.feed;
}

}  // namespace

void set_speech_feed(std::shared_ptr<SpeechFeed> feed) {
  auto& slot = feed_slot();
  std::shared_ptr<SpeechFeed> old;
  {
    std::lock_guard lock(slot.mu);
    // Only the swap happens under the lock. Destroying a feed can run arbitrary code, and if that
    // code came back to this slot with the mutex held it would deadlock.
    old = std::exchange(slot.feed, std::move(feed));
  }
  // `old` is released outside the lock.
}

bool speech_feed_installed() { return current_feed() != nullptr; }

void set_mic_sink(MicSampleSink sink) { g_sink.store(sink); }

MicMeter::MicMeter(MicBackends backends)
    : backends_(std::move(backends)),
      queue_(brindlecast_platform::dispatch::Queue::serial("ruru.mic")) {}

MicMeter::~MicMeter() { stop(); }

// The old capture ends before the new device is checked, so a start that returns an error leaves
// no capture running. `control_` is held throughout, which keeps a concurrent stop() from seeing a
// half-made session.
std::optional<std::string> MicMeter::start(const std::string& id) {
  std::lock_guard control(control_);
  if (session_) {
    session_->stop();
    session_.reset();
    // The queue is serial, so this empty task returns only after the buffers queued before it.
    // Without the wait, an old buffer could overwrite the level reset below.
    queue_->sync([] {});
  }
  {
    std::lock_guard lock(lock_);
    level_ = 0;
  }
  // Asks with the prompt flag set. Unlike in the source listing, a missing provider counts as
  // refused.
  if (!backends_.permissions ||
      permission::permission_code(*backends_.permissions, permission::Media::microphone, true) !=
          permission::kGranted) {
    return std::string(kMicPermissionError);
  }
  bool found = false;
  // An empty id is never looked up and ends as "not found", as does a missing recorder.
  if (backends_.microphones && !id.empty()) {
    for (const auto& m : backends_.microphones->microphones()) {
      if (m.id == id) {
        found = true;
        break;
      }
    }
  }
  if (!found || !backends_.recorder) return std::string(kMicNotFound);
  // The callback holds a plain `this`. The destructor's stop() ends the stream and drains the
  // queue before the members go away.
  auto stream =
      backends_.recorder->open(id, queue_, [this](const pulse::AudioChunk& c) { handle(c); });
  if (!stream) {
    if (stream.error().kind == pulse::OpenError::Kind::refused) return std::string(kMicRefused);
    return kMicUnavailable + stream.error().description;
  }
  session_ = std::move(*stream);
  return std::nullopt;
}

void MicMeter::stop() {
  std::lock_guard control(control_);
  if (session_) {
    session_->stop();
    session_.reset();
  }
  // Must come before the level reset: a buffer still in handle() would otherwise store its level
  // after the 0. Called on the meter's own queue, this would wait for itself.
  queue_->sync([] {});  // a buffer being handled has finished
  std::lock_guard lock(lock_);
  level_ = 0;
}

float MicMeter::level() {
  std::lock_guard lock(lock_);
  return level_;
}

void MicMeter::handle(const pulse::AudioChunk& chunk) {
  // A rejected buffer leaves the level as it was. The size check also guarantees at least one
  // sample, so the mean below never divides by zero.
  if (!chunk.format.is_float || chunk.data == nullptr || chunk.bytes < sizeof(float)) return;
  const auto* samples = static_cast<const float*>(chunk.data);
  const std::size_t count = chunk.bytes / sizeof(float);
  const int channels =
      chunk.format.non_interleaved || chunk.format.channels < 2
          ? 1
          : static_cast<int>(std::min<std::uint32_t>(chunk.format.channels, 1u << 16));
  // An incomplete last frame is not handed on: 1023 stereo floats make 511 frames. The level still
  // counts all 1023.
  const std::size_t frames = count / static_cast<std::size_t>(channels);
  if (auto feed = current_feed()) {
    (*feed)(samples, frames, channels, chunk.format.rate);
  } else if (MicSampleSink sink = g_sink.load()) {
    // The sink takes a 32-bit frame count, so a larger one is capped instead of wrapping to a
    // negative number.
    const auto n = static_cast<std::int32_t>(std::min<std::size_t>(frames, INT32_MAX));
    sink(samples, n, channels, chunk.format.rate);
  }
  // Measures the samples of all channels together. A steady amplitude of 0.1 gives 0.4, and from
  // 0.25 upward the level stays at 1.
  double sum = 0;
  for (std::size_t i = 0; i < count; ++i) sum += static_cast<double>(samples[i]) * samples[i];
  const float level =
      static_cast<float>(std::min(std::sqrt(sum / static_cast<double>(count)) * 4.0, 1.0));
  // Taken only for the store, so a slow feed or sink does not block level().
  std::lock_guard lock(lock_);
  level_ = level;
}

MicMeter& shared_meter() {
  // Never destroyed: the queue may still be handing a buffer over while the process ends.
  static auto* meter = new MicMeter(MicBackends{std::make_shared<pulse::PulseLister>(),
                                                std::make_shared<pulse::PulseRecorder>(),
                                                permission::system_permissions()});
  return *meter;
}

}  // namespace brindlecast_kit

extern "C" {

// Null means the capture runs; otherwise the caller frees the error text with vc_free. A null
// `device_id` reads as empty.
char* vc_mic_start(const char* device_id) {
  try {
    auto error =
        brindlecast_kit::shared_meter().start(std::string(brindlecast_kit::text_of(device_id)));
    return error ? brindlecast_kit::heap_copy(*error) : nullptr;
  } catch (const std::exception& e) {
    // Exceptions are turned into a text here so that they do not cross the C interface.
    return brindlecast_kit::heap_copy(std::string(brindlecast_kit::kMicUnavailable) + e.what());
  }
}

void vc_mic_stop(void) { brindlecast_kit::shared_meter().stop(); }

float vc_mic_level(void) { return brindlecast_kit::shared_meter().level(); }

void vc_mic_set_sink(MicSampleSink sink) { brindlecast_kit::set_mic_sink(sink); }

}  // extern "C"
