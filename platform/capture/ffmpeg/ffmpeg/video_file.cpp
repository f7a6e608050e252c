/*
 * Wraps FFmpeg's demuxer, decoder and scaler behind a pull interface. open() builds the whole
 * chain and sorts failures by the stage they occur at; next() then feeds packets to the decoder
 * until a picture comes out, and convert() turns that into an upright BGRA picture. The picture
 * points into buffers of the Impl that the following next() overwrites. rewind() resets the
 * demuxer, the decoder and the draining flag together, because a decoder that has been drained
 * accepts no more packets until it is flushed.
 */
#include "ffmpeg/video_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <mutex>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include "base/fd.h"

namespace brindlecast_platform::capture::ffmpeg {

using brindlecast_base::Err;

namespace {

std::string av_text(int code) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, buf, sizeof buf);
  return buf;
}

// Rows of BGRA pictures start on 64-byte boundaries.
std::int64_t row_bytes(std::uint32_t width) {
  // Widened before the multiplication so that it cannot overflow. Width 100 needs 400 bytes and
  // gets 448; width 160 needs 640, already a multiple of 64.
  return (static_cast<std::int64_t>(width) * 4 + 63) / 64 * 64;
}

// The clockwise turn a display matrix asks for, to the nearest quarter.
int rotation_of(const AVStream* stream) {
  const auto* matrix = reinterpret_cast<const std::int32_t*>(
      av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, nullptr));
  if (matrix == nullptr) return 0;
  // FFmpeg gives the angle counterclockwise, and NaN for a matrix that has no usable rotation.
  const double ccw = av_display_rotation_get(matrix);
  if (std::isnan(ccw)) return 0;
  // The sign flip makes it clockwise: -90 gives 1 and so 90 degrees, while 90 gives -1, which the
  // next line lifts to 3 and so 270.
  long turn = std::lround(-ccw / 90.0) % 4;
  if (turn < 0) turn += 4;
  return static_cast<int>(turn * 90);
}

// Deleters that let unique_ptr own FFmpeg objects. Most of the free functions take the address of
// a pointer to null it, which here is just the parameter's copy.
struct FormatCloser {
  void operator()(AVFormatContext* f) const { avformat_close_input(&f); }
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
struct ScaleCloser {
  void operator()(SwsContext* s) const { sws_freeContext(s); }
};

}  // namespace

// Keeps the FFmpeg types out of the header. The frame and packet are allocated once and reused for
// every read; either may be null after construction, which open() checks.
struct VideoFile::Impl {
  std::unique_ptr<AVFormatContext, FormatCloser> format;
  std::unique_ptr<AVCodecContext, CodecCloser> codec;
  std::unique_ptr<AVFrame, FrameCloser> frame{av_frame_alloc()};
  std::unique_ptr<AVPacket, PacketCloser> packet{av_packet_alloc()};
  std::unique_ptr<SwsContext, ScaleCloser> scale;
  int stream = -1;
  AVRational time_base{1, 1};
  int rotation = 0;
  bool draining = false;  // the demuxer has ended; the decoder is giving its last pictures
  // Also stands in for the time of a picture that carries no timestamp.
  double last_time = 0;
  std::vector<std::uint8_t> upright, turned;  // BGRA as decoded, and after the rotation

  VideoFile::Next convert(Picture& out);
};

VideoFile::VideoFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
VideoFile::~VideoFile() = default;

int VideoFile::rotation() const { return impl_->rotation; }

