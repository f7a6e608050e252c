/*
 * Checks what a segmenter table promises its callers: the code a run returns, and what happens to
 * the mask buffer and the two size outputs. Cases usually pass a grey_frame() picture through
 * run(), which presets both sizes to -7, so outputs left alone can be told from outputs cleared to
 * 0. An unknown handle gives -9 and leaves the sizes alone, while unusable frames and short mask
 * buffers give -1 and -4 with sizes of 0. The last two tests use one table from several threads.
 */
#include "segment/table.h"

#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <thread>

#include <unistd.h>
#include <vector>

#include "support.h"

namespace {

namespace seg = brindlecast_platform::segment;
namespace fs = std::filesystem;

std::string models() { return seg::find_model_folder().value_or(""); }

// Here x counts bytes, not pixels, so alpha gets the pattern too: byte 100 of row 2 is (300 + 2) &
// 0xff = 46. The stride must be at least w * 4, or the last row would write past the vector; bytes
// beyond w * 4 stay 0.
std::vector<std::uint8_t> grey_frame(int w, int h, std::int64_t stride) {
  std::vector<std::uint8_t> f(static_cast<std::size_t>(stride) * h, 0);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w * 4; ++x)
      f[static_cast<std::size_t>(y) * stride + x] = static_cast<std::uint8_t>((x * 3 + y) & 0xff);
  return f;
}

struct Outcome {
  std::int32_t code;
  std::int32_t w, h;
};

Outcome run(seg::SegmenterTable& t, std::int64_t handle, const std::vector<std::uint8_t>& frame,
            int w, int h, std::int64_t stride, std::vector<std::uint8_t>& mask,
            std::int64_t capacity) {
  // -7 is neither a mask size nor the 0 of a cleared output, so finding it afterwards proves that
  // the table did not write there.
  Outcome r{0, -7, -7};
  r.code = t.run(handle, frame.data(), w, h, stride, mask.data(), capacity, &r.w, &r.h);
  return r;
}

TEST(SegmenterTable, HandlesStartAtOneAndAreNeverReused) {
  seg::SegmenterTable t(models());
  EXPECT_EQ(t.create(), 1);
  EXPECT_EQ(t.create(), 2);
  t.destroy(1);
  t.destroy(1);   // again: ignored
  t.destroy(99);  // unknown: ignored
  t.set_quality(99, 1);
  EXPECT_EQ(t.create(), 3);
  // Handles 2 and 3 are left; the calls with 99 added no entry.
  EXPECT_EQ(t.size(), 2u);
}

TEST(SegmenterTable, UnknownAndDestroyedHandlesLeaveTheOutputsAlone) {
  seg::SegmenterTable t(models());
  const auto frame = grey_frame(64, 36, 256);
  std::vector<std::uint8_t> mask(256 * 256);
  // Neither 0 nor 5 has been handed out by this new table, whose first handle would be 1.
  for (std::int64_t h : {std::int64_t{0}, std::int64_t{5}}) {
    const Outcome r = run(t, h, frame, 64, 36, 256, mask, std::int64_t(mask.size()));
    EXPECT_EQ(r.code, -9);
    EXPECT_EQ(r.w, -7);
    EXPECT_EQ(r.h, -7);
  }
  const std::int64_t handle = t.create();
  t.destroy(handle);
  const Outcome r = run(t, handle, frame, 64, 36, 256, mask, std::int64_t(mask.size()));
  EXPECT_EQ(r.code, -9);
  EXPECT_EQ(r.w, -7);
}

