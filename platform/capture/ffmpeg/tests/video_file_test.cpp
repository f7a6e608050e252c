// Reading and decoding clips of each codec, the display matrix, and files that cannot be played.
#include "ffmpeg/video_file.h"

#include <gtest/gtest.h>

#include "clips.h"

namespace brindlecast_platform::capture::ffmpeg {
namespace {

using testing::Clips;

const Clips& clips() {
  static const Clips* c = new Clips;
  return *c;
}

class VideoFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!clips().ok) GTEST_SKIP() << "the ffmpeg command could not make the test clips";
  }
};

// Records a failure with the reason and returns null instead of ending the test, since only the
// test body can do that; callers follow up with ASSERT_TRUE.
std::unique_ptr<VideoFile> open_or_fail(const std::filesystem::path& p) {
  auto f = VideoFile::open(p.string());
  if (!f) {
    ADD_FAILURE() << p << ": " << f.error().detail;
    return nullptr;
  }
  return std::move(*f);
}

TEST_F(VideoFileTest, EveryCodecDecodesItsPicturesInOrderAsTheFfmpegCommandDoes) {
  for (const auto& clip : {clips().h264, clips().mpeg4, clips().vp9, clips().mjpeg}) {
    SCOPED_TRACE(clip.filename().string());
    const auto refs = testing::reference_pictures(clip, 160, 120);
    ASSERT_EQ(refs.size(), 30u);
    auto file = open_or_fail(clip);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->rotation(), 0);
    Picture p;
    std::string error;
    std::size_t n = 0;
    while (file->next(p, error) == VideoFile::Next::picture) {
      ASSERT_EQ(p.width, 160u);
      ASSERT_EQ(p.height, 120u);
      // Four bytes per pixel make 640 bytes for a row of 160. Rows may be longer than that, so the
      // comparison below is given the row length as well as the width.
      EXPECT_GE(p.bytes_per_row, 160 * 4);
      EXPECT_NEAR(p.time_s, static_cast<double>(n) / 30.0, 1e-3);
      // Finds the reference most like this picture. The index check catches skipped, repeated or
      // reordered pictures, and the difference check catches wrong colours or a shifted image.
      const auto m = testing::closest(refs, p.data, p.width, p.height, p.bytes_per_row);
      EXPECT_EQ(m.index, n);
      EXPECT_LT(m.difference, 1.0);
      ++n;
    }
    // The loop ends in the same way at the end of the file and on an error, so only the count
    // shows that the whole clip was decoded.
    EXPECT_EQ(n, 30u) << error;
  }
}

TEST_F(VideoFileTest, TheDisplayMatrixTurnsThePicturesUpright) {
  // Width and height are swapped against the other clips, because the references are compared in
  // upright form.
  const auto refs = testing::reference_pictures(clips().rotated, 120, 160);
  ASSERT_EQ(refs.size(), 30u);
  auto file = open_or_fail(clips().rotated);
  ASSERT_TRUE(file);
  // The angle is clockwise, so a quarter turn counterclockwise reads as 360 - 90 = 270.
  EXPECT_EQ(file->rotation(), 270);  // the matrix turns a quarter counterclockwise
  Picture p;
  std::string error;
  std::size_t n = 0;
  while (file->next(p, error) == VideoFile::Next::picture) {
    ASSERT_EQ(p.width, 120u);
    ASSERT_EQ(p.height, 160u);
    const auto m = testing::closest(refs, p.data, p.width, p.height, p.bytes_per_row);
    EXPECT_EQ(m.index, n);
    EXPECT_LT(m.difference, 1.0);
    ++n;
  }
  EXPECT_EQ(n, 30u);
}

TEST_F(VideoFileTest, RewindStartsAgainAtTheFirstPicture) {
  auto file = open_or_fail(clips().h264);
  ASSERT_TRUE(file);
  Picture p;
  std::string error;
  for (int i = 0; i < 12; ++i) ASSERT_EQ(file->next(p, error), VideoFile::Next::picture);
  // The twelfth picture has index 11, so its time is 11/30, about 0.367 s. This proves that the
  // file had moved on before the rewind.
  EXPECT_NEAR(p.time_s, 11.0 / 30.0, 1e-3);
  ASSERT_TRUE(file->rewind());
  ASSERT_EQ(file->next(p, error), VideoFile::Next::picture);
  EXPECT_NEAR(p.time_s, 0.0, 1e-3);
}

TEST_F(VideoFileTest, FilesThatCannotBePlayedSayWhy) {
  struct Case {
    std::filesystem::path path;
    OpenError kind;
  };
  // A file that can be read but holds no playable video is told apart from one that cannot be
  // read; a directory belongs to the second group.
  const Case cases[] = {
      {clips().audio_only, OpenError::no_video},
      {clips().text, OpenError::no_video},
      {clips().cut_index, OpenError::no_video},
      {clips().dir.path() / "missing.mp4", OpenError::unreadable},
      {clips().dir.path(), OpenError::unreadable},
  };
  for (const Case& c : cases) {
    auto f = VideoFile::open(c.path.string());
    ASSERT_FALSE(f) << c.path;
    EXPECT_EQ(f.error().kind, c.kind) << c.path << ": " << f.error().detail;
  }
}

TEST_F(VideoFileTest, ATruncatedFileGivesThePicturesItStillHas) {
  struct Case {
    std::filesystem::path path;
    std::size_t least, most;
  };
  // The half clip must give some pictures but not all 30. The one with just its header still
  // opens, yet gives none.
  for (const Case& c : {Case{clips().cut_half, 1, 29}, Case{clips().header_only, 0, 0}}) {
    auto file = open_or_fail(c.path);
    ASSERT_TRUE(file);
    Picture p;
    std::string error;
    std::size_t n = 0;
    VideoFile::Next last;
    while ((last = file->next(p, error)) == VideoFile::Next::picture) ++n;
    EXPECT_GE(n, c.least) << c.path;
    EXPECT_LE(n, c.most) << c.path;
    // Either the end or a read error may close a cut file, but the cut must not be taken for an
    // unsupported format.
    EXPECT_NE(last, VideoFile::Next::unsupported);
  }
}

}  // namespace
}  // namespace brindlecast_platform::capture::ffmpeg
