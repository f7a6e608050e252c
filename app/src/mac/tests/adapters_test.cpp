// The speech, language-model and segmentation adapters over a scripted kit.

#include "mac/adapters.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

#include "mac/tests/fake_kit.h"

namespace brindlecast_lib::mac {
namespace {

using brindlecast_core::stt::SttEvent;
using testing::fake;
using testing::fake_api;
using namespace std::chrono_literals;

// The fake kit is shared by the tests of this file, and several compare its counters with absolute
// numbers (one stop, two frees), which hold only when each test starts from a reset.
class AdaptersTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::reset_fake(); }
};

TEST_F(AdaptersTest, LanguagesKeepObjectsWithIdAndName) {
  struct Case {
    std::optional<std::string> text;
    std::vector<brindlecast_core::stt::Language> want;
  };
  // Two degrees of damage are told apart. An entry without a "name" is dropped alone, so the first
  // row keeps en-US and loses de-DE; a "name" of the wrong type, or an element that is no object,
  // empties the whole list, en-US included.
  const Case cases[] = {
      {R"j([{"id":"en-US","name":"English (United States)"},{"id":"de-DE"}])j",
       {{"en-US", "English (United States)"}}},
      {R"([{"name":"B","id":"b","extra":"x"},{"id":"a","name":"A"}])", {{"b", "B"}, {"a", "A"}}},
      {R"([{"id":"en-US","name":"English"},{"id":"x","name":1}])", {}},
      {R"([{"id":"en-US","name":"English"},"fr"])", {}},
      {R"({"id":"en-US","name":"English"})", {}},
      {"[]", {}},
      {"not json", {}},
      {std::nullopt, {}},
  };
  for (const auto& c : cases) {
    fake().languages = c.text;
    EXPECT_EQ(AppleStt(fake_api()).languages(), c.want) << c.text.value_or("<null>");
  }
}

TEST_F(AdaptersTest, AvailabilityIsTheKitsOne) {
  fake().stt_available = 1;
  fake().llm_available = 0;
  EXPECT_TRUE(AppleStt(fake_api()).available());
  EXPECT_FALSE(AppleLm(fake_api()).available());
  // Only an answer of exactly 1 means available: 2 counts as no, so the adapters must not test for
  // non-zero.
  fake().stt_available = 2;
  fake().llm_available = 1;
  EXPECT_FALSE(AppleStt(fake_api()).available());
  EXPECT_TRUE(AppleLm(fake_api()).available());
}

// The sink captures `this`, so an Events object must stay in place and outlive the guard of the
// recognition it listens to. The tests declare it before the guard, which is therefore destroyed
// first.
struct Events {
  std::mutex mu;
  std::vector<SttEvent> got;
  brindlecast_core::stt::EventSink sink() {
    return [this](SttEvent e) {
      std::lock_guard lock(mu);
      got.push_back(std::move(e));
    };
  }
};

// The kinds map as 0 partial, 1 final, 2 error and 4 info. Kinds 3, 7 and -1 are dropped without
// an event, while a null text still delivers its error event.
TEST_F(AdaptersTest, SpeechEventsReachTheSinkByKindUntilTheGuardIsReleased) {
  Events events;
  AppleStt stt(fake_api());
  auto guard = stt.start("", events.sink());
  ASSERT_TRUE(guard);
  EXPECT_EQ(fake().locales, std::vector<std::string>{""});
  ASSERT_NE(fake().speech, nullptr);
  const SpeechCallback cb = fake().speech;
  cb(0, "hel");
  cb(3, "never");
  cb(1, "hello");
  cb(7, "never");
  cb(2, nullptr);
  cb(4, "native recognizer ready");
  cb(-1, "never");
  // Releasing the guard stops the kit once and detaches the sink. The callback pointer itself
  // stays callable, so a late call from the kit must find no sink rather than a dead one.
  guard->reset();
  EXPECT_EQ(fake().stt_stops, 1);
  cb(1, "after release");
  const std::vector<SttEvent> want = {SttEvent::partial("hel"), SttEvent::final_text("hello"),
                                      SttEvent::error(""),
                                      SttEvent::info("native recognizer ready")};
  EXPECT_EQ(events.got, want);
}