TEST(SegmenterTable, QualityPicksTheModelAndItsMaskSize) {
  seg::SegmenterTable t(models());
  const std::int64_t handle = t.create();
  const auto frame = grey_frame(320, 180, 320 * 4);
  std::vector<std::uint8_t> mask(256 * 256);
  struct Case {
    std::int32_t quality;  // -1: never set
    std::int32_t w, h;
  };
  // The cases share one handle and the quality sticks, so the case that never sets it must come
  // first. Any order that put it later would test the previous case's quality instead of the
  // default.
  for (const Case c :
       {Case{-1, 256, 144}, Case{7, 256, 256}, Case{0, 256, 144}, Case{1, 256, 256}}) {
    if (c.quality >= 0) t.set_quality(handle, c.quality);
    const Outcome r = run(t, handle, frame, 320, 180, 320 * 4, mask, std::int64_t(mask.size()));
    EXPECT_EQ(r.code, 0) << c.quality;
    EXPECT_EQ(r.w, c.w);
    EXPECT_EQ(r.h, c.h);
  }
}

TEST(SegmenterTable, TheMaskBufferMustHoldWidthTimesHeight) {
  seg::SegmenterTable t(models());
  const std::int64_t handle = t.create();
  const auto frame = grey_frame(256, 144, 256 * 4);
  std::vector<std::uint8_t> mask(256 * 144, 0x5a);
  // The mask needs 256 * 144 = 36864 bytes, so 36863 is one byte short.
  for (std::int64_t capacity : {std::int64_t{0}, std::int64_t{256 * 144 - 1}, std::int64_t{-1}}) {
    const Outcome r = run(t, handle, frame, 256, 144, 256 * 4, mask, capacity);
    EXPECT_EQ(r.code, -4) << capacity;
    EXPECT_EQ(r.w, 0);
    EXPECT_EQ(r.h, 0);
  }
  EXPECT_EQ(mask, std::vector<std::uint8_t>(256 * 144, 0x5a));  // nothing written
  std::int32_t w = -7, h = -7;
  // The capacity is ample here, so the null pointer alone must cause the -4.
  EXPECT_EQ(t.run(handle, frame.data(), 256, 144, 256 * 4, nullptr, 1 << 20, &w, &h), -4);
  // Exactly 36864 bytes are enough, and the refused runs before have not spoilt the handle.
  EXPECT_EQ(run(t, handle, frame, 256, 144, 256 * 4, mask, 256 * 144).code, 0);
}

TEST(SegmenterTable, RowsLongerThanTheWidthGiveTheSameMask) {
  seg::SegmenterTable t(models());
  const std::int64_t handle = t.create();
  const auto packed = grey_frame(300, 170, 300 * 4);
  // The 64 extra bytes of each row are 0xff, so a reader that took them for pixels would see
  // another picture than the packed one.
  std::vector<std::uint8_t> padded(static_cast<std::size_t>(300 * 4 + 64) * 170, 0xff);
  for (int y = 0; y < 170; ++y)
    std::copy_n(packed.begin() + y * 1200, 1200, padded.begin() + y * (1200 + 64));
  std::vector<std::uint8_t> a(256 * 144), b(256 * 144);
  EXPECT_EQ(run(t, handle, packed, 300, 170, 1200, a, 256 * 144).code, 0);
  EXPECT_EQ(run(t, handle, padded, 300, 170, 1264, b, 256 * 144).code, 0);
  // Both runs use the same handle, so this also needs the second run to be unaffected by the
  // first.
  EXPECT_EQ(a, b);
}

TEST(SegmenterTable, FramesThatCannotBeWrappedAreNotCreated) {
  seg::SegmenterTable t(models());
  const std::int64_t handle = t.create();
  const auto frame = grey_frame(64, 36, 256);
  std::vector<std::uint8_t> mask(256 * 256);
  struct Case {
    const std::uint8_t* pixels;
    std::int32_t w, h;
    std::int64_t stride;
  };
  // Each case spoils one value of a good call. A stride of 255 is one byte less than 64 * 4, and
  // INT64_MAX / 2 times 36 rows does not fit in 64 bits.
  const Case cases[] = {{nullptr, 64, 36, 256},      {frame.data(), 0, 36, 256},
                        {frame.data(), 64, 0, 256},  {frame.data(), -4, 36, 256},
                        {frame.data(), 64, 36, 255}, {frame.data(), 64, 36, INT64_MAX / 2}};
  for (const Case& c : cases) {
    std::int32_t w = -7, h = -7;
    EXPECT_EQ(
        t.run(handle, c.pixels, c.w, c.h, c.stride, mask.data(), std::int64_t(mask.size()), &w, &h),
        -1);
    EXPECT_EQ(w, 0);
    EXPECT_EQ(h, 0);
  }
}