// The stage decides the kind of error: the path check gives unreadable, the container and the
// search for a stream give no_video, and everything from the decoder lookup on gives undecodable.
Result<std::unique_ptr<VideoFile>, OpenFailure> VideoFile::open(const std::string& path) {
  // FFmpeg writes its complaints about damaged files to stderr; the reasons travel in the
  // results instead.
  static std::once_flag quiet;
  std::call_once(quiet, [] { av_log_set_level(AV_LOG_QUIET); });
  {
    // Checked apart from FFmpeg so that a missing file is told from one with unknown contents.
    // Directories and other non-regular files count as unreadable too.
    brindlecast_base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
      return Err(OpenFailure{OpenError::unreadable, std::strerror(errno)});
    }
  }
  auto impl = std::make_unique<Impl>();
  if (!impl->frame || !impl->packet)
    return Err(OpenFailure{OpenError::undecodable, "out of memory"});
  AVFormatContext* raw = nullptr;
  if (const int rc = avformat_open_input(&raw, path.c_str(), nullptr, nullptr); rc < 0) {
    return Err(OpenFailure{OpenError::no_video, av_text(rc)});
  }
  // Ownership starts here: avformat_open_input frees the context itself when it fails.
  impl->format.reset(raw);
  if (const int rc = avformat_find_stream_info(raw, nullptr); rc < 0) {
    return Err(OpenFailure{OpenError::no_video, av_text(rc)});
  }
  for (unsigned i = 0; i < raw->nb_streams; ++i) {
    const AVStream* s = raw->streams[i];
    // Cover art is stored as a video stream with this disposition; skipping it makes a song with a
    // cover count as having no video.
    if (s->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
        !(s->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
      impl->stream = static_cast<int>(i);
      break;
    }
  }
  if (impl->stream < 0) return Err(OpenFailure{OpenError::no_video, "no video stream"});
  AVStream* stream = raw->streams[impl->stream];
  for (unsigned i = 0; i < raw->nb_streams; ++i) {
    // Lets the demuxer drop packets of the other streams early; next() still checks the index of
    // each packet it gets.
    if (static_cast<int>(i) != impl->stream) raw->streams[i]->discard = AVDISCARD_ALL;
  }
  const AVCodec* decoder = avcodec_find_decoder(stream->codecpar->codec_id);
  if (decoder == nullptr) return Err(OpenFailure{OpenError::undecodable, "no decoder"});
  impl->codec.reset(avcodec_alloc_context3(decoder));
  if (!impl->codec) return Err(OpenFailure{OpenError::undecodable, "out of memory"});
  if (const int rc = avcodec_parameters_to_context(impl->codec.get(), stream->codecpar); rc < 0) {
    return Err(OpenFailure{OpenError::undecodable, av_text(rc)});
  }
  // Threading has to be set before avcodec_open2. Frame threads hold back several pictures, which
  // is why next() has to drain the decoder at the end.
  impl->codec->thread_count = 0;  // as many as the machine has
  impl->codec->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
  impl->codec->pkt_timebase = stream->time_base;
  if (const int rc = avcodec_open2(impl->codec.get(), decoder, nullptr); rc < 0) {
    return Err(OpenFailure{OpenError::undecodable, av_text(rc)});
  }
  impl->time_base = stream->time_base;
  impl->rotation = rotation_of(stream);
  return std::unique_ptr<VideoFile>(new VideoFile(std::move(impl)));
}

brindlecast_base::Status VideoFile::rewind() {
  Impl& m = *impl_;
  const AVStream* stream = m.format->streams[m.stream];
  // Streams need not start at zero, so the seek goes to the stated start; BACKWARD accepts the
  // keyframe at or before it.
  const std::int64_t start = stream->start_time == AV_NOPTS_VALUE ? 0 : stream->start_time;
  if (const int rc = av_seek_frame(m.format.get(), m.stream, start, AVSEEK_FLAG_BACKWARD); rc < 0) {
    return Err(av_text(rc));
  }
  // Drops pictures left from the old position and ends the drained state.
  avcodec_flush_buffers(m.codec.get());
  m.draining = false;
  m.last_time = 0;
  return brindlecast_base::ok();
}

