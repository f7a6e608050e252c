// The microphone's 16 kHz mono ring: the bridge's microphone sink downmixes and resamples every
// captured block into it while an outside-recogniser session collects, and the session's pump
// takes the new samples out.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <vector>

namespace brindlecast_core::audio {

inline constexpr std::uint32_t kSampleRate = 16000;

// Milliseconds of `samples` at 16 kHz, rounded down.
constexpr std::uint64_t samples_to_ms(std::uint64_t samples) {
  return samples * 1000 / kSampleRate;
}

// The downmix-and-resample state of one input stream, kept by the caller of mic_push.
struct ResampleState {
  double step = 1.0;   // input frames per output sample: max(rate / 16000, 1)
  double sum = 0.0;    // sum of mono values since the last output sample
  double count = 0.0;  // frames since the last output sample plus the carried fraction

  // The state for a stream at `rate` Hz: step from the rate, sum and count 0.
  static ResampleState for_rate(double rate);
};

// Whether mic_push keeps samples; set and cleared by the outside-recogniser session only.
extern std::atomic<bool> COLLECT;

// A fixed-capacity ring of the newest samples, with a count of every sample ever pushed.
class Ring {
 public:
  static constexpr std::size_t kCapacity = 480000;  // 30 s at 16 kHz

  // Appends the samples; the oldest beyond the capacity are dropped. `total` grows by all.
  void push(std::span<const float> samples);
  // Empties the queue; `total` stays.
  void clear();
  std::uint64_t total() const;
  std::size_t len() const;
  // The newest n samples (at most the queue's length), oldest first.
  std::vector<float> newest(std::size_t n) const;

  // For the pump, in one locked step: the samples that arrived after `position` (a value of
  // total() taken earlier; only the newest the queue still holds), and `position` moved to total.
  std::vector<float> take_since(std::uint64_t& position);

 private:
  mutable std::mutex mu_;
  std::deque<float> samples_;
  std::uint64_t total_ = 0;
};

// The process-wide microphone ring, created on first use.
Ring& MIC();

// The microphone sink's entry: when COLLECT is on, downmixes the interleaved block to mono,
// resamples it to 16 kHz with `state` and pushes the result into MIC. Never fails.
void mic_push(ResampleState& state, std::span<const float> samples, unsigned channels);

}  // namespace brindlecast_core::audio