TEST(SegmenterTable, WithoutTheModelFilesARunIsNotCreatedAndADamagedFileFails) {
  // The process id keeps test processes that run at the same time out of each other's folder.
  const fs::path dir =
      fs::temp_directory_path() / ("bc-segment-test-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const auto frame = grey_frame(64, 36, 256);
  std::vector<std::uint8_t> mask(256 * 256);
  {
    seg::SegmenterTable none("");
    EXPECT_EQ(run(none, none.create(), frame, 64, 36, 256, mask, std::int64_t(mask.size())).code,
              -1);
    seg::SegmenterTable empty(dir.string());
    EXPECT_EQ(run(empty, empty.create(), frame, 64, 36, 256, mask, std::int64_t(mask.size())).code,
              -1);
  }
  segment_test::write_bytes((dir / seg::kFastModelFile).string(),
                            std::vector<std::uint8_t>(1000, 7));
  {
    seg::SegmenterTable damaged(dir.string());
    const std::int64_t handle = damaged.create();
    const Outcome r = run(damaged, handle, frame, 64, 36, 256, mask, std::int64_t(mask.size()));
    EXPECT_EQ(r.code, -2);
    EXPECT_EQ(r.w, 0);
    // The balanced model is simply missing there.
    damaged.set_quality(handle, 1);
    // The same handle now gives -1 instead of -2, so the earlier failure does not stick to it when
    // the quality changes.
    EXPECT_EQ(run(damaged, handle, frame, 64, 36, 256, mask, std::int64_t(mask.size())).code, -1);
  }
  fs::remove_all(dir);
}

TEST(SegmenterTable, ARunKeepsItsSegmenterAliveWhenItIsDestroyedMeanwhile) {
  seg::SegmenterTable t(models());
  const auto frame = grey_frame(1280, 720, 1280 * 4);
  for (int round = 0; round < 8; ++round) {
    const std::int64_t handle = t.create();
    std::vector<std::uint8_t> mask(256 * 144);
    // 99 is not an accepted result, so a runner that stored nothing would fail the check below.
    std::int32_t code = 99;
    std::thread runner([&] {
      std::int32_t w = 0, h = 0;
      code = t.run(handle, frame.data(), 1280, 720, 1280 * 4, mask.data(),
                   std::int64_t(mask.size()), &w, &h);
    });
    t.destroy(handle);
    // The join must come before code is read and before mask goes out of scope, as the runner
    // writes both.
    runner.join();
    // Either the run found the segmenter and finished with it, or it came after the destroy.
    EXPECT_TRUE(code == 0 || code == -9) << code;
  }
  EXPECT_EQ(t.size(), 0u);
}

TEST(SegmenterTable, SegmentersWithDifferentHandlesRunInParallel) {
  seg::SegmenterTable t(models());
  const auto frame = grey_frame(640, 360, 640 * 4);
  std::vector<std::uint8_t> first(256 * 144);
  {
    const std::int64_t h = t.create();
    ASSERT_EQ(run(t, h, frame, 640, 360, 640 * 4, first, 256 * 144).code, 0);
  }
  std::vector<std::thread> threads;
  // All four buffers exist before the first thread starts, so the outer vector does not move while
  // threads write, and each thread touches only masks[i].
  std::vector<std::vector<std::uint8_t>> masks(4, std::vector<std::uint8_t>(256 * 144));
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      const std::int64_t h = t.create();
      // Each run overwrites the mask of the one before, so the comparison below sees the third.
      for (int k = 0; k < 3; ++k) (void)run(t, h, frame, 640, 360, 640 * 4, masks[i], 256 * 144);
      t.destroy(h);
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& m : masks) EXPECT_EQ(m, first);
}

}  // namespace
