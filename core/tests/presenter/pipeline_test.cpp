/*
 * Drives the pipeline one frame at a time with a scripted segmenter and a made-up clock, and
 * checks the decoded packets. A script lists what successive segmentations return, mask or error,
 * and its last step repeats once the list is used up. The tests follow the pipeline's memory
 * between frames: the last mask, the error run, the back-off and the frame counter, so the order
 * of steps within a test matters.
 */
#include "presenter/pipeline.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include "presenter/decode.h"
#include "presenter/scripted_segment.h"

namespace brindlecast_core::presenter {
namespace {

using namespace std::chrono_literals;
using presenter_test::decode;
using presenter_test::ScriptedSegment;
using presenter_test::ScriptLog;
using presenter_test::Step;

frame::Frame colour_frame(std::uint32_t w = 4, std::uint32_t h = 2, std::uint8_t v = 7) {
  frame::Frame f;
  f.width = w;
  f.height = h;
  // Four bytes per pixel, so the default 4x2 frame holds 32 bytes.
  f.data.assign(std::size_t{w} * h * 4, v);
  return f;
}

// Settings without blur or blend, so masks come back exactly as the segmenter gave them.
keying::KeyingSettings plain() {
  keying::KeyingSettings s;
  s.edge_softness = 0.0f;
  s.mask_stabilization = 0.0f;
  s.x = 0.25f;
  s.y = 0.75f;
  s.scale = 1.5f;
  return s;
}

// The log is declared before the pipeline because the segmenter built in the constructor shares
// it. Tests read it to count segmentations.
struct Rig {
  std::shared_ptr<ScriptLog> log = std::make_shared<ScriptLog>();
  Pipeline pipeline;
  // Time moves just when step() adds to it, so back-off tests do not wait.
  std::chrono::steady_clock::time_point t = std::chrono::steady_clock::time_point{} + 1h;
  frame::Frame frame = colour_frame();

