// The capture bridge over a scripted kit: descriptions handed to the kit, error mapping, the
// handle's control and release, frames and status texts into the source's cells, the listing,
// the microphone start and the microphone sink.

#include "mac/capture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "audio/ring.h"
#include "mac/tests/fake_kit.h"
#include "log/log.h"
#include "mac/text.h"

namespace brindlecast_lib::mac {
namespace {

using brindlecast_core::config::SourceKind;
using brindlecast_core::config::SourceSpec;
using brindlecast_core::error::ErrorKind;
using brindlecast_core::frame::FrameSlot;
using brindlecast_core::sources::SourceStatus;
using testing::fake;
using testing::fake_api;

// Each test starts from a fresh script with prompts switched off. PROMPTS_ALLOWED is process-wide,
// so TearDown puts it back to false even when a test fails half-way, and later tests don't inherit
// a true value.
class CaptureBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::reset_fake();
    PROMPTS_ALLOWED.store(false);
  }
  void TearDown() override { PROMPTS_ALLOWED.store(false); }

  // GoogleTest builds a new fixture for each test, so these cells start empty. The tests keep
  // their own references and read what the bridge wrote after the provider and handle have used
  // them.
  std::shared_ptr<FrameSlot> slot = std::make_shared<FrameSlot>();
  std::shared_ptr<SourceStatus> status = std::make_shared<SourceStatus>();
  MacCaptureProvider provider{fake_api()};
};

TEST(TextTest, CstringRemovesEveryNul) {
  using namespace std::string_literals;
  // The s suffix keeps the literal's full length of six characters; a plain literal would end at
  // the first NUL and prove nothing.
  EXPECT_EQ(cstring("a\0b\0\0c"s), "abc");
  EXPECT_EQ(cstring("\0\0"s), "");
  EXPECT_EQ(cstring(""), "");
  EXPECT_EQ(cstring("plain"), "plain");
}

