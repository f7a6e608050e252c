// The core's presenter pipeline over the segmenter table: quality changes and failures. (Keying a
// photo of a person end to end is in reference_test.cpp, which has the photo frames.)

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "presenter/pipeline.h"
#include "table_segment.h"

namespace {

namespace bc = brindlecast_core;
namespace seg = brindlecast_platform::segment;
using segment_test::TableSegment;

// An opaque white picture with tightly packed rows of 4 bytes per pixel. The tests using it check
// status, sizes and errors, not what the mask contains.
bc::frame::Frame white_frame() {
  bc::frame::Frame f;
  f.width = 1280;
  f.height = 720;
  f.data.assign(std::size_t{1280} * 720 * 4, 255);
  return f;
}

TEST(PresenterPipeline, QualityChangesReachTheSegmenter) {
  // Declared before the pipeline, so it is destroyed after the pipeline and the segment that was
  // built on it.
  seg::SegmenterTable table(seg::find_model_folder().value_or(""));
  auto segment = std::make_unique<TableSegment>(table);
  bc::presenter::Pipeline pipeline(std::move(segment));
  bc::keying::KeyingSettings settings;
  const bc::frame::Frame frame = white_frame();
  // The same time is passed for each frame, so the outcome does not hang on how long a run takes.
  const auto now = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) {
    const bc::presenter::Packet p = pipeline.process(frame, settings, now);
    EXPECT_EQ(p.status, bc::presenter::Status::Keyed) << pipeline.last_error().value_or("");
  }
  ASSERT_TRUE(pipeline.mask_post().last());
  // 256x144 is the fast model's mask, so the default settings select that model.
  EXPECT_EQ(pipeline.mask_post().last()->width, 256u);
  EXPECT_EQ(pipeline.mask_post().last()->height, 144u);
  EXPECT_EQ(pipeline.errors_total(), 0u);
  EXPECT_GT(pipeline.seg_ms(), 0.0);

  settings.seg_quality = bc::keying::SegQuality::Balanced;
  const bc::presenter::Packet p = pipeline.process(frame, settings, now);
  EXPECT_EQ(p.status, bc::presenter::Status::Keyed);
  // Both masks are 256 wide; the height of 256 instead of 144 shows that the balanced model ran on
  // the very next frame.
  EXPECT_EQ(pipeline.mask_post().last()->height, 256u);
}

TEST(PresenterPipeline, WithoutTheModelTheSegmenterErrorsReachThePipeline) {
  seg::SegmenterTable table("");
  bc::presenter::Pipeline pipeline(std::make_unique<TableSegment>(table));
  const bc::presenter::Packet p = pipeline.process(white_frame(), bc::keying::KeyingSettings{},
                                                   std::chrono::steady_clock::now());
  // A failed segmentation still yields a packet, marked as not keyed. The -1 in the message equals
  // kRunNotCreated, the table's code for having no model to run.
  EXPECT_EQ(p.status, bc::presenter::Status::Original);
  EXPECT_EQ(pipeline.last_error(), "vision error -1");
}

}  // namespace
