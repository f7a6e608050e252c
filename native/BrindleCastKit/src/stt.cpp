// On-device speech session: PocketSphinx behind the recogniser port (platform/speech). It is
// available when a speech model is installed; the languages are the installed models. A start
// stops the current session, installs the new one's feed on the microphone and starts its task;
// a task that fails gives the microphone back to the sample sink after its error report. Starts
// and stops are serialised, and each session carries a generation so that the failure of an old
// session never touches a newer one.

#include "stt.h"

#include <mutex>

#include "kit_text.h"
#include "mic.h"
#include "speech/session.h"

namespace brindlecast_kit {

namespace speech = brindlecast_platform::speech;

namespace {

struct SpeechState {
  std::mutex mu;
  std::shared_ptr<speech::Recognizer> recognizer;  // guarded by mu
  std::shared_ptr<speech::Session> current;        // guarded by mu
  std::uint64_t generation = 0;                    // guarded by mu: of `current`
};

SpeechState& state() {
  static auto* s = new SpeechState;  // session tasks may report until the process ends
  return *s;
}

// Stops the current session, with `s.mu` held; the feed goes first so that the microphone
// returns to the sample sink.
void stop_current_locked(SpeechState& s) {
  if (!s.current) return;
  set_speech_feed(nullptr);
  s.current->stop();
  s.current.reset();
}

}  // namespace

std::shared_ptr<speech::Recognizer> speech_recognizer() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  if (!s.recognizer) s.recognizer = speech::pocketsphinx_recognizer();
  return s.recognizer;
}

void set_speech_recognizer(std::shared_ptr<speech::Recognizer> recognizer) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.recognizer = std::move(recognizer);
}

}  // namespace brindlecast_kit

extern "C" {

int32_t vc_stt_available(void) {
  try {
    return brindlecast_kit::speech_recognizer()->available() ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

int32_t vc_stt_start(const char* locale, SpeechCallback callback) {
  namespace kit = brindlecast_kit;
  try {
    auto recognizer = kit::speech_recognizer();
    if (!recognizer->available()) return 1;
    auto& s = kit::state();
    std::lock_guard lock(s.mu);
    kit::stop_current_locked(s);
    const std::uint64_t generation = ++s.generation;
    auto report = [callback](int kind, const std::string& text) {
      if (callback != nullptr) callback(kind, text.c_str());
    };
    // A failed task hands the microphone back, unless a newer session has taken over meanwhile.
    auto on_failed = [generation] {
      auto& st = kit::state();
      std::lock_guard l(st.mu);
      if (st.generation == generation && st.current) kit::set_speech_feed(nullptr);
    };
    auto session = brindlecast_platform::speech::Session::create(
        recognizer, std::string(kit::text_of(locale)), std::move(report), std::move(on_failed));
    s.current = session;
    std::weak_ptr<brindlecast_platform::speech::Session> weak = session;
    kit::set_speech_feed(std::make_shared<kit::SpeechFeed>(
        [weak](const float* samples, std::size_t frames, int channels, double rate) {
          if (auto live = weak.lock()) live->feed(samples, frames, channels, rate);
        }));
    if (!session->begin()) kit::set_speech_feed(nullptr);
    return 0;
  } catch (...) {
    return 1;
  }
}

char* vc_stt_languages(void) {
  std::string text = "[]";
  try {
    auto recognizer = brindlecast_kit::speech_recognizer();
    if (recognizer->available()) text = brindlecast_platform::speech::languages_json(recognizer);
  } catch (...) {
    text = "[]";
  }
  return brindlecast_kit::heap_copy(text);
}

void vc_stt_stop(void) {
  try {
    auto& s = brindlecast_kit::state();
    std::lock_guard lock(s.mu);
    brindlecast_kit::stop_current_locked(s);
  } catch (...) {
  }
}

}  // extern "C"