TEST(TextTest, TakeStringReplacesInvalidUtf8AndReleasesTheText) {
  testing::reset_fake();
  // fake_free counts only non-null texts, so the count of 0 holds whether or not the bridge passes
  // the null on.
  EXPECT_EQ(take_string(nullptr, fake_api()), "");
  EXPECT_EQ(fake().frees.load(), 0);
  // The literal is split because a hex escape takes every hex digit after it, so \xffb would be
  // read as one escape. The bytes EF BF BD are U+FFFD, the replacement character.
  EXPECT_EQ(take_string(strdup("a\xff"
                               "b"),
                        fake_api()),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(take_string(strdup("caf\xC3\xA9"), fake_api()), "caf\xC3\xA9");
  EXPECT_EQ(fake().frees.load(), 2);
}

TEST_F(CaptureBridgeTest, NativeKindsHandTheirJsonFormWithPromptToTheKit) {
  using namespace std::string_literals;
  struct Case {
    SourceKind kind;
    bool prompts;
    const char* spec;
  };
  // NULs are dropped before the JSON is written, neither escaped nor ending the text: "us\0b"
  // arrives as "usb".
  const Case cases[] = {
      {SourceKind::Webcam{"usb-1"}, false,
       R"({"type":"webcam","device_id":"usb-1","prompt":false})"},
      {SourceKind::Webcam{"us\0b"s}, true, R"({"type":"webcam","device_id":"usb","prompt":true})"},
      {SourceKind::Display{3}, true, R"({"type":"display","display_id":3,"prompt":true})"},
      {SourceKind::Window{9, "Edi\0tor"s, "notes"}, false,
       R"({"type":"window","window_id":9,"app":"Editor","title":"notes","prompt":false})"},
      {SourceKind::File{"/v/\0a.mp4"s}, false,
       R"({"type":"video_file","path":"/v/a.mp4","prompt":false})"},
  };
  for (const auto& c : cases) {
    testing::reset_fake();
    PROMPTS_ALLOWED.store(c.prompts);
    // The handle dies at the end of the iteration, so its stop is recorded in this case's script
    // and wiped by the next reset.
    auto handle = provider.start(SourceSpec{"s", "S", c.kind}, slot, status);
    ASSERT_TRUE(handle) << c.spec;
    ASSERT_NE(*handle, nullptr);
    ASSERT_EQ(fake().specs.size(), 1u);
    EXPECT_EQ(fake().specs[0], c.spec);
    EXPECT_EQ(fake().fps[0], 30);
    EXPECT_NE(fake().ctxs[0], nullptr);
  }
}

TEST_F(CaptureBridgeTest, RetriesNeverPrompt) {
  // With prompts allowed, a plain start of a display sends true, as in the cases above. The false
  // below shows that start_without_prompt overrides the switch.
  PROMPTS_ALLOWED.store(true);
  auto handle =
      provider.start_without_prompt(SourceSpec{"s", "S", SourceKind::Display{1}}, slot, status);
  ASSERT_TRUE(handle);
  EXPECT_EQ(fake().specs.at(0), R"({"type":"display","display_id":1,"prompt":false})");
}

TEST_F(CaptureBridgeTest, RendererGetsThePassiveHandleAndNoKitCall) {
  auto handle = provider.start(SourceSpec{"renderer", "R", SourceKind::Renderer{}}, slot, status);
  ASSERT_TRUE(handle);
  ASSERT_NE(*handle, nullptr);
  // The fake's default answer is 1, which a native handle would report as true, so false means the
  // command did not reach the kit.
  EXPECT_FALSE((*handle)->control("pause", 1));
  EXPECT_EQ(status->get(), "waiting for renderer");
  EXPECT_TRUE(fake().specs.empty());
}

TEST_F(CaptureBridgeTest, TestPatternPublishesTheBuiltInPattern) {
  auto handle = provider.start(SourceSpec{"tp", "T", SourceKind::TestPattern{}}, slot, status);
  ASSERT_TRUE(handle);
  // Nothing in the test drives the pattern, so its frames arrive from another thread. The limit of
  // 10 s makes a silent pattern fail at the frame check below, not hang.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (slot->frames() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  const auto frame = slot->latest();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->width, 1280u);
  EXPECT_EQ(frame->height, 720u);
  EXPECT_EQ(status->get(), "running");
  EXPECT_TRUE(fake().specs.empty());
}

TEST_F(CaptureBridgeTest, KitRefusalsMapToPermissionOrBackendErrors) {
  struct Case {
    std::optional<std::string> text;
    ErrorKind kind;
    std::string carried;
  };
  // The match is case-sensitive: lower-case "permission" anywhere in the text gives Permission,
  // while "Permission denied" falls to Backend. A refusal without a text is a Backend error with
  // an empty text.
  const Case cases[] = {
      {"Camera permission not granted (System Settings)", ErrorKind::Permission,
       "Camera permission not granted (System Settings)"},
      {"no permission here", ErrorKind::Permission, "no permission here"},
      {"Permission denied", ErrorKind::Backend, "Permission denied"},
      {"camera not found or disconnected", ErrorKind::Backend, "camera not found or disconnected"},
      {std::nullopt, ErrorKind::Backend, ""},
  };
  for (const auto& c : cases) {
    testing::reset_fake();
    // Failing without a text needs its own flag, because an unset start_error means that the start
    // succeeds.
    if (c.text)
      fake().start_error = c.text;
    else
      fake().start_error_null = true;
    auto r = provider.start(SourceSpec{"s", "S", SourceKind::Webcam{"x"}}, slot, status);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind) << c.carried;
    EXPECT_EQ(r.error().text(), c.carried);
    // The kit's error text must be freed once after it is copied into the error; with a null text
    // there is nothing to free.
    EXPECT_EQ(fake().frees.load(), c.text ? 1 : 0);
  }
}

TEST_F(CaptureBridgeTest, ControlIsTrueOnlyForOneAndValuesAreCutToThirtyTwoBits) {
  auto handle = provider.start(SourceSpec{"f", "F", SourceKind::File{"/a.mp4"}}, slot, status);
  ASSERT_TRUE(handle);
  auto& h = **handle;
  fake().control_answer = 1;
  EXPECT_TRUE(h.control("pause", 1));
  fake().control_answer = 0;
  EXPECT_FALSE(h.control("loop", 0));
  fake().control_answer = 2;
  // Values are clamped, not truncated: the low 32 bits of 2^40 are 0, but the kit gets 2147483647.
  EXPECT_FALSE(h.control("seek", std::int64_t{1} << 40));
  EXPECT_FALSE(h.control(std::string("re\0start", 8), -(std::int64_t{1} << 40)));
  EXPECT_EQ(fake().commands, (std::vector<std::string>{"pause", "loop", "seek", "restart"}));
  // The lowest value is written as a subtraction because 2147483648 does not fit an int literal.
  EXPECT_EQ(fake().values, (std::vector<std::int32_t>{1, 0, 2147483647, -2147483647 - 1}));
}

