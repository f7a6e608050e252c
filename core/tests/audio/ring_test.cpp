/*
 * Tests how mic_push turns interleaved blocks into mono samples in the process-wide ring, and how
 * Ring keeps, clears and hands out samples. The MicPush tests share MIC() and COLLECT, so each
 * holds a Collecting guard that empties the ring and sets the switch, then switches off and
 * empties again. The Ring tests use rings of their own and compare the bounded contents with the
 * running total, which also serves readers as a position.
 */
#include "audio/ring.h"

#include <atomic>
#include <cmath>
#include <numeric>
#include <thread>

#include <gtest/gtest.h>

namespace brindlecast_core::audio {
namespace {

// Turns collection on for one test and leaves the process-wide ring empty around it.
struct Collecting {
  explicit Collecting(bool on = true) {
    MIC().clear();
    COLLECT.store(on);
  }
  ~Collecting() {
    // Collection goes off before the clear, so that later pushes do not refill the ring for the
    // next test.
    COLLECT.store(false);
    MIC().clear();
  }
};

// Asking for the full capacity returns whatever the ring holds, however little.
std::vector<float> ring_contents() { return MIC().newest(Ring::kCapacity); }

TEST(MicPush, CollectionOffAppendsNothingAndKeepsTheState) {
  Collecting c(false);
  const std::uint64_t total = MIC().total();
  ResampleState st = ResampleState::for_rate(44100);
  // Nonzero starting values make any reset or update of the state visible.
  st.sum = 0.25;
  st.count = 1.5;
  std::vector<float> block(882, 0.5f);
  mic_push(st, block, 2);
  EXPECT_EQ(MIC().total(), total);
  EXPECT_EQ(MIC().len(), 0u);
  EXPECT_EQ(st.sum, 0.25);
  EXPECT_EQ(st.count, 1.5);
}

TEST(MicPush, StereoAt48kHzIsTheMeanOfThreeDownmixedFrames) {
  Collecting c;
  std::vector<float> block(4800 * 2);
  // The two channels differ in sign and period, so a dropped channel or a shifted group of frames
  // would change the means.
  for (size_t f = 0; f < 4800; ++f) {
    block[2 * f] = static_cast<float>(f % 7) * 0.01f;       // left
    block[2 * f + 1] = -static_cast<float>(f % 5) * 0.02f;  // right
  }
  ResampleState st = ResampleState::for_rate(48000);
  EXPECT_EQ(st.step, 3.0);
  mic_push(st, block, 2);
  const auto out = ring_contents();
  ASSERT_EQ(out.size(), 1600u);
  for (size_t i = 0; i < out.size(); ++i) {
    double sum = 0;
    // Output 1, for example, averages frames 3, 4 and 5; 4800 frames give 1600 outputs.
    for (size_t f = 3 * i; f < 3 * i + 3; ++f)
      sum += static_cast<double>(block[2 * f] + block[2 * f + 1]) / 2;
    ASSERT_FLOAT_EQ(out[i], static_cast<float>(sum / 3)) << i;
  }
}

TEST(MicPush, At44100HzTheDivisorCarriesTheFraction) {
  Collecting c;
  ResampleState st = ResampleState::for_rate(44100);
  EXPECT_DOUBLE_EQ(st.step, 2.75625);
  // The 14 frames fall into groups of 3, 3, 3, 3 and 2. The leftover count grows by 0.24375 per
  // group to 0.975, so the fifth needs only two frames: 0.975 + 2 = 2.975, leaving 0.21875.
  std::vector<float> ones(14, 1.0f);
  mic_push(st, ones, 1);
  // Worked by hand: the counter after each output keeps count − step.
  const std::vector<double> expect = {3 / 3.0, 3 / 3.24375, 3 / 3.4875, 3 / 3.73125, 2 / 2.975};
  const auto out = ring_contents();
  ASSERT_EQ(out.size(), expect.size());
  for (size_t i = 0; i < out.size(); ++i)
    EXPECT_FLOAT_EQ(out[i], static_cast<float>(expect[i])) << i;
  EXPECT_NEAR(st.count, 0.21875, 1e-9);

  // On average one output per 2.75625 input frames.
  MIC().clear();
  // Starts from a fresh state, as the old one still carries a leftover count. 44100 / 2.75625 is
  // 16000, with one sample of tolerance for the last group.
  st = ResampleState::for_rate(44100);
  std::vector<float> second(44100, 0.1f);
  mic_push(st, second, 1);
  EXPECT_NEAR(static_cast<double>(MIC().len()), 16000.0, 1.0);
}

TEST(MicPush, LowRatesAreStoredSampleForSample) {
  Collecting c;
  ResampleState st = ResampleState::for_rate(8000);
  // The step does not drop to 0.5 for 8000 Hz: low rates are not upsampled, so 800 samples in give
  // 800 out.
  EXPECT_EQ(st.step, 1.0);
  std::vector<float> block(800);
  std::iota(block.begin(), block.end(), 0.0f);
  for (auto& v : block) v /= 1000.0f;
  mic_push(st, block, 1);
  EXPECT_EQ(ring_contents(), block);
}

TEST(MicPush, StepIsAtLeastOneForEveryRate) {
  const struct {
    double rate;
    double step;
  } cases[] = {{48000, 3.0}, {16000, 1.0},  {8000, 1.0},
               {0, 1.0},     {-44100, 1.0}, {std::nan(""), 1.0}};
  for (const auto& c : cases) EXPECT_EQ(ResampleState::for_rate(c.rate).step, c.step) << c.rate;
  // A stream whose rate is not a number is still stored sample for sample.
  Collecting on;
  ResampleState st = ResampleState::for_rate(std::nan(""));
  const std::vector<float> block = {0.1f, 0.2f, 0.3f};
  mic_push(st, block, 1);
  EXPECT_EQ(ring_contents(), block);
}

TEST(MicPush, ChannelZeroCountsAsOneAndAPartialFrameIsIgnored) {
  Collecting c;
  // At a step of 1 each frame yields one sample, which leaves the channel handling as the only
  // thing that can change the output.
  ResampleState st = ResampleState::for_rate(16000);
  const std::vector<float> mono = {0.1f, 0.2f, 0.3f};
  mic_push(st, mono, 0);
  EXPECT_EQ(ring_contents(), mono);
  MIC().clear();
  const std::vector<float> stereo = {0.1f, 0.3f, 0.5f, 0.7f, 0.9f};  // two frames and one stray
  mic_push(st, stereo, 2);
  const auto out = ring_contents();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_FLOAT_EQ(out[0], 0.2f);
  EXPECT_FLOAT_EQ(out[1], 0.6f);
}

TEST(MicPush, EmptyBlockPushesNothing) {
  Collecting c;
  ResampleState st;
  const std::uint64_t total = MIC().total();
  mic_push(st, {}, 2);
  EXPECT_EQ(MIC().total(), total);
}

TEST(MicPush, PhaseCarriesAcrossBlocks) {
  Collecting c;
  std::vector<float> block(1000);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<float>(i % 13) * 0.05f - 0.3f;
  ResampleState whole = ResampleState::for_rate(44100);
  mic_push(whole, block, 1);
  const auto one_call = ring_contents();
  MIC().clear();
  ResampleState split = ResampleState::for_rate(44100);
  // The cut falls inside a group: 136 outputs use up a count of 374.85, so about 2.15 and the sum
  // of two frames must carry into the second call.
  mic_push(split, std::span<const float>(block).first(377), 1);
  mic_push(split, std::span<const float>(block).subspan(377), 1);
  EXPECT_EQ(ring_contents(), one_call);
}

TEST(Ring, KeepsTheNewestSamplesAndCountsAll) {
  Ring ring;
  std::vector<float> big(500000);
  // Each sample equals its index, and floats hold integers of this size exactly, so a value tells
  // which sample was kept.
  std::iota(big.begin(), big.end(), 0.0f);
  ring.push(big);
  EXPECT_EQ(ring.total(), 500000u);
  ASSERT_EQ(ring.len(), Ring::kCapacity);
  const auto kept = ring.newest(Ring::kCapacity);
  // 500000 pushed less the 480000 kept puts index 20000 at the front.
  EXPECT_EQ(kept.front(), 20000.0f);
  EXPECT_EQ(kept.back(), 499999.0f);

  ring.push(std::vector<float>(10, -1.0f));  // a small push also drops from the front
  EXPECT_EQ(ring.total(), 500010u);
  EXPECT_EQ(ring.len(), Ring::kCapacity);
  EXPECT_EQ(ring.newest(Ring::kCapacity).front(), 20010.0f);
  // Eleven samples reach across the boundary between the two pushes, which checks their order as
  // well.
  EXPECT_EQ(ring.newest(11),
            (std::vector<float>{499999.0f, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1}));
}

TEST(Ring, ClearKeepsTotal) {
  Ring ring;
  ring.push(std::vector<float>(100, 0.5f));
  ring.clear();
  EXPECT_EQ(ring.len(), 0u);
  // The total survives a clear, so positions that readers saved earlier still compare correctly.
  EXPECT_EQ(ring.total(), 100u);
  EXPECT_TRUE(ring.newest(5).empty());
}

TEST(Ring, TakeSinceGivesWhatArrivedAndMovesThePosition) {
  Ring ring;
  ring.push(std::vector<float>{1, 2, 3});
  std::uint64_t pos = ring.total();
  ring.push(std::vector<float>{4, 5});
  EXPECT_EQ(ring.take_since(pos), (std::vector<float>{4, 5}));
  EXPECT_EQ(pos, 5u);
  EXPECT_TRUE(ring.take_since(pos).empty());
  // More arrived than the ring holds, or the ring was cleared: only what it holds.
  ring.push(std::vector<float>{6, 7});
  ring.clear();
  ring.push(std::vector<float>{8});
  // Three samples arrived since position 5, but the clear removed 6 and 7, so only 8 is left to
  // take.
  EXPECT_EQ(ring.take_since(pos), (std::vector<float>{8}));
  std::uint64_t ahead = ring.total() + 10;  // a position past total takes nothing
  EXPECT_TRUE(ring.take_since(ahead).empty());
  // The position is pulled back to the total, so the reader picks up the next samples pushed.
  EXPECT_EQ(ahead, ring.total());
}

TEST(Ring, PushAndTakeFromTwoThreads) {
  Ring ring;
  // 2000 blocks of 160 make 320000 samples, below the capacity of 480000, so nothing is lost even
  // if the reader runs late.
  constexpr int kBlocks = 2000;
  std::atomic<bool> done{false};
  std::thread producer([&] {
    std::vector<float> block(160, 0.25f);
    for (int i = 0; i < kBlocks; ++i) ring.push(block);
    done = true;
  });
  std::uint64_t pos = 0, taken = 0;
  while (!done.load()) taken += ring.take_since(pos).size();
  producer.join();
  // Needed after the join: blocks pushed between the loop's last take and its seeing `done` are
  // still in the ring.
  taken += ring.take_since(pos).size();
  EXPECT_EQ(taken, 160u * kBlocks);  // never more than the capacity behind, so nothing lost
  EXPECT_EQ(pos, 160u * kBlocks);
}

}  // namespace
}  // namespace brindlecast_core::audio
