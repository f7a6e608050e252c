// Cuts the 16 kHz microphone stream into utterances by signal energy, for the outside speech
// recogniser: partial segments while an utterance grows, a final segment when it ends.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace brindlecast_core::audio {

// One segment for transcription: a partial one is a copy of the utterance so far, a final one
// the utterance's whole audio.
struct Seg {
  enum class Kind { Partial, Final };
  Kind kind;
  std::vector<float> samples;
};

class Segmenter {
 public:
  static constexpr std::uint64_t kEndSilenceMs = 700;        // utterance ends after this quiet
  static constexpr std::uint64_t kPartialIntervalMs = 1200;  // new audio between two partials
  static constexpr std::uint64_t kMaxLengthMs = 15000;       // ended even without a pause
  static constexpr std::uint64_t kMinVoicedMs = 250;         // shorter utterances are dropped
  static constexpr float kMinLevel = 0.01f;                  // floor of the speech threshold (RMS)
  static constexpr float kInitialNoise = 0.002f;             // starting background estimate (RMS)
  static constexpr std::size_t kFrameSamples = 320;          // 20 ms

  // Segments the samples of one batch, in the order they arose. Every call starts a new frame.
  std::vector<Seg> feed(std::span<const float> samples);

  float noise() const { return noise_; }
  bool in_speech() const { return in_speech_; }
  std::size_t buffered() const { return buffer_.size(); }

 private:
  void frame(std::span<const float> f, std::vector<Seg>& out);

  std::vector<float> buffer_;
  std::uint64_t fed_ = 0;
  std::uint64_t voiced_ = 0;
  std::uint64_t last_voice_ = 0;
  std::uint64_t last_partial_len_ = 0;
  float noise_ = kInitialNoise;
  bool in_speech_ = false;
};

}  // namespace brindlecast_core::audio
