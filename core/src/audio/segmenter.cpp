/*
 * Splits each batch into frames of at most 20 ms and compares every frame's RMS level with a
 * threshold that follows the background noise. A loud frame opens an utterance; later frames,
 * quiet ones included, are buffered until 700 ms of silence or 15 s of audio closes it. Buffer,
 * noise estimate and counters carry over between calls, so batches must arrive in stream order.
 */
#include "audio/segmenter.h"

#include <algorithm>
#include <cmath>

#include "audio/ring.h"

namespace brindlecast_core::audio {

std::vector<Seg> Segmenter::feed(std::span<const float> samples) {
  std::vector<Seg> out;
  for (std::size_t at = 0; at < samples.size(); at += kFrameSamples)
    frame(samples.subspan(at, std::min(kFrameSamples, samples.size() - at)), out);
  return out;
}

void Segmenter::frame(std::span<const float> f, std::vector<Seg>& out) {
  const std::uint64_t n = f.size();
  float squares = 0.0f;  // energies are summed in 32-bit float
  for (float s : f) squares += s * s;
  const float rms = std::sqrt(squares / static_cast<float>(n));
  // At the initial noise of 0.002 the product is 0.006, so the floor of 0.01 applies.
  const float threshold = std::max(kMinLevel, 3.0f * noise_);
  fed_ += n;

  const bool voiced = rms > threshold;
  if (voiced) {
    if (!in_speech_) {
      in_speech_ = true;
      last_partial_len_ = 0;
    }
  } else {
    noise_ = 0.95f * noise_ + 0.05f * rms;  // follows every quiet frame, also inside an utterance
    if (!in_speech_) return;
  }

  buffer_.insert(buffer_.end(), f.begin(), f.end());
  if (voiced) {
    voiced_ += n;
    last_voice_ = fed_;
  }

  const std::uint64_t silence_ms = samples_to_ms(fed_ - last_voice_);
  const std::uint64_t buffered_ms = samples_to_ms(buffer_.size());
  if (silence_ms < kEndSilenceMs && buffered_ms < kMaxLengthMs) {
    if (samples_to_ms(buffer_.size() - last_partial_len_) >= kPartialIntervalMs) {
      last_partial_len_ = buffer_.size();
      out.push_back(Seg{Seg::Kind::Partial, buffer_});
    }
    return;
  }

  std::vector<float> utterance = std::move(buffer_);
  buffer_.clear();
  // Twelve full voiced frames are 240 ms and are dropped; thirteen are 260 ms and pass.
  if (samples_to_ms(voiced_) >= kMinVoicedMs)
    out.push_back(Seg{Seg::Kind::Final, std::move(utterance)});
  in_speech_ = false;
  voiced_ = 0;
}

}  // namespace brindlecast_core::audio
