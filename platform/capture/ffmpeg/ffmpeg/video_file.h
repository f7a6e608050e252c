#pragma once
// One video file opened for reading: its first video stream decoded in presentation order and
// converted to BGRA, turned upright by the stream's display matrix.
//
// Threads: a VideoFile is used by one thread at a time.

#include <cstdint>
#include <memory>
#include <string>

#include "base/result.h"

namespace brindlecast_platform::capture::ffmpeg {

using brindlecast_base::Result;

// Why a file cannot be played.
enum class OpenError {
  unreadable,   // no readable file at the path
  no_video,     // no video stream (or nothing a demuxer recognises)
  undecodable,  // a video stream this build cannot decode
};

struct OpenFailure {
  OpenError kind = OpenError::unreadable;
  std::string detail;  // FFmpeg's reason, for logs
};

// One decoded picture, BGRA, valid until the next call on its VideoFile.
struct Picture {
  const std::uint8_t* data = nullptr;
  std::uint32_t width = 0, height = 0;
  std::int64_t bytes_per_row = 0;
  double time_s = 0;  // presentation time in seconds
};

class VideoFile {
 public:
  static Result<std::unique_ptr<VideoFile>, OpenFailure> open(const std::string& path);
  ~VideoFile();
  VideoFile(const VideoFile&) = delete;
  VideoFile& operator=(const VideoFile&) = delete;

  enum class Next {
    picture,      // `out` holds the next picture
    end,          // no more pictures
    failed,       // reading or decoding failed; `error` says why
    unsupported,  // pictures of a kind that cannot be converted to BGRA
  };
  Next next(Picture& out, std::string& error);

  // Back to the first picture. Fails when the file cannot seek; open it again then.
  brindlecast_base::Status rewind();

  // Clockwise rotation applied to every picture: 0, 90, 180 or 270.
  int rotation() const;

  struct Impl;

 private:
  explicit VideoFile(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace brindlecast_platform::capture::ffmpeg
