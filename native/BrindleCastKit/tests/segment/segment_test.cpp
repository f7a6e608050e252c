// Person segmentation through the C interface, on the installed models.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "BrindleCastKit.h"

namespace {

// Runs one synthetic 1280x720 frame through a segmentation handle and checks the return code and
// the mask size written to w and h. The frame helper fills four bytes a pixel with a repeating
// pattern, since only sizes and codes are checked, not the mask's content.
std::vector<std::uint8_t> frame(int w, int h) {
  std::vector<std::uint8_t> f(static_cast<std::size_t>(w) * h * 4);
  for (std::size_t i = 0; i < f.size(); ++i) f[i] = static_cast<std::uint8_t>(i * 13);
  return f;
}

TEST(KitSegment, RunsGiveTheModelsMaskSizesAndEveryCode) {
  const std::int64_t handle = vc_segment_create();
  const auto f = frame(1280, 720);
  // 65536 bytes hold the larger 256x256 mask as well as the 256x144 one.
  std::vector<std::uint8_t> mask(256 * 256);
  std::int32_t w = -1, h = -1;
  EXPECT_EQ(vc_segment_run(handle, f.data(), 1280, 720, 1280 * 4, mask.data(),
                           std::int64_t(mask.size()), &w, &h),
            0);
  EXPECT_EQ(w, 256);
  EXPECT_EQ(h, 144);
  vc_segment_set_quality(handle, 7);
  EXPECT_EQ(vc_segment_run(handle, f.data(), 1280, 720, 1280 * 4, mask.data(),
                           std::int64_t(mask.size()), &w, &h),
            0);
  EXPECT_EQ(w, 256);
  EXPECT_EQ(h, 256);
  vc_segment_set_quality(handle, 0);
  // A capacity of 0 is too small for any mask: -4, with both sizes zeroed.
  EXPECT_EQ(vc_segment_run(handle, f.data(), 1280, 720, 1280 * 4, mask.data(), 0, &w, &h), -4);
  EXPECT_EQ(w, 0);
  EXPECT_EQ(h, 0);
  // Reset to -1 to tell a written 0 from an untouched value.
  w = h = -1;
  EXPECT_EQ(vc_segment_run(handle, nullptr, 1280, 720, 1280 * 4, mask.data(),
                           std::int64_t(mask.size()), &w, &h),
            -1);
  EXPECT_EQ(w, 0);
  vc_segment_destroy(handle);
  w = h = -1;
  EXPECT_EQ(vc_segment_run(handle, f.data(), 1280, 720, 1280 * 4, mask.data(),
                           std::int64_t(mask.size()), &w, &h),
            -9);
  // Unlike the other failures, a destroyed handle leaves the sizes as they were.
  EXPECT_EQ(w, -1);
  EXPECT_EQ(h, -1);
}

}  // namespace
