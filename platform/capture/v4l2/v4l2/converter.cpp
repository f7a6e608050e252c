/*
 * Checks a raw camera picture, describes its planes to libswscale and gets BGRA at the size fixed
 * on creation. JPEG pictures take a detour through the decoder, whose output planes then go
 * through the same scaling step. The scaler, the decoder and the output buffer live in one state
 * object and are reused from picture to picture, which is why calls must not overlap.
 */
#include "v4l2/converter.h"

#include <cstring>
#include <mutex>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

namespace brindlecast_platform::capture::v4l2 {

using brindlecast_base::Err;

namespace {

// Bounds each side in pixels; the largest output is then 16384 * 4 * 16384 bytes, 1 GiB, and its
// row length fits an int.
constexpr std::uint32_t kMaxSide = 16384;

struct ScaleCloser {
  void operator()(SwsContext* s) const { sws_freeContext(s); }
};
struct CodecCloser {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameCloser {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketCloser {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};

// Frame sizes from outside are checked before any size is computed from them.
bool sane(const RawFrame& f) {
  if (f.data == nullptr || f.width == 0 || f.height == 0 || f.width > kMaxSide ||
      f.height > kMaxSide)
    return false;
  // Compressed data has no rows, so the row and plane checks below do not apply to it.
  if (f.pixel == PixelFormat::mjpeg) return f.size > 0;
  const std::int64_t min_row = f.pixel == PixelFormat::nv12
                                   ? f.width
                                   : std::int64_t{f.width} * (f.pixel == PixelFormat::bgra ? 4 : 2);
  if (f.bytes_per_row < min_row) return false;
  // NV12 has half as many chroma rows as luma rows, rounded up: height 720 gives 720 + 360 = 1080
  // rows, height 5 gives 5 + 3 = 8.
  const std::int64_t rows =
      f.pixel == PixelFormat::nv12 ? std::int64_t{f.height} + (f.height + 1) / 2 : f.height;
  return static_cast<std::uint64_t>(f.bytes_per_row) * static_cast<std::uint64_t>(rows) <= f.size;
}

}  // namespace

struct Converter::Impl {
  std::uint32_t width = 0, height = 0;
  std::int64_t stride = 0;
  std::vector<std::uint8_t> out;
  std::unique_ptr<SwsContext, ScaleCloser> scale;
  std::unique_ptr<AVCodecContext, CodecCloser> jpeg;
  // Either allocation can fail and leave null; decode_jpeg() checks both before use.
  std::unique_ptr<AVFrame, FrameCloser> decoded{av_frame_alloc()};
  std::unique_ptr<AVPacket, PacketCloser> packet{av_packet_alloc()};

  brindlecast_base::Status scale_planes(int src_w, int src_h, AVPixelFormat fmt,
                                        const std::uint8_t* const planes[4], const int strides[4],
                                        std::uint8_t* dst, std::int64_t dst_stride) {
    // The call returns the old context when nothing changed, or frees it and makes a new one.
    // Ownership is therefore released first; otherwise the unique_ptr would free a context that is
    // still in use or already gone.
    scale.reset(sws_getCachedContext(scale.release(), src_w, src_h, fmt, static_cast<int>(width),
                                     static_cast<int>(height), AV_PIX_FMT_BGRA, SWS_BICUBIC,
                                     nullptr, nullptr, nullptr));
    if (!scale)
      return Err("cannot convert " +
                 std::string(av_get_pix_fmt_name(fmt) ? av_get_pix_fmt_name(fmt) : "?"));
    std::uint8_t* d[4] = {dst, nullptr, nullptr, nullptr};
    int ds[4] = {static_cast<int>(dst_stride), 0, 0, 0};
    sws_scale(scale.get(), planes, strides, 0, src_h, d, ds);
    return brindlecast_base::ok();
  }