// Releasing the handle stops the capture while its context is still alive.
TEST_F(CaptureBridgeTest, ReleaseStopsTheCaptureBeforeTheContextGoes) {
  // The fake calls this hook from inside capture_stop. Had the context been freed first, on_status
  // would write through a dangling pointer; the text "stopping" in the cell shows that it was
  // still usable.
  fake().on_stop = [](void* ctx) { on_status(ctx, "stopping"); };  // uses the context
  auto handle = provider.start(SourceSpec{"s", "S", SourceKind::Display{1}}, slot, status);
  ASSERT_TRUE(handle);
  handle->reset();
  // 41 is the first id handed out after a reset.
  EXPECT_EQ(fake().stopped, (std::vector<std::int64_t>{41}));
  EXPECT_EQ(status->get(), "stopping");
}

TEST_F(CaptureBridgeTest, FramesArePublishedPackedAndMalformedOnesIgnored) {
  Ctx ctx{slot, status};
  // Three rows of 16 bytes, each with 8 bytes of pixels (2 x 4) and 8 of zero padding. Byte i of
  // row y holds y * 10 + i, so a byte's value tells where it came from.
  std::vector<std::uint8_t> px(3 * 16, 0);
  for (std::size_t y = 0; y < 3; ++y)
    for (std::size_t i = 0; i < 8; ++i) px[y * 16 + i] = static_cast<std::uint8_t>(y * 10 + i);
  on_frame(&ctx, 2, 3, 16, px.data(), 77);
  auto f = slot->latest();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->width, 2u);
  EXPECT_EQ(f->height, 3u);
  EXPECT_EQ(f->ts_ns, 77u);
  ASSERT_EQ(f->data.size(), 24u);
  // Packed, byte 8 is the start of row 1, 1 * 10 + 0 = 10; with the padding left in it would be 0.
  // Byte 23 is the last of row 2, 2 * 10 + 7 = 27.
  EXPECT_EQ(f->data[8], 10);
  EXPECT_EQ(f->data[23], 27);
  // An unchanged value after the calls below shows that none of them published a frame.
  const auto seq = slot->seq();
  on_frame(&ctx, 2, 3, -16, px.data(), 78);
  on_frame(&ctx, 2, 3, 4, px.data(), 79);  // shorter than a row
  on_frame(&ctx, 2, 3, 16, nullptr, 80);
  on_frame(&ctx, 0, 3, 16, px.data(), 81);
  on_frame(&ctx, 2, 0xFFFFFFFF, std::int64_t{1} << 62, px.data(), 82);  // overflowing length
  on_frame(nullptr, 2, 3, 16, px.data(), 83);
  EXPECT_EQ(slot->seq(), seq);
}

TEST_F(CaptureBridgeTest, StatusTextsOtherThanRunningClearTheCellAndWarn) {
  struct Case {
    const char* text;
    bool keeps;
  };
  // The cell is kept for texts that start with lower-case "running", whatever follows. An empty
  // text and "Running" count as stopped.
  const Case cases[] = {{"running", true},
                        {"running 1280x720@30", true},
                        {"running \xC2\xB7 paused", true},
                        {"", false},
                        {"Running", false},
                        {"camera disconnected", false},
                        {"unavailable: window minimized, hidden or closed", false}};
  Ctx ctx{slot, status};
  std::vector<std::uint8_t> px(16, 1);
  for (const auto& c : cases) {
    // A new log capture for each case keeps the count at one event, which also shows that on_frame
    // logs nothing for a good frame.
    brindlecast_core::log::ScopedCapture cap;
    // The slot is filled again each time, since an earlier case may have cleared it and an empty
    // slot would pass the false cases unearned.
    on_frame(&ctx, 2, 2, 8, px.data(), 1);
    on_status(&ctx, c.text);
    EXPECT_EQ(static_cast<bool>(slot->latest()), c.keeps) << c.text;
    EXPECT_EQ(status->get(), c.text);
    const auto events = cap->events();
    ASSERT_EQ(events.size(), 1u) << c.text;
    EXPECT_EQ(events[0].message, "capture status");
    EXPECT_EQ(events[0].level,
              c.keeps ? brindlecast_core::log::Level::Info : brindlecast_core::log::Level::Warn);
    ASSERT_NE(events[0].field("status"), nullptr);
  }
  on_status(&ctx, "bad \xff byte");
  EXPECT_EQ(status->get(), "bad \xEF\xBF\xBD byte");
}

