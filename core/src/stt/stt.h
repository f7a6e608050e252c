// Speech recognition sessions: the platform's recogniser behind `NativeStt`, or the outside
// recogniser, where a pump thread segments the microphone ring and transcribes each segment.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "audio/segmenter.h"
#include "util/result.h"

namespace brindlecast_core::stt {

// One event from a recogniser.
struct SttEvent {
  enum class Kind { Partial, Final, Error, Info };
  Kind kind;
  std::string text;

  static SttEvent partial(std::string t) { return {Kind::Partial, std::move(t)}; }
  static SttEvent final_text(std::string t) { return {Kind::Final, std::move(t)}; }
  static SttEvent error(std::string t) { return {Kind::Error, std::move(t)}; }
  static SttEvent info(std::string t) { return {Kind::Info, std::move(t)}; }
  bool operator==(const SttEvent&) const = default;
};

// "Partial", "Final", "Error", "Info".
const char* kind_name(SttEvent::Kind kind);

// Receives events; may be called from any thread. It must not wait for the owner of the
// session, because releasing a session waits for the pump thread that may be inside it.
using EventSink = std::function<void(SttEvent)>;

// Keeps a native recognition session running until it is released.
class SttGuard {
 public:
  virtual ~SttGuard() = default;
};

// A supported language: identifier and display name.
using Language = std::pair<std::string, std::string>;

// The platform's recogniser (installed by the bridge).
class NativeStt {
 public:
  virtual ~NativeStt() = default;
  virtual bool available() = 0;
  virtual std::vector<Language> languages() = 0;
  virtual Result<std::unique_ptr<SttGuard>> start(const std::string& language, EventSink sink) = 0;
};

// A transcriber for the pump: 16 kHz mono samples in, recognised text or an error text out.
class Transcribe {
 public:
  virtual ~Transcribe() = default;
  virtual Result<std::string> run(std::span<const float> samples) = 0;

  // Ends a run under way and makes later runs fail at once. A session calls it when it stops,
  // so stopping never waits for a whole recogniser run.
  void cancel() { cancelled_.store(true); }
  bool cancelled() const { return cancelled_.load(); }

 protected:
  const std::atomic<bool>* cancel_flag() const { return &cancelled_; }

 private:
  std::atomic<bool> cancelled_{false};
};

// A session's statistics, updated by the session while the coordinator reads them.
class SttStats {
 public:
  std::atomic<std::uint64_t> asr_ms{0};          // last successful final run (outside tool)
  std::atomic<std::uint64_t> end_to_text_ms{0};  // end of speech to final text (outside tool)
  std::atomic<std::uint64_t> finals{0};
  std::atomic<std::uint64_t> errors{0};
  std::atomic<bool> listening{false};

  std::optional<std::string> last_error() const;
  void set_last_error(std::optional<std::string> text);

 private:
  mutable std::mutex mu_;
  std::optional<std::string> last_error_;
};

// The tool output filter: whitespace collapsed to single spaces and trimmed; none when that is
// empty, wholly in parentheses or square brackets, or holds a music note (U+266A).
std::optional<std::string> clean(std::string_view text);

// The pump's state and one step of it; owned by the pump thread (tests drive it directly).
class Pump {
 public:
  static constexpr std::uint64_t kEndSilenceMs = 700;
  static constexpr std::uint64_t kStepMs = 100;

  // `position` is the ring total up to which samples count as taken.
  Pump(std::shared_ptr<Transcribe> transcriber, std::shared_ptr<SttStats> stats, EventSink sink,
       std::uint64_t position);

  // Takes the new ring samples, segments them and transcribes the newest segment (the newest
  // final one when there is any), emitting the events.
  void step();

  const std::string& last_partial() const { return last_partial_; }
  std::uint64_t position() const { return position_; }

 private:
  audio::Segmenter segmenter_;
  std::string last_partial_;
  std::shared_ptr<Transcribe> transcriber_;
  std::shared_ptr<SttStats> stats_;
  EventSink sink_;
  std::uint64_t position_;
};

// One running recognition session. Releasing it stops the session; with a pump thread that
// waits for the thread's current step (up to one transcription run).
class Stt {
 public:
  // An outside-recogniser session: clears the ring, switches collection on and starts the pump
  // thread "ruru-stt". Fails (with collection off again) when the thread cannot be started.
  static Result<std::unique_ptr<Stt>> start(std::shared_ptr<Transcribe> transcriber,
                                            EventSink sink);
  // A native session; its events update the statistics on their way to `sink`. A start failure
  // gives the recogniser's error text unchanged.
  static Result<std::unique_ptr<Stt>> start_native(NativeStt& native, const std::string& language,
                                                   EventSink sink);

  ~Stt();
  Stt(const Stt&) = delete;
  Stt& operator=(const Stt&) = delete;

  const std::shared_ptr<SttStats>& stats() const { return stats_; }

 private:
  Stt() = default;

  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<SttStats> stats_ = std::make_shared<SttStats>();
  std::optional<std::thread> thread_;
  std::shared_ptr<Transcribe> transcriber_;  // cancelled when the session stops
  std::unique_ptr<SttGuard> guard_;
  const char* engine_ = "native";  // for the log lines
  bool started_ = false;
};

}  // namespace brindlecast_core::stt