TEST_F(AdaptersTest, RefusedStartKeepsNoSink) {
  Events events;
  fake().stt_start_answer = 1;
  auto r = AppleStt(fake_api()).start("de-DE", events.sink());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), AppleStt::kUnavailable);
  // Called directly, as the kit would: a start that was refused must not leave its sink behind for
  // a later event.
  stt_event(1, "dropped");
  EXPECT_TRUE(events.got.empty());
  std::lock_guard lock(STT_EMIT.mu);
  EXPECT_EQ(STT_EMIT.sink, nullptr);
}

TEST_F(AdaptersTest, ASecondStartReplacesTheSink) {
  Events first, second;
  AppleStt stt(fake_api());
  auto a = stt.start("en-US", first.sink());
  auto b = stt.start("en-US", second.sink());
  ASSERT_TRUE(a && b);
  stt_event(1, "to the second");
  EXPECT_TRUE(first.got.empty());
  EXPECT_EQ(second.got.size(), 1u);
  b->reset();
  a->reset();
}

// The cap is 2^31 - 1 because the kit takes an int32_t. Thirty days are 2,592,000,000 ms and would
// overflow it, so they become 2,147,483,647; a negative deadline becomes 0.
TEST_F(AdaptersTest, DeadlinesAreWholeMillisecondsCappedAtThirtyTwoBits) {
  using brindlecast_core::llm::Millis;
  EXPECT_EQ(deadline_ms(std::chrono::duration_cast<Millis>(3350ms)), 3350);
  EXPECT_EQ(deadline_ms(std::chrono::duration_cast<Millis>(std::chrono::hours(24 * 30))),
            2147483647);
  EXPECT_EQ(deadline_ms(Millis(2147483647)), 2147483647);
  EXPECT_EQ(deadline_ms(Millis::max()), 2147483647);
  EXPECT_EQ(deadline_ms(Millis(0)), 0);
  EXPECT_EQ(deadline_ms(Millis(-5)), 0);
}

TEST_F(AdaptersTest, AskPassesJsonListsAndMapsTheAnswer) {
  using namespace std::string_literals;
  AppleLm lm(fake_api());
  fake().llm_answer =
      R"({"action":"switch","confidence":0.72,"target_camera_id":"wide","transition":"cut"})";
  // The `s` suffix keeps the NUL inside the string. The kit takes C strings, which end at the
  // first NUL, so the adapter removes it and "system" arrives whole instead of "sys".
  auto ok = lm.ask("sys\0tem"s, "user", {"wide", "close"}, {"cut", "dissolve"}, 3350ms);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, *fake().llm_answer);
  ASSERT_EQ(fake().asks.size(), 1u);
  EXPECT_EQ(fake().asks[0], (std::vector<std::string>{"system", "user", R"(["wide","close"])",
                                                      R"(["cut","dissolve"])"}));
  EXPECT_EQ(fake().deadlines[0], 3350);

  // An answer that starts with "ERR:" is a failure: the prefix gives way to "Apple model: " and
  // the rest is kept.
  fake().llm_answer = "ERR:timed out after 3350 ms";
  auto late = lm.ask("s", "u", {"wide"}, {"cut"}, 3350ms);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "Apple model: timed out after 3350 ms");

  // No answer at all is a success with an empty text, not an error. Three questions end with two
  // frees, one for each answer that had a text.
  fake().llm_answer.reset();
  auto none = lm.ask("s", "u", {}, {}, 10ms);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "");
  EXPECT_EQ(fake().asks[2][2], "[]");
  EXPECT_EQ(fake().frees.load(), 2);
}

