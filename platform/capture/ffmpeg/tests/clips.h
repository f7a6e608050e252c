// Test clips made with the ffmpeg command into a private folder, and reference pictures of a clip
// as the ffmpeg command decodes it (BGRA, rows packed).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/testing/temp_dir.h"

namespace brindlecast_platform::capture::ffmpeg::testing {

// Runs `ffmpeg -hide_banner -nostdin -loglevel error -y <args>`; true when it exits 0.
bool run_ffmpeg(const std::vector<std::string>& args);

struct Clips {
  Clips();  // makes every clip; `ok` says whether ffmpeg made them all
  bool ok = false;
  brindlecast_base::testing::TempDir dir;
  // 30 pictures of the test pattern at 30 per second, 160 x 120.
  std::filesystem::path h264, mpeg4, vp9, mjpeg;
  std::filesystem::path rotated;      // the H.264 clip remuxed with a 90° display matrix
  std::filesystem::path audio_only;   // AAC, no video
  std::filesystem::path text;         // a text file named .mp4
  std::filesystem::path cut_index;    // an MP4 whose index (at the end) was cut off
  std::filesystem::path cut_half;     // index first, half of the pictures cut off
  std::filesystem::path header_only;  // index first, every picture cut off
  std::filesystem::path slow;         // 3 pictures at 1 per second
};

// The clip's pictures as the ffmpeg command decodes them (turned upright), `width` x `height`.
std::vector<std::vector<std::uint8_t>> reference_pictures(const std::filesystem::path& clip,
                                                          std::uint32_t width,
                                                          std::uint32_t height);

// The index of the reference picture closest to `pixels` (rows of `bytes_per_row`), and its mean
// difference per byte.
struct Match {
  std::size_t index = 0;
  double difference = 0;
};
Match closest(const std::vector<std::vector<std::uint8_t>>& references, const std::uint8_t* pixels,
              std::uint32_t width, std::uint32_t height, std::int64_t bytes_per_row);

}  // namespace brindlecast_platform::capture::ffmpeg::testing
