// Camera pictures to BGRA: YUYV, NV12 and MJPEG of known colours, scaling, malformed pictures.
#include "v4l2/converter.h"

#include <gtest/gtest.h>

#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace brindlecast_platform::capture::v4l2 {
namespace {

// Limited-range BT.601 for the test colours.
struct Yuv {
  std::uint8_t y, u, v;
};
// Red by the limited-range formula: Y = 16 + 65 = 81, U = 128 - 38 = 90, V = 128 + 112 = 240.
constexpr Yuv kRed{81, 90, 240};

// Two pixels share four bytes, Y U Y V, which makes two bytes per pixel. w * h has to be even, or
// the last group would run past the end.
std::vector<std::uint8_t> yuyv(std::uint32_t w, std::uint32_t h, Yuv c) {
  std::vector<std::uint8_t> out(std::size_t{w} * h * 2);
  for (std::size_t i = 0; i < out.size(); i += 4)
    out[i] = c.y, out[i + 1] = c.u, out[i + 2] = c.y, out[i + 3] = c.v;
  return out;
}

// A full plane of Y is followed by interleaved U and V at half the width and height: 64x48 gives
// 3072 + 1536 = 4608 bytes.
std::vector<std::uint8_t> nv12(std::uint32_t w, std::uint32_t h, Yuv c) {
  std::vector<std::uint8_t> out(std::size_t{w} * h, c.y);
  for (std::size_t i = 0; i < std::size_t{w} * h / 2; i += 2)
    out.push_back(c.u), out.push_back(c.v);
  return out;
}

// One JPEG picture of colour `c` made with libavcodec's encoder.
std::vector<std::uint8_t> jpeg(std::uint32_t w, std::uint32_t h, Yuv c) {
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
  // An empty result means that the encoder is missing or failed; the caller asserts on it.
  if (codec == nullptr) return {};
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  ctx->width = static_cast<int>(w), ctx->height = static_cast<int>(h);
  ctx->pix_fmt = AV_PIX_FMT_YUVJ422P;
  ctx->time_base = {1, 30};
  std::vector<std::uint8_t> out;
  if (avcodec_open2(ctx, codec, nullptr) == 0) {
    AVFrame* f = av_frame_alloc();
    f->width = ctx->width, f->height = ctx->height, f->format = ctx->pix_fmt;
    // Allocates the planes from the width, height and format, so those must be set first.
    av_frame_get_buffer(f, 0);
    // Full range for the JPEG colour space: the same red.
    const std::uint8_t y = 76, u = 85, v = 255;
    (void)c;
    // linesize can be larger than the visible row, so each row is filled by itself. 4:2:2 halves
    // the chroma width but keeps the full height, hence w / 2 bytes on every row.
    for (int r = 0; r < f->height; ++r) {
      std::memset(f->data[0] + r * f->linesize[0], y, w);
      std::memset(f->data[1] + r * f->linesize[1], u, w / 2);
      std::memset(f->data[2] + r * f->linesize[2], v, w / 2);
    }
    AVPacket* p = av_packet_alloc();
    // Each MJPEG picture stands alone, so one frame in gives one packet out without flushing. The
    // bytes are copied before the packet is freed.
    if (avcodec_send_frame(ctx, f) == 0 && avcodec_receive_packet(ctx, p) == 0)
      out.assign(p->data, p->data + p->size);
    av_packet_free(&p);
    av_frame_free(&f);
  }
  avcodec_free_context(&ctx);
  return out;
}

// Samples the edges and the middle, nine points in all, so a wrong row length or an unfilled
// border shows up. Red is the third byte in BGRA; the tolerance of 6 absorbs rounding and JPEG
// loss.
void expect_red(const BgraPicture& p) {
  for (std::uint32_t y : {0u, p.height / 2, p.height - 1}) {
    for (std::uint32_t x : {0u, p.width / 2, p.width - 1}) {
      const std::uint8_t* px = p.data + y * p.bytes_per_row + x * 4;
      EXPECT_NEAR(px[0], 0, 6) << x << "," << y;
      EXPECT_NEAR(px[1], 0, 6);
      EXPECT_NEAR(px[2], 255, 6);
      EXPECT_EQ(px[3], 255);
    }
  }
}

TEST(Converter, EveryCameraFormatBecomesBgraAtTheOutputSize) {
  const std::uint32_t w = 64, h = 48;
  const auto a = yuyv(w, h, kRed), b = nv12(w, h, kRed), c = jpeg(w, h, kRed);
  ASSERT_FALSE(c.empty());
  const RawFrame frames[] = {
      {PixelFormat::yuyv, w, h, w * 2, a.data(), a.size(), -1},
      {PixelFormat::nv12, w, h, w, b.data(), b.size(), -1},
      {PixelFormat::mjpeg, w, h, 0, c.data(), c.size(), -1},
  };
  // The first size needs no scaling; the second also changes the shape from 4:3 to 16:9. Red
  // corners there mean the picture fills the output without bars.
  for (const auto& [ow, oh] : {std::pair<std::uint32_t, std::uint32_t>{64, 48}, {128, 72}}) {
    auto conv = Converter::create(ow, oh);
    ASSERT_TRUE(conv);
    // The same converter takes all three formats in turn, so it has to cope with a change of pixel
    // format between calls.
    for (const RawFrame& f : frames) {
      SCOPED_TRACE(pixel_format_name(f.pixel));
      auto p = (*conv)->convert(f);
      ASSERT_TRUE(p) << p.error();
      EXPECT_EQ(p->width, ow);
      EXPECT_EQ(p->height, oh);
      EXPECT_GE(p->bytes_per_row, ow * 4);
      expect_red(*p);
    }
  }
}

TEST(Converter, MalformedPicturesAreRefused) {
  auto conv = Converter::create(64, 48);
  ASSERT_TRUE(conv);
  const auto a = yuyv(64, 48, kRed);
  const std::vector<std::uint8_t> garbage(100, 7);
  // Each entry breaks one rule. The NV12 one has 64 * 48 = 3072 bytes, the Y plane alone, where
  // 4608 are needed.
  const RawFrame bad[] = {
      {PixelFormat::yuyv, 64, 48, 64 * 2, a.data(), a.size() - 1, -1},      // short
      {PixelFormat::yuyv, 64, 48, 64, a.data(), a.size(), -1},              // rows too short
      {PixelFormat::yuyv, 0, 48, 128, a.data(), a.size(), -1},              // no width
      {PixelFormat::nv12, 64, 48, 64, a.data(), 64 * 48, -1},               // no chroma plane
      {PixelFormat::mjpeg, 64, 48, 0, garbage.data(), garbage.size(), -1},  // not a JPEG
      {PixelFormat::yuyv, 64, 48, 128, nullptr, a.size(), -1},
  };
  for (const RawFrame& f : bad) EXPECT_FALSE((*conv)->convert(f)) << pixel_format_name(f.pixel);
  // Output sizes are checked at creation, for zero as well as for too large a width.
  EXPECT_FALSE(Converter::create(0, 10));
  EXPECT_FALSE(Converter::create(20000, 10));
}

}  // namespace
}  // namespace brindlecast_platform::capture::v4l2