  explicit Rig(std::vector<Step> script)
      : pipeline(std::make_unique<ScriptedSegment>(std::move(script), log)) {}
  presenter_test::Decoded step(const keying::KeyingSettings& s,
                               std::chrono::milliseconds dt = 33ms) {
    t += dt;
    Packet p = pipeline.process(frame, s, t);
    auto d = decode(*p.bytes);
    // Checked for each packet that goes through here: the length fits the header, and the header
    // agrees with the Packet beside it.
    EXPECT_TRUE(d.size_ok);
    EXPECT_EQ(d.sequence, p.sequence);
    EXPECT_EQ(d.status, static_cast<std::uint32_t>(p.status));
    return d;
  }
};

TEST(Pipeline, KeyedPacketCarriesColourThenMaskAndTheSettingsPlacement) {
  Rig rig({Step::mask(4, 2, 200)});
  const auto d = rig.step(plain());
  EXPECT_EQ(d.magic, 0x53525056u);
  EXPECT_EQ(d.version, 1);
  EXPECT_EQ(d.format, 1);
  EXPECT_EQ(d.status, 0u);  // Keyed
  EXPECT_EQ(d.sequence, 1u);
  EXPECT_EQ(d.colour_w, 4u);
  EXPECT_EQ(d.colour_h, 2u);
  EXPECT_EQ(d.colour, rig.frame.data);
  EXPECT_EQ(d.mask_w, 4u);
  EXPECT_EQ(d.mask_h, 2u);
  EXPECT_EQ(d.mask, std::vector<std::uint8_t>(8, 200));
  EXPECT_EQ(d.x, 0.25f);
  EXPECT_EQ(d.y, 0.75f);
  EXPECT_EQ(d.scale, 1.5f);
  EXPECT_EQ(rig.step(plain()).sequence, 2u);
}

TEST(Pipeline, AutoKeyingOffSendsColourOnlyAndDropsTheMaskHistory) {
  Rig rig({Step::mask(4, 2, 200)});
  ASSERT_EQ(rig.step(plain()).status, 0u);
  auto off = plain();
  off.auto_keying = false;
  const auto d = rig.step(off);
  EXPECT_EQ(d.status, 3u);  // Original
  EXPECT_EQ(d.mask_w, 0u);
  EXPECT_EQ(d.colour, rig.frame.data);
  // Clearing the history means that switching keying on again cannot reuse or blend with an old
  // mask.
  EXPECT_FALSE(rig.pipeline.mask_post().last());
  // The count stays at 1, so the segmenter was not asked while keying was off.
  EXPECT_EQ(rig.log->calls(), 1u);
  EXPECT_EQ(rig.pipeline.frame_counter(), 1u);  // frames are not counted while off
}

TEST(Pipeline, WithoutASegmenterFramesPassAsOriginal) {
  // A null segmenter is accepted, and auto keying being on in the settings does not matter then.
  Pipeline p(nullptr);
  const auto d =
      decode(*p.process(colour_frame(), plain(), std::chrono::steady_clock::now()).bytes);
  EXPECT_EQ(d.status, 3u);
  EXPECT_EQ(d.colour_w, 4u);
  EXPECT_EQ(d.mask_w, 0u);
}

TEST(Pipeline, SegEveryThreeSegmentsFramesZeroThreeSixAndReusesTheMask) {
  Rig rig({Step::mask(4, 2, 10), Step::mask(4, 2, 20), Step::mask(4, 2, 30)});
  auto s = plain();
  s.seg_every = 3;
  std::vector<std::uint8_t> masks;
  for (int i = 0; i < 7; ++i) {
    const auto d = rig.step(s);
    EXPECT_EQ(d.status, 0u) << i;
    masks.push_back(d.mask.at(0));
  }
  // New masks arrive at frames 0, 3 and 6; the frames between repeat the previous one.
  EXPECT_EQ(masks, (std::vector<std::uint8_t>{10, 10, 10, 20, 20, 20, 30}));
  EXPECT_EQ(rig.log->calls(), 3u);
}

TEST(Pipeline, QualityIsHandedOverFirstAndOnChangeOnly) {
  Rig rig({Step::mask(4, 2, 1)});
  auto s = plain();
  rig.step(s);
  rig.step(s);
  s.seg_quality = keying::SegQuality::Balanced;
  rig.step(s);
  rig.step(s);
  // The log's mutex guards this list.
  std::lock_guard lock(rig.log->mu);
  // Four frames give two handovers: the default at the first frame and the changed value at the
  // third.
  EXPECT_EQ(rig.log->qualities, (std::vector<keying::SegQuality>{keying::SegQuality::Fast,
                                                                 keying::SegQuality::Balanced}));
}

TEST(Pipeline, FourErrorsKeepTheLastMaskTheFifthBacksOff) {
  Rig rig({Step::mask(4, 2, 90), Step::error("e1"), Step::error("e2"), Step::error("e3"),
           Step::error("e4"), Step::error("e5"), Step::mask(4, 2, 40)});
  auto s = plain();
  ASSERT_EQ(rig.step(s).status, 0u);
  for (int i = 0; i < 4; ++i) {
    const auto d = rig.step(s);
    EXPECT_EQ(d.status, 0u) << i;  // still keyed with the last good mask
    EXPECT_EQ(d.mask, std::vector<std::uint8_t>(8, 90));
  }
  // Four errors in a row are tolerated; the limit is the fifth.
  EXPECT_EQ(rig.pipeline.consecutive_errors(), 4u);
  EXPECT_FALSE(rig.pipeline.back_off_until());
  auto d = rig.step(s);     // fifth error
  EXPECT_EQ(d.status, 1u);  // FallbackOriginal: colour only
  EXPECT_EQ(d.colour, rig.frame.data);
  EXPECT_EQ(d.mask_w, 0u);
  ASSERT_TRUE(rig.pipeline.back_off_until());
  // The back-off runs one second from the time of the frame that failed.
  EXPECT_EQ(*rig.pipeline.back_off_until(), rig.t + 1s);
  EXPECT_EQ(rig.pipeline.errors_total(), 5u);
  EXPECT_EQ(rig.pipeline.last_error(), "e5");

  // No segmentation during the back-off.
  d = rig.step(s, 500ms);
  EXPECT_EQ(d.status, 1u);
  // One mask plus five errors make 6 calls, and this frame added none.
  EXPECT_EQ(rig.log->calls(), 6u);
  // At its end the next success keys again and the error text stays.
  d = rig.step(s, 500ms);
  EXPECT_EQ(d.status, 0u);
  EXPECT_EQ(d.mask, std::vector<std::uint8_t>(8, 40));
  EXPECT_EQ(rig.pipeline.consecutive_errors(), 0u);
  EXPECT_EQ(rig.pipeline.last_error(), "e5");
}

TEST(Pipeline, FourErrorsBeforeAnyMaskSendOriginal) {
  Rig rig({Step::error("no model")});
  // With no earlier mask to keep, the picture goes out unkeyed as Original. The fifth failure
  // changes the status to FallbackOriginal.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(rig.step(plain()).status, 3u) << i;
  EXPECT_EQ(rig.step(plain()).status, 1u);
}

TEST(Pipeline, HideFallbackSendsHeaderOnlyAndFurtherFailuresRenewTheBackOff) {
  Rig rig({Step::error("x")});
  auto s = plain();
  s.fallback = keying::Fallback::Hide;
  for (int i = 0; i < 4; ++i) rig.step(s);
  auto d = rig.step(s);
  EXPECT_EQ(d.status, 2u);  // FallbackHidden
  EXPECT_EQ(d.colour_w, 0u);
  EXPECT_EQ(d.colour_h, 0u);
  EXPECT_EQ(d.mask_w, 0u);
  EXPECT_TRUE(d.colour.empty());
  // The placement is still filled in although the packet has no picture.
  EXPECT_EQ(d.x, 0.25f);
  d = rig.step(s, 1000ms);  // due again, fails again: renewed from now
  EXPECT_EQ(d.status, 2u);
  EXPECT_EQ(*rig.pipeline.back_off_until(), rig.t + 1s);
  // Five failures before the back-off and one after it.
  EXPECT_EQ(rig.log->calls(), 6u);
}

TEST(Pipeline, FirstSuccessAfterABackOffIsNotBlendedWithTheOldMask) {
  Rig rig({Step::mask(4, 2, 200), Step::error("a"), Step::error("b"), Step::error("c"),
           Step::error("d"), Step::error("e"), Step::mask(4, 2, 0), Step::mask(4, 2, 100)});
  auto s = plain();
  s.mask_stabilization = 1.0f;  // k = 217
  rig.step(s);
  // Uses up errors a to e, which leaves 200 as the last good mask.
  for (int i = 0; i < 5; ++i) rig.step(s);
  ASSERT_TRUE(rig.pipeline.back_off_until());
  auto d = rig.step(s, 1000ms);
  EXPECT_EQ(d.status, 0u);
  EXPECT_EQ(d.mask, std::vector<std::uint8_t>(8, 0));  // not blended with 200
  // Later masks blend with the previous one again.
  d = rig.step(s);
  // The weights are 217 for the old mask and 256 - 217 = 39 for the new one: (0 + 3900) >> 8 = 15.
  EXPECT_EQ(d.mask,
            std::vector<std::uint8_t>(8, static_cast<std::uint8_t>((217 * 0 + 39 * 100) >> 8)));
}

TEST(Pipeline, MaskOfTheWrongByteCountCountsAsAnError) {
  keying::Mask bad{std::vector<std::uint8_t>(7, 1), 4, 2};
  // The first mask has 7 bytes where 4x2 needs 8. The second is consistent, 0 bytes for 0x0, but
  // an empty mask is refused too.
  Rig rig({Step{bad}, Step{keying::Mask{{}, 0, 0}}});
  auto d = rig.step(plain());
  EXPECT_EQ(d.status, 3u);
  EXPECT_EQ(rig.pipeline.last_error(), "mask of 7 bytes for 4x2");
  rig.step(plain());
  EXPECT_EQ(rig.pipeline.last_error(), "mask of 0 bytes for 0x0");
  EXPECT_EQ(rig.pipeline.errors_total(), 2u);
}

TEST(Pipeline, MaskPostIsAppliedToKeyedMasks) {
  // The mask has one row while the picture has two; a mask need not match the picture's size.
  Rig rig({Step{keying::Mask{{0, 0, 0, 90}, 4, 1}}});
  auto s = plain();
  s.edge_softness = 0.25f;  // radius 1
  const auto d = rig.step(s);
  // Rows: (0,0,0)/3=0 (0,0,0)=0 (0,0,90)=30 (0,90,90)=60; the one-row vertical pass keeps them.
  EXPECT_EQ(d.mask, (std::vector<std::uint8_t>{0, 0, 30, 60}));
  EXPECT_EQ(d.mask_w, 4u);
  EXPECT_EQ(d.mask_h, 1u);
}

}  // namespace
}  // namespace brindlecast_core::presenter
