#include "audio/ring.h"

#include <algorithm>
#include <cmath>

namespace brindlecast_core::audio {

std::atomic<bool> COLLECT{false};

ResampleState ResampleState::for_rate(double rate) {
  // fmax, not std::max: a rate that is not a number still gives step 1, so the stream is kept
  // sample for sample instead of never producing an output sample.
  return ResampleState{std::fmax(rate / kSampleRate, 1.0), 0.0, 0.0};
}

void Ring::push(std::span<const float> samples) {
  std::lock_guard lock(mu_);
  total_ += samples.size();
  // Only the newest kCapacity samples of one push can stay; skip the rest before appending.
  if (samples.size() >= kCapacity) {
    samples_.clear();
    samples = samples.last(kCapacity);
  }
  samples_.insert(samples_.end(), samples.begin(), samples.end());
  if (samples_.size() > kCapacity)
    samples_.erase(samples_.begin(), samples_.begin() + (samples_.size() - kCapacity));
}

void Ring::clear() {
  std::lock_guard lock(mu_);
  samples_.clear();
}

std::uint64_t Ring::total() const {
  std::lock_guard lock(mu_);
  return total_;
}

std::size_t Ring::len() const {
  std::lock_guard lock(mu_);
  return samples_.size();
}

std::vector<float> Ring::newest(std::size_t n) const {
  std::lock_guard lock(mu_);
  n = std::min(n, samples_.size());
  return std::vector<float>(samples_.end() - static_cast<std::ptrdiff_t>(n), samples_.end());
}

std::vector<float> Ring::take_since(std::uint64_t& position) {
  std::lock_guard lock(mu_);
  const std::uint64_t fresh = total_ > position ? total_ - position : 0;
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(fresh, samples_.size()));
  position = total_;
  return std::vector<float>(samples_.end() - static_cast<std::ptrdiff_t>(n), samples_.end());
}

Ring& MIC() {
  static Ring ring;
  return ring;
}

void mic_push(ResampleState& state, std::span<const float> samples, unsigned channels) {
  if (!COLLECT.load(std::memory_order_relaxed)) return;
  channels = std::max(channels, 1u);
  const std::size_t frames = samples.size() / channels;
  std::vector<float> out;
  out.reserve(static_cast<std::size_t>(static_cast<double>(frames) / state.step) + 1);
  for (std::size_t f = 0; f < frames; ++f) {
    float frame_sum = 0.0f;  // the channels are added in 32-bit float
    for (unsigned c = 0; c < channels; ++c) frame_sum += samples[f * channels + c];
    const double mono = static_cast<double>(frame_sum) / channels;
    state.sum += mono;
    state.count += 1.0;
    if (state.count >= state.step) {
      // The divisor is the counter itself, carried fraction included.
      out.push_back(static_cast<float>(state.sum / state.count));
      state.sum = 0.0;
      state.count -= state.step;
    }
  }
  MIC().push(out);
}

}  // namespace brindlecast_core::audio