// Asks the decoder for a picture first and reads a packet only when it wants more input, so all
// pictures a packet yields are taken before the next one is sent.
VideoFile::Next VideoFile::next(Picture& out, std::string& error) {
  Impl& m = *impl_;
  for (;;) {
    const int got = avcodec_receive_frame(m.codec.get(), m.frame.get());
    if (got == 0) return m.convert(out);
    if (got == AVERROR_EOF) return Next::end;
    if (got != AVERROR(EAGAIN)) {
      error = av_text(got);
      return Next::failed;
    }
    // A drained decoder should end with EOF; this keeps the loop from reading on if it asks for
    // input instead.
    if (m.draining) return Next::end;
    const int rc = av_read_frame(m.format.get(), m.packet.get());
    if (rc == AVERROR_EOF) {
      m.draining = true;
      // A null packet tells the decoder that no more input follows, so it releases the pictures it
      // still holds.
      avcodec_send_packet(m.codec.get(), nullptr);
      continue;
    }
    if (rc < 0) {
      error = av_text(rc);
      return Next::failed;
    }
    if (m.packet->stream_index != m.stream) {
      av_packet_unref(m.packet.get());
      continue;
    }
    const int sent = avcodec_send_packet(m.codec.get(), m.packet.get());
    // The decoder keeps its own reference to what it needs, so the packet can be reused whether or
    // not the send worked.
    av_packet_unref(m.packet.get());
    // A damaged packet is skipped, as players do; the pictures around it still come.
    if (sent < 0 && sent != AVERROR(EAGAIN) && sent != AVERROR_INVALIDDATA) {
      error = av_text(sent);
      return Next::failed;
    }
  }
}

VideoFile::Next VideoFile::Impl::convert(Picture& out) {
  AVFrame* f = frame.get();
  const std::int64_t pts = f->best_effort_timestamp;
  // With a time base of 1/15360, a timestamp of 7680 becomes 0.5 s.
  last_time = pts == AV_NOPTS_VALUE ? last_time : static_cast<double>(pts) * av_q2d(time_base);
  const auto w = static_cast<std::uint32_t>(f->width), h = static_cast<std::uint32_t>(f->height);
  // The limit keeps a picture to at most 65536 bytes per row and 1 GiB in all, so the row size
  // fits the int that swscale takes.
  if (w == 0 || h == 0 || w > 16384 || h > 16384) {
    av_frame_unref(f);
    return Next::unsupported;
  }
  // sws_getCachedContext returns the same context while size and format stay the same, and
  // otherwise frees it and makes another. Ownership is released to it first so that the old
  // context is not freed twice.
  scale.reset(sws_getCachedContext(scale.release(), f->width, f->height,
                                   static_cast<AVPixelFormat>(f->format), f->width, f->height,
                                   AV_PIX_FMT_BGRA, SWS_BICUBIC, nullptr, nullptr, nullptr));
  if (!scale) {
    av_frame_unref(f);
    return Next::unsupported;
  }
  const std::int64_t stride = row_bytes(w);
  upright.resize(static_cast<std::size_t>(stride) * h);
  std::uint8_t* dst[4] = {upright.data(), nullptr, nullptr, nullptr};
  int dst_stride[4] = {static_cast<int>(stride), 0, 0, 0};
  sws_scale(scale.get(), f->data, f->linesize, 0, f->height, dst, dst_stride);
  // The pixels are now in upright, so the decoder can have its frame buffer back.
  av_frame_unref(f);
  out.time_s = last_time;
  if (rotation == 0) {
    out = {upright.data(), w, h, stride, last_time};
    return Next::picture;
  }
  // A quarter turn swaps the sides: 160 x 120 becomes 120 x 160, with rows of 512 bytes instead of
  // 640.
  const std::uint32_t ow = rotation == 180 ? w : h, oh = rotation == 180 ? h : w;
  const std::int64_t ostride = row_bytes(ow);
  turned.resize(static_cast<std::size_t>(ostride) * oh);
  for (std::uint32_t y = 0; y < h; ++y) {
    const auto* src = reinterpret_cast<const std::uint32_t*>(upright.data() + y * stride);
    for (std::uint32_t x = 0; x < w; ++x) {
      // For a 160 x 120 source, the top left pixel (0, 0) goes to (119, 0) at 90 degrees, (159,
      // 119) at 180 and (0, 159) at 270.
      std::uint32_t tx, ty;  // where (x, y) goes in the turned picture
      if (rotation == 90) {
        tx = h - 1 - y, ty = x;
      } else if (rotation == 180) {
        tx = w - 1 - x, ty = h - 1 - y;
      } else {
        tx = y, ty = w - 1 - x;
      }
      // Copies the four bytes of a pixel as a unit, so the channel order is kept.
      std::memcpy(turned.data() + ty * ostride + tx * 4, &src[x], 4);
    }
  }
  out = {turned.data(), ow, oh, ostride, last_time};
  return Next::picture;
}

}  // namespace brindlecast_platform::capture::ffmpeg
