#pragma once
// Turns camera pictures (YUYV, NV12, MJPEG or BGRA) into BGRA at a given output size: libswscale
// converts and scales, libavcodec's MJPEG decoder unpacks JPEG pictures first.
//
// Threads: one thread at a time.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "v4l2/camera_device.h"

namespace brindlecast_platform::capture::v4l2 {

struct BgraPicture {
  const std::uint8_t* data = nullptr;
  std::uint32_t width = 0, height = 0;
  std::int64_t bytes_per_row = 0;
};

class Converter {
 public:
  // Pictures come out `width` x `height`; fails when that size is out of range.
  static Result<std::unique_ptr<Converter>> create(std::uint32_t width, std::uint32_t height);
  ~Converter();
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  // The picture in BGRA, valid until the next call; an error for a picture that does not decode.
  Result<BgraPicture> convert(const RawFrame& frame);
  // Converts into `out` (rows of `out_bytes_per_row`) instead of the converter's own buffer.
  brindlecast_base::Status convert_into(const RawFrame& frame, std::uint8_t* out,
                                        std::int64_t out_bytes_per_row);

  struct Impl;

 private:
  explicit Converter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace brindlecast_platform::capture::v4l2