TEST_F(CaptureBridgeTest, ListingIsTheKitsJsonOrAnErrorObject) {
  fake().listing = R"({"displays":[{"id":1}],"cameras":[]})";
  const auto ok = list_sources(fake_api());
  // Writing the parsed value back gives the same text, so the bridge keeps the kit's members and
  // their order.
  EXPECT_EQ(brindlecast_core::json::write_compact(ok), *fake().listing);
  // Empty text, JSON cut short and a null text each give an object whose single member is a
  // non-empty "error" string.
  for (const std::optional<std::string>& text :
       {std::optional<std::string>(""), std::optional<std::string>(R"({"displays":[)"),
        std::optional<std::string>()}) {
    fake().listing = text;
    const auto v = list_sources(fake_api());
    ASSERT_TRUE(v.is_object());
    ASSERT_EQ(v.as_object().members.size(), 1u);
    EXPECT_EQ(v.as_object().members[0].key, "error");
    EXPECT_TRUE(v.as_object().members[0].value.is_string());
    EXPECT_FALSE(v.as_object().members[0].value.as_string().empty());
  }
}

TEST_F(CaptureBridgeTest, MicStartPassesTheIdWithoutNulsAndReturnsTheKitsText) {
  using namespace std::string_literals;
  // A fresh script has no mic_error, so the fake returns null, which the bridge takes as success.
  EXPECT_TRUE(mic_start("mic\0-1"s, fake_api()));
  fake().mic_error = "microphone not found";
  const auto r = mic_start("x", fake_api());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "microphone not found");
  EXPECT_EQ(fake().mic_ids, (std::vector<std::string>{"mic-1", "x"}));
  // Only the second start returned a text, so there is one release.
  EXPECT_EQ(fake().frees.load(), 1);
}

// The microphone ring is process-wide; these tests switch collection on for their own blocks.
class MicSamplesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    brindlecast_core::audio::MIC().clear();
    brindlecast_core::audio::COLLECT.store(true);
  }
  void TearDown() override {
    brindlecast_core::audio::COLLECT.store(false);
    brindlecast_core::audio::MIC().clear();
  }
  // The tests compare differences of this count, so they do not depend on whether clear() resets
  // it.
  static std::uint64_t total() { return brindlecast_core::audio::MIC().total(); }
};

TEST_F(MicSamplesTest, EmptyOrMalformedBlocksChangeNothing) {
  const std::vector<float> s(64, 0.5f);
  const auto before = total();
  // The arguments are samples, frames, channels and rate. The negative frame count below must be
  // refused before it is turned into an unsigned size.
  mic_samples(nullptr, 4, 1, 16000);
  mic_samples(s.data(), 0, 1, 16000);
  mic_samples(s.data(), 4, 0, 16000);
  mic_samples(s.data(), -3, 2, 16000);
  EXPECT_EQ(total(), before);
}

TEST_F(MicSamplesTest, BlocksAreDownmixedAtSixteenKilohertz) {
  // Three frames of two interleaved channels, averaged: (0.2 + 0.4) / 2 = 0.3, (-1.0 + 0.0) / 2 =
  // -0.5 and 0.6. At 16 kHz each frame gives one sample, and newest() returns them oldest first.
  const std::vector<float> stereo = {0.2f, 0.4f, -1.0f, 0.0f, 0.6f, 0.6f};
  mic_samples(stereo.data(), 3, 2, 16000);
  const auto got = brindlecast_core::audio::MIC().newest(3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_NEAR(got[0], 0.3f, 1e-6);
  EXPECT_NEAR(got[1], -0.5f, 1e-6);
  EXPECT_NEAR(got[2], 0.6f, 1e-6);
}

// 48 kHz (step 3) leaves one frame counted; at 44.1 kHz a fresh state (step 2.75625) turns 11
// frames into 3 samples, where the old state's carried frame would have given 4.
TEST_F(MicSamplesTest, AChangeOfRateStartsAFreshState) {
  const std::vector<float> s(32, 0.25f);
  mic_samples(s.data(), 1, 1, 16000);  // whatever rate an earlier block had, start from 16 kHz
  const auto start = total();
  mic_samples(s.data(), 4, 1, 48000);
  EXPECT_EQ(total() - start, 1u);
  mic_samples(s.data(), 11, 1, 44100);
  EXPECT_EQ(total() - start, 4u);
  // The same rate again keeps the state: 11 more frames after 11 - 3 * 2.75625 carried.
  mic_samples(s.data(), 11, 1, 44100);
  // The carried 2.73125 frames and 11 new ones make 13.73125, or 4.98 steps, so 4 more samples. A
  // state started afresh would give 3, for a total of 7.
  EXPECT_EQ(total() - start, 8u);
}

TEST_F(MicSamplesTest, NothingIsKeptWhileCollectionIsOff) {
  // Undoes the switch made in SetUp; with collection on, this block would add 16 samples.
  brindlecast_core::audio::COLLECT.store(false);
  const std::vector<float> s(32, 0.25f);
  const auto before = total();
  mic_samples(s.data(), 16, 1, 16000);
  EXPECT_EQ(total(), before);
}

}  // namespace
}  // namespace brindlecast_lib::mac