  brindlecast_base::Status decode_jpeg(const RawFrame& f, std::uint8_t* dst,
                                       std::int64_t dst_stride) {
    // The decoder is opened on the first JPEG picture and kept, so cameras with raw formats never
    // need one.
    if (!jpeg) {
      const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_MJPEG);
      if (codec == nullptr) return Err("no MJPEG decoder");
      jpeg.reset(avcodec_alloc_context3(codec));
      if (!jpeg || avcodec_open2(jpeg.get(), codec, nullptr) < 0) {
        // Drops the unopened context, so the next picture tries again instead of decoding with it.
        jpeg.reset();
        return Err("cannot open the MJPEG decoder");
      }
    }
    if (!decoded || !packet) return Err("out of memory");
    // The decoder reads a little past the end; the picture is copied into padded memory.
    if (av_new_packet(packet.get(), static_cast<int>(f.size)) < 0) return Err("out of memory");
    std::memcpy(packet->data, f.data, f.size);
    int rc = avcodec_send_packet(jpeg.get(), packet.get());
    // Unreferenced whether or not sending worked, so that the next picture starts with an empty
    // packet.
    av_packet_unref(packet.get());
    // One packet is expected to give one picture; a decoder that asks for more data also returns a
    // negative code and counts as damaged.
    if (rc >= 0) rc = avcodec_receive_frame(jpeg.get(), decoded.get());
    if (rc < 0) return Err("damaged JPEG picture");
    auto s =
        scale_planes(decoded->width, decoded->height, static_cast<AVPixelFormat>(decoded->format),
                     decoded->data, decoded->linesize, dst, dst_stride);
    av_frame_unref(decoded.get());
    return s;
  }
};

Converter::Converter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying the unique_ptr needs the complete Impl, which the header only
// declares.
Converter::~Converter() = default;

Result<std::unique_ptr<Converter>> Converter::create(std::uint32_t width, std::uint32_t height) {
  // A damaged JPEG picture is refused with a reason; FFmpeg's own complaints stay off stderr.
  static std::once_flag quiet;
  // The log level is global to the process, so this also silences other FFmpeg users in it.
  std::call_once(quiet, [] { av_log_set_level(AV_LOG_QUIET); });
  if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide)
    return Err("output size out of range");
  auto impl = std::make_unique<Impl>();
  impl->width = width, impl->height = height;
  // Rounds rows up to a multiple of 64 bytes: width 1270 needs 5080 and gets 5120, width 1280
  // needs exactly 5120. Readers must step by `bytes_per_row`, not by width * 4.
  impl->stride = (std::int64_t{width} * 4 + 63) / 64 * 64;
  impl->out.resize(static_cast<std::size_t>(impl->stride) * height);
  return std::unique_ptr<Converter>(new Converter(std::move(impl)));
}

Result<BgraPicture> Converter::convert(const RawFrame& frame) {
  if (auto s = convert_into(frame, impl_->out.data(), impl_->stride); !s) return Err(s.error());
  return BgraPicture{impl_->out.data(), impl_->width, impl_->height, impl_->stride};
}

// `out` must have room for `out_stride` times the output height, and `out_stride` must be at least
// four times the output width.
brindlecast_base::Status Converter::convert_into(const RawFrame& f, std::uint8_t* out,
                                                 std::int64_t out_stride) {
  if (!sane(f)) return Err("malformed picture");
  if (f.pixel == PixelFormat::mjpeg) return impl_->decode_jpeg(f, out, out_stride);
  const int w = static_cast<int>(f.width), h = static_cast<int>(f.height),
            row = static_cast<int>(f.bytes_per_row);
  const std::uint8_t* planes[4] = {f.data, nullptr, nullptr, nullptr};
  int strides[4] = {row, 0, 0, 0};
  AVPixelFormat fmt = AV_PIX_FMT_YUYV422;
  if (f.pixel == PixelFormat::nv12) {
    fmt = AV_PIX_FMT_NV12;
    // The interleaved chroma plane starts after the last luma row and shares its stride: 1280 x
    // 720 with rows of 1280 bytes puts it at byte 921600.
    planes[1] = f.data + static_cast<std::size_t>(f.bytes_per_row) * f.height;
    strides[1] = row;
  } else if (f.pixel == PixelFormat::bgra) {
    fmt = AV_PIX_FMT_BGRA;
  }
  return impl_->scale_planes(w, h, fmt, planes, strides, out, out_stride);
}

}  // namespace brindlecast_platform::capture::v4l2
