#pragma once
// One on-device speech session: a recognition task that checks the locale, installs assets,
// starts an analyzer and reports its results; a feed that turns microphone chunks into the
// analyzer's format; a finalisation timer that forces a final result when a volatile one is left
// alone for 500 ms; and stop, which works in every state and keeps a cancelled task silent.
//
// Reports go to one callback with the interface's event kinds: 0 partial, 1 final, 2 error,
// 4 information. The task runs on a thread of its own, the timers on the global work queue, the
// feed on the microphone's queue.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "speech/port.h"

namespace brindlecast_platform::speech {

enum EventKind : int { kPartial = 0, kFinal = 1, kError = 2, kInfo = 4 };

using Report = std::function<void(int kind, const std::string& text)>;

// A streaming rate converter for mono float audio: linear interpolation between neighbouring
// input samples, averaged over the input span of each output sample when it shrinks the rate.
class RateConverter {
 public:
  RateConverter(double from, double to);
  // Appends the converted samples of `in` to `out`; the stream continues across calls.
  void convert(const float* in, std::size_t n, std::vector<float>& out);
  double from() const { return from_; }

 private:
  double from_, to_, step_;
  double pos_ = 0;  // position of the next output sample, in input samples from `prev_`
  float prev_ = 0;  // the last input sample of the previous call
  bool primed_ = false;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  struct Options {
    std::chrono::milliseconds finalize_after;
  };
  static constexpr std::chrono::milliseconds kFinalizeAfter{500};

  // `locale` empty: the user's current locale. `on_failed` runs once when the task ends with an
  // error (not for a stop).
  static std::shared_ptr<Session> create(std::shared_ptr<Recognizer> recognizer, std::string locale,
                                         Report report, std::function<void()> on_failed = {},
                                         Options options = Options{kFinalizeAfter});
  ~Session();

  // Starts the recognition task; false when no thread could be started (reported as an error,
  // without on_failed).
  bool begin();
  // One microphone chunk, interleaved by channel. Dropped unless the analyzer runs.
  void feed(const float* samples, std::size_t frames, int channels, double rate);
  // Ends the session in any state; a task still winding down reports nothing more.
  void stop();

  // Seconds of converted audio handed to the analyzer so far.
  double fed_seconds() const { return fed_seconds_.load(); }
  // For tests: waits until the task has ended.
  bool wait_ended(std::chrono::milliseconds timeout);

 private:
  Session(std::shared_ptr<Recognizer> recognizer, std::string locale, Report report,
          std::function<void()> on_failed, Options options);
  void run();
  void fail(const std::string& text);
  void arm_timer();
  void cancel_timer() { timer_generation_.fetch_add(1); }
  void say(int kind, const std::string& text);

  std::shared_ptr<Recognizer> recognizer_;
  std::string locale_;
  Report report_;
  std::function<void()> on_failed_;
  Options options_;

  std::mutex lock_;
  std::shared_ptr<Analyzer> analyzer_;  // guarded by lock_
  bool input_ = false;                  // guarded by lock_: the analyzer takes audio
  std::optional<double> dst_;           // guarded by lock_
  bool stopped_ = false;                // guarded by lock_

  std::unique_ptr<RateConverter> converter_;  // feed only
  std::vector<float> mono_, converted_;       // feed only
  std::atomic<double> fed_seconds_{0};
  std::atomic<std::uint64_t> timer_generation_{0};
  std::atomic<bool> cancelled_{false};

  std::mutex ended_mu_;
  std::condition_variable ended_cv_;
  bool ended_ = false;
};

// The "analyzer … audio … fed …" line of a result.
std::string result_line(const Transcript& t, double fed_seconds);

// The locale list as JSON text: [{"id","name"}] sorted by name (equal names in order), "[]"
// when the recogniser has not answered within `wait` or has no locales.
std::string languages_json(std::shared_ptr<Recognizer> recognizer,
                           std::chrono::milliseconds wait = std::chrono::seconds(5));

}  // namespace brindlecast_platform::speech
