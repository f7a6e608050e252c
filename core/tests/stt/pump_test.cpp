/*
 * Pushes synthetic tone and silence into the ring, calls the pump's step on the test's own thread,
 * then reads which samples were transcribed and which events came out. A step uses up one scripted
 * answer when it runs the transcriber, so the answer is queued before the step. Audio is 16
 * samples per ms; partials fall at multiples of 1200 ms of an utterance, and a final includes 700
 * ms of the pause that ended it.
 */
#include <gtest/gtest.h>

#include "audio/ring.h"
#include "audio/test_audio.h"
#include "stt/helpers.h"
#include "stt/stt.h"

namespace brindlecast_core::stt {
namespace {

using namespace stt::testing;
using namespace audio::testing;
using Kind = SttEvent::Kind;

// Drives Pump::step by hand over the process-wide ring.
class SttPump : public ::testing::Test {
 protected:
  SttPump() { audio::MIC().clear(); }
  ~SttPump() override { audio::MIC().clear(); }

  void push(const std::vector<float>& samples) { audio::MIC().push(samples); }

  std::shared_ptr<ScriptedTranscriber> tr_ = std::make_shared<ScriptedTranscriber>();
  std::shared_ptr<SttStats> stats_ = std::make_shared<SttStats>();
  EventLog log_;
  // Declared last because its initialiser uses the three members above. Starting at the ring's
  // current total keeps samples from earlier tests out of the first step.
  Pump pump_{tr_, stats_, log_.sink(), audio::MIC().total()};
};

TEST_F(SttPump, OfTwoFinalsInOneStepOnlyTheNewerIsTranscribed) {
  const auto second = tone(600, 0.3f, 300.0f);
  push(tone(500) + silence(800) + second + silence(800));  // segments F19200 P19200 F20800
  tr_->answer(std::string(" second one "));
  pump_.step();
  const auto runs = tr_->runs();
  ASSERT_EQ(runs.size(), 1u);
  // 600 ms of tone and 700 ms of pause make 1300 ms, times 16 is 20800 samples. The older final
  // would have had 19200.
  ASSERT_EQ(runs[0].size(), 20800u);
  EXPECT_EQ(std::vector<float>(runs[0].begin(), runs[0].begin() + static_cast<long>(second.size())),
            second);
  EXPECT_EQ(log_.texts(Kind::Final), std::vector<std::string>{"second one"});
  EXPECT_EQ(stats_->finals.load(), 1u);
}

TEST_F(SttPump, AFinalBeatsANewerPartialOfTheSameStep) {
  const auto first = tone(500);
  push(first + silence(800) + tone(1300, 0.3f, 300.0f));  // segments F19200 P19200
  tr_->answer(std::string("the final"));
  pump_.step();
  const auto runs = tr_->runs();
  ASSERT_EQ(runs.size(), 1u);
  ASSERT_EQ(runs[0].size(), 19200u);
  EXPECT_EQ(std::vector<float>(runs[0].begin(), runs[0].begin() + static_cast<long>(first.size())),
            first);
  EXPECT_EQ(log_.texts(Kind::Final), std::vector<std::string>{"the final"});
  EXPECT_TRUE(log_.texts(Kind::Partial).empty());
}

TEST_F(SttPump, PartialsAreEmittedOncePerTextAndAgainAfterAFinal) {
  // Four runs give only two partial events: the second answer cleans to the text already shown and
  // is held back, while the final in between makes the same text new again.
  const struct Step {
    std::vector<float> audio;
    const char* answer;
  } steps[] = {
      {tone(1300), "hello  there"},    // partial 1200 ms
      {tone(1200), "hello there"},     // partial 2400 ms, same text
      {silence(800), "Hello there."},  // final
      {tone(1300), "hello there"},     // new utterance: same text as before the final
  };
  for (const auto& s : steps) {
    push(s.audio);
    tr_->answer(std::string(s.answer));
    pump_.step();
  }
  EXPECT_EQ(tr_->runs().size(), 4u);
  EXPECT_EQ(log_.texts(Kind::Partial), (std::vector<std::string>{"hello there", "hello there"}));
  EXPECT_EQ(log_.texts(Kind::Final), std::vector<std::string>{"Hello there."});
  EXPECT_EQ(pump_.last_partial(), "hello there");
}

TEST_F(SttPump, AFinalThatCleansToNothingClearsTheLastPartial) {
  push(tone(1300));
  tr_->answer(std::string("words"));
  pump_.step();
  push(silence(800));
  tr_->answer(std::string("[BLANK_AUDIO]"));
  pump_.step();
  // The cleaned answer is empty, so no final is sent or counted, yet the utterance is over: the
  // remembered partial must go, or the same words in the next utterance would be taken for a
  // repeat.
  EXPECT_EQ(pump_.last_partial(), "");
  EXPECT_TRUE(log_.texts(Kind::Final).empty());
  EXPECT_EQ(stats_->finals.load(), 0u);
  push(tone(1300));
  tr_->answer(std::string("words"));
  pump_.step();
  EXPECT_EQ(log_.texts(Kind::Partial), (std::vector<std::string>{"words", "words"}));
}

TEST_F(SttPump, AFailedRunIsCountedStoredAndReported) {
  push(tone(1300));
  tr_->answer(std::string("so far"));
  pump_.step();
  push(tone(1200));
  tr_->answer(Err(std::string("exited with 1")));
  pump_.step();
  EXPECT_EQ(stats_->errors.load(), 1u);
  EXPECT_EQ(stats_->last_error(), "exited with 1");
  EXPECT_EQ(log_.texts(Kind::Error), std::vector<std::string>{"exited with 1"});
  // A failed run leaves the remembered partial as it was, so the text on show still matches it.
  EXPECT_EQ(pump_.last_partial(), "so far");
  const auto infos = log_.texts(Kind::Info);
  ASSERT_EQ(infos.size(), 2u);
  EXPECT_TRUE(
      like(infos[1], "whisper partial · audio 2400 ms · asr {n} ms · queue {n} ms · FAILED"))
      << infos[1];

  // A successful final clears the error and records its timings.
  push(silence(800));
  tr_->set_before_answer([] { std::this_thread::sleep_for(30ms); });  // a run that takes a while
  tr_->answer(std::string("done"));
  pump_.step();
  EXPECT_EQ(stats_->last_error(), std::nullopt);
  EXPECT_EQ(stats_->finals.load(), 1u);
  EXPECT_GE(stats_->asr_ms.load(), 30u);
  // The time to text includes the 700 ms of pause needed to end the utterance plus the 30 ms the
  // hook sleeps, hence at least 730.
  EXPECT_GE(stats_->end_to_text_ms.load(), 730u);
  EXPECT_LT(stats_->end_to_text_ms.load(), 700u + 10000u);
  EXPECT_TRUE(like(log_.texts(Kind::Info).back(),
                   "whisper final · audio 3200 ms · asr {n} ms · queue {n} ms"));
  // Info comes before the result of its run.
  const auto ev = log_.events();
  ASSERT_GE(ev.size(), 2u);
  EXPECT_EQ(ev[ev.size() - 2].kind, Kind::Info);
  EXPECT_EQ(ev.back(), SttEvent::final_text("done"));
}

TEST_F(SttPump, NothingNewOrOnlyQuietMeansNoRun) {
  pump_.step();
  push(silence(3000));
  pump_.step();
  EXPECT_TRUE(tr_->runs().empty());
  EXPECT_TRUE(log_.events().empty());
  // Quiet audio is consumed even though nothing was run, so it is not segmented again by the next
  // step.
  EXPECT_EQ(pump_.position(), audio::MIC().total());
}

TEST_F(SttPump, OnlyTheNewest30SecondsOfALongGapAreSegmented) {
  // 40 s since the last step: the first 10 s (an utterance that would end in a final) are gone,
  // so the step sees quiet and then 14 s of speech still going on.
  push(tone(10000) + silence(16000) + tone(14000, 0.3f, 300.0f));
  pump_.step();
  const auto runs = tr_->runs();
  ASSERT_EQ(runs.size(), 1u);
  // 14 s of speech passes eleven partial marks: 11 * 1200 = 13200 ms, times 16 is 211200 samples.
  // The twelfth would need 14400 ms.
  EXPECT_EQ(runs[0].size(), 211200u);  // the newest partial, 13200 ms
  EXPECT_TRUE(log_.texts(Kind::Info).at(0).starts_with("whisper partial · audio 13200 ms · asr "));
}

}  // namespace
}  // namespace brindlecast_core::stt