TEST_F(AdaptersTest, ReasonAndPrewarmGoThroughTheKit) {
  AppleLm lm(fake_api());
  fake().llm_reason = "model_not_ready";
  EXPECT_EQ(lm.reason(), "model_not_ready");
  // The length 9 counts the NUL; without it the string would end after "be". As in ask, the NUL is
  // removed before the text goes to the kit.
  lm.prewarm(std::string("be\0 brief", 9));
  EXPECT_EQ(fake().prewarms, std::vector<std::string>{"be brief"});
}

// Rows are packed at four bytes per pixel and every byte is `v`, so frame_of(2, 2, 9) holds 16
// nines.
brindlecast_core::frame::Frame frame_of(std::uint32_t w, std::uint32_t h, std::uint8_t v) {
  brindlecast_core::frame::Frame f;
  f.width = w;
  f.height = h;
  f.data.assign(std::size_t{w} * h * 4, v);
  return f;
}

TEST_F(AdaptersTest, SegmentReturnsTheMaskAndReusesItsBuffers) {
  fake().mask_w = 4;
  fake().mask_h = 3;
  {
    VisionSegment seg(fake_api());
    auto a = seg.segment(frame_of(8, 6, 1));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->width, 4u);
    EXPECT_EQ(a->height, 3u);
    ASSERT_EQ(a->data.size(), 12u);
    EXPECT_EQ(a->data[11], 33);
    // The second frame has the size of the first, so the kit must be given the same mask and pixel
    // buffers again. The row length is 8 * 4 = 32 bytes, and the capacity is the full 1,048,576
    // bytes whatever the mask's size.
    auto b = seg.segment(frame_of(8, 6, 2));
    ASSERT_TRUE(b);
    ASSERT_EQ(fake().run_masks.size(), 2u);
    EXPECT_EQ(fake().run_masks[0], fake().run_masks[1]);
    EXPECT_EQ(fake().run_pixels[0], fake().run_pixels[1]);
    EXPECT_EQ(fake().run_bpr, (std::vector<std::int64_t>{32, 32}));
    EXPECT_EQ(fake().run_capacity, (std::vector<std::int64_t>{1048576, 1048576}));
    seg.set_quality(brindlecast_core::keying::SegQuality::Fast);
    seg.set_quality(brindlecast_core::keying::SegQuality::Balanced);
    EXPECT_EQ(fake().qualities, (std::vector<std::int32_t>{0, 1}));
  }
  EXPECT_EQ(fake().segment_destroyed, std::vector<std::int64_t>{7});
}

TEST_F(AdaptersTest, SegmentFailuresCarryTheKitsCodeAndKeepTheFrame) {
  VisionSegment seg(fake_api());
  for (const std::int32_t code : {-9, -1, -2, -3, -4}) {
    fake().segment_code = code;
    auto r = seg.segment(frame_of(2, 2, 9));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "vision error " + std::to_string(code));
  }
  // A failed run leaves the copied pixels in the scratch buffer: 2 * 2 * 4 = 16 bytes of 9.
  EXPECT_EQ(seg.scratch(), std::vector<std::uint8_t>(16, 9));
  // A mask the kit claims but could not have written whole, and a frame short of its size.
  fake().segment_code = 0;
  // 2048 * 1024 is 2,097,152 bytes, twice the capacity handed to the kit, so the result is refused
  // although the scripted code is 0.
  fake().mask_w = 2048;
  fake().mask_h = 1024;
  auto big = seg.segment(frame_of(2, 2, 9));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), "vision error -4");
  auto f = frame_of(4, 4, 1);
  // A 4 by 4 frame needs 64 bytes and has 10. The oversized mask is still scripted, so getting -1
  // and not -4 shows that the frame is checked before the mask.
  f.data.resize(10);
  auto short_frame = seg.segment(f);
  ASSERT_FALSE(short_frame);
  EXPECT_EQ(short_frame.error(), "vision error -1");
}

}  // namespace
}  // namespace brindlecast_lib::mac
