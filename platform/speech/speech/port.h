#pragma once
// The on-device speech recogniser port: what the speech session needs of a recogniser (its
// locales, assets, and an analyzer that turns a stream of mono audio into volatile and final
// results). PocketSphinx stands behind it on Linux; another recogniser replaces it by
// implementing these two interfaces. Tests drive a scripted port.

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace brindlecast_platform::speech {

// One result of an analyzer: the text of the utterance so far (volatile) or its final text, and
// the audio range it covers in seconds of the analyzer's input (NaN when unknown).
struct Transcript {
  std::string text;
  bool is_final = false;
  double start_s = NAN;
  double end_s = NAN;
};

// A running analysis. Audio goes in through yield() (unbounded buffering, never dropped) and
// results come out of next_result() in order. Every call but next_result() may come from any
// thread.
class Analyzer {
 public:
  virtual ~Analyzer() = default;
  // The sample rate of the mono float audio it wants; none when it offers no format.
  virtual std::optional<double> best_rate() = 0;
  virtual void yield(std::vector<float> samples) = 0;
  // No more input: pending text is finalised, then the results end.
  virtual void finish_input() = 0;
  // Finalises all audio received so far: the pending text comes out as a final result.
  virtual void finalize() = 0;
  // Ends the analysis now: next_result() answers "no more" at once.
  virtual void cancel_and_finish_now() = 0;
  // Blocks for the next result; none once the results have ended; an error ends them too.
  virtual brindlecast_base::Result<std::optional<Transcript>> next_result() = 0;
};

class Recognizer {
 public:
  virtual ~Recognizer() = default;
  // Whether the recogniser can be used at all on this system.
  virtual bool available() = 0;
  // Every supported locale (BCP 47, e.g. "en-US"); may take a while.
  virtual std::vector<std::string> supported_locales() = 0;
  // The supported locale equivalent to `locale`, or none.
  virtual std::optional<std::string> supported_locale(const std::string& locale) = 0;
  // The user's current locale (BCP 47).
  virtual std::string current_locale() = 0;
  // The English display name of a locale; empty when the system has none.
  virtual std::string display_name(const std::string& locale) = 0;
  // Installs what `locale` needs before an analyzer can run (nothing to do: success).
  virtual brindlecast_base::Status install_assets(const std::string& locale) = 0;
  // An analyzer for `locale` reporting volatile (interim) results too.
  virtual brindlecast_base::Result<std::unique_ptr<Analyzer>> make_analyzer(
      const std::string& locale) = 0;
};

// The input side that analyzers share: an unbounded queue of audio and finalisation marks in
// arrival order, with finish and cancel.
class InputQueue {
 public:
  struct Item {
    enum class Kind { audio, finalize, finish };
    Kind kind = Kind::audio;
    std::vector<float> samples;
  };
  void push(Item item);
  void cancel();
  bool cancelled() const { return cancelled_.load(); }
  // Blocks for the next item; none once cancelled.
  std::optional<Item> pop();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Item> items_;  // guarded by mu_
  std::atomic<bool> cancelled_{false};
};

// PocketSphinx with the models installed below `model_root` (one folder per language, e.g.
// "en-us" holding the acoustic model "en-us", "en-us.lm.bin" and a ".dict" dictionary).
std::shared_ptr<Recognizer> pocketsphinx_recognizer(
    std::string model_root = "/usr/share/pocketsphinx/model");

}  // namespace brindlecast_platform::speech
