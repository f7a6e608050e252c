#include "audio/segmenter.h"

#include <cmath>

#include <gtest/gtest.h>

#include "audio/ring.h"
#include "audio/test_audio.h"

namespace brindlecast_core::audio {
namespace {

using namespace audio::testing;

// A segment list written as kind letter and sample count: "P19200 F27200".
std::string describe(const std::vector<Seg>& segs) {
  std::string s;
  for (const auto& g : segs) {
    if (!s.empty()) s += ' ';
    s += (g.kind == Seg::Kind::Partial ? "P" : "F") + std::to_string(g.samples.size());
  }
  return s;
}

struct SegCase {
  const char* name;
  std::vector<float> audio;
  std::string expect;  // segments of one feed call
  bool in_speech_after;
};

void PrintTo(const SegCase& c, std::ostream* os) { *os << c.name; }

class SegTable : public ::testing::TestWithParam<SegCase> {};

TEST_P(SegTable, CutsUtterances) {
  Segmenter s;
  const auto& c = GetParam();
  EXPECT_EQ(describe(s.feed(c.audio)), c.expect);
  EXPECT_EQ(s.in_speech(), c.in_speech_after);
}

INSTANTIATE_TEST_SUITE_P(
    Audio, SegTable,
    ::testing::Values(
        SegCase{"silence_only", silence(5000), "", false},
        SegCase{"short_burst_dropped", tone(200) + silence(1000), "", false},
        // 1200 ms buffered (counted from the first voiced frame) gives the first partial.
        SegCase{"partial_at_1200ms", silence(300) + tone(1200), "P19200", true},
        SegCase{"just_under_1200ms", tone(1180), "", true},
        // 1 s of speech: a partial at 1200 ms (200 ms into the pause), the final 700 ms after the
        // last voiced frame.
        SegCase{"final_after_700ms_quiet", tone(1000) + silence(1000), "P19200 F27200", false},
        SegCase{"two_utterances", tone(500) + silence(800) + tone(500, 0.2f, 300) + silence(800),
                "F19200 F19200", false},
        // 15 s without a pause: partials every 1200 ms, then a final of exactly 240000 samples.
        SegCase{
            "max_length", tone(15000),
            "P19200 P38400 P57600 P76800 P96000 P115200 P134400 P153600 P172800 P192000 P211200 "
            "P230400 F240000",
            false},
        SegCase{
            "max_length_then_new_utterance", tone(15100),
            "P19200 P38400 P57600 P76800 P96000 P115200 P134400 P153600 P172800 P192000 P211200 "
            "P230400 F240000",
            true},
        SegCase{"empty", {}, "", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Segmenter, NoiseFollowsTheSilenceLevel) {
  Segmenter s;
  EXPECT_FLOAT_EQ(s.noise(), Segmenter::kInitialNoise);
  EXPECT_TRUE(s.feed(silence(10000, 0.004f)).empty());  // constant 0.004: RMS 0.004, below 0.01
  EXPECT_NEAR(s.noise(), 0.004f, 1e-5f);
  EXPECT_FALSE(s.in_speech());
  // Raised noise raises the threshold: 3 × 0.004 = 0.012 > 0.011.
  EXPECT_TRUE(s.feed(silence(2000, 0.011f)).empty());
  EXPECT_FALSE(s.in_speech());
}

TEST(Segmenter, RmsEqualToTheThresholdIsQuiet) {
  // A one-sample frame has an RMS of exactly its magnitude; the threshold starts at 0.01.
  Segmenter at;
  const float level = Segmenter::kMinLevel;
  at.feed(std::vector<float>{level});
  EXPECT_FALSE(at.in_speech());
  Segmenter above;
  above.feed(std::vector<float>{std::nextafter(level, 1.0f)});
  EXPECT_TRUE(above.in_speech());
}

TEST(Segmenter, FramesAre320SamplesAndNothingCarriesIntoTheNextCall) {
  // 320 quiet samples and 10 at 0.03: as one frame of 330 the RMS would be 0.0052 (quiet); as a
  // frame of 320 and one of 10, the short frame is voiced.
  std::vector<float> batch = silence(20) + std::vector<float>(10, 0.03f);
  Segmenter s;
  EXPECT_TRUE(s.feed(batch).empty());
  EXPECT_TRUE(s.in_speech());
  EXPECT_EQ(s.buffered(), 10u);
  // A second call starts its own frame: 10 voiced samples stay a voiced frame of their own.
  Segmenter t;
  t.feed(std::vector<float>(300, 0.0f));
  t.feed(std::vector<float>(10, 0.03f));
  EXPECT_TRUE(t.in_speech());
  EXPECT_EQ(t.buffered(), 10u);
}

TEST(Segmenter, SplittingBatchesAtFrameBoundariesChangesNothing) {
  const auto audio = tone(900) + silence(300) + tone(2000, 0.2f) + silence(900);
  Segmenter whole;
  const std::string expect = describe(whole.feed(audio));
  EXPECT_EQ(expect, "P19200 P38400 P57600 F62400");
  Segmenter steps;  // batches of 1600 samples, as the pump takes them every 100 ms
  std::vector<Seg> got;
  for (std::size_t at = 0; at < audio.size(); at += 1600) {
    auto part = steps.feed(
        std::span<const float>(audio).subspan(at, std::min<std::size_t>(1600, audio.size() - at)));
    for (auto& g : part) got.push_back(std::move(g));
  }
  EXPECT_EQ(describe(got), expect);
}

TEST(Segmenter, FinalHoldsTheUtterancesSamples) {
  const auto speech = tone(600, 0.25f, 523.0f);
  Segmenter s;
  auto segs = s.feed(speech + silence(800));
  ASSERT_EQ(describe(segs), "P19200 F20800");  // 600 ms + 700 ms quiet passes 1200 ms
  const auto& f = segs[1].samples;
  EXPECT_EQ(std::vector<float>(f.begin(), f.begin() + static_cast<long>(speech.size())), speech);
  EXPECT_TRUE(std::all_of(f.begin() + static_cast<long>(speech.size()), f.end(),
                          [](float v) { return v == 0.0f; }));
  EXPECT_EQ(s.buffered(), 0u);
}

// Spoken words through the microphone path: espeak-ng's 22050 Hz output resampled by mic_push.
TEST(Segmenter, SpeechFromEspeakGivesPartialsAndOneFinal) {
  auto wav = espeak("The quarterly numbers are on this slide, and they look very good.");
  if (!wav) GTEST_SKIP() << "espeak-ng is not installed";
  ASSERT_EQ(wav->channels, 1);
  MIC().clear();
  COLLECT = true;
  ResampleState st = ResampleState::for_rate(wav->rate);
  std::uint64_t pos = MIC().total();
  const auto pause = tone(1500, 0.0f, 1, static_cast<int>(wav->rate));
  mic_push(st, wav->samples, 1);
  mic_push(st, pause, 1);
  COLLECT = false;
  const auto audio = MIC().take_since(pos);
  MIC().clear();
  const double expect_len = (wav->samples.size() + pause.size()) * 16000.0 / wav->rate;
  EXPECT_NEAR(static_cast<double>(audio.size()), expect_len, 2.0);

  Segmenter s;
  const auto segs = s.feed(audio);
  ASSERT_FALSE(segs.empty());
  std::size_t finals = 0, partials = 0;
  for (const auto& g : segs) (g.kind == Seg::Kind::Final ? finals : partials)++;
  const std::uint64_t speech_ms = samples_to_ms(wav->samples.size() * 16000 / wav->rate);
  // One sentence, spoken in a few seconds: one final (perhaps two if espeak pauses at the
  // comma for 700 ms, which it does not at this speed) and partials while it grows.
  EXPECT_EQ(finals, 1u) << describe(segs);
  EXPECT_GE(partials, speech_ms / 1200 - 1) << describe(segs);
  EXPECT_EQ(segs.back().kind, Seg::Kind::Final);
  EXPECT_GT(samples_to_ms(segs.back().samples.size()), speech_ms / 2);
}

}  // namespace
}  // namespace brindlecast_core::audio
