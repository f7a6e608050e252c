/*
 * Lists V4L2 cameras, opens them and streams their pictures from memory-mapped buffers. V4l2System
 * opens a node and gives the descriptor to a Device, which closes it; Device::start() sets format
 * and rate and builds a Stream that borrows the descriptor, so a Stream must be destroyed before
 * its Device. The Stream's thread cycles each buffer from the driver to the receiver and back.
 * Hot-plug notices run apart from this, on a thread that calls udev directly and not through
 * Kernel.
 */
#include "v4l2/v4l2_system.h"

#include <fcntl.h>
#include <libudev.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "base/fd.h"
#include "base/os_error.h"
#include "base/thread.h"

namespace brindlecast_platform::capture::v4l2 {

using brindlecast_base::Err;

namespace {

// A request, not a promise: the driver may grant another number, and begin() works with the count
// it gets back.
constexpr int kBuffers = 4;
constexpr int kPollMs = 100;  // how soon a stream notices that it is being destroyed

// Repeats a call that a signal interrupted. Other failures come back as -1 with errno untouched,
// which the callers read next.
int xioctl(Kernel& k, int fd, unsigned long request, void* arg) {
  int rc;
  do {
    rc = k.ioctl(fd, request, arg);
  } while (rc == -1 && errno == EINTR);
  return rc;
}

// Call it straight after the failure, before another call can overwrite errno.
std::string errno_reason() { return brindlecast_base::os_error_text(errno); }

class SystemKernel final : public Kernel {
 public:
  explicit SystemKernel(std::string dir) : dir_(std::move(dir)) {}
  std::vector<std::string> nodes() override {
    std::vector<std::pair<long, std::string>> found;
    std::error_code ec;
    // With the error code passed in, a directory that cannot be opened gives an empty list instead
    // of an exception.
    for (const auto& e : std::filesystem::directory_iterator(dir_, ec)) {
      const std::string name = e.path().filename().string();
      if (name.rfind("video", 0) != 0 || name.size() == 5) continue;
      char* end = nullptr;
      const long n = std::strtol(name.c_str() + 5, &end, 10);
      // The whole suffix must be a number: video2 stays, video2x and video-1 do not.
      if (*end == '\0' && n >= 0) found.emplace_back(n, e.path().string());
    }
    // Pairs sort by number first, so video2 comes before video10, which a sort by name would turn
    // round.
    std::sort(found.begin(), found.end());
    std::vector<std::string> out;
    for (auto& [n, p] : found) out.push_back(std::move(p));
    return out;
  }
  int open(const std::string& path, int flags) override { return ::open(path.c_str(), flags); }
  int close(int fd) override { return ::close(fd); }
  int ioctl(int fd, unsigned long request, void* arg) override { return ::ioctl(fd, request, arg); }
  void* mmap(std::size_t length, int fd, off_t offset) override {
    return ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, offset);
  }
  int munmap(void* address, std::size_t length) override { return ::munmap(address, length); }
  int poll(int fd, int timeout_ms) override {
    pollfd p{fd, POLLIN, 0};
    const int rc = ::poll(&p, 1, timeout_ms);
    if (rc <= 0) return rc;
    // poll() reports these conditions as success and does not set errno, so they are turned into a
    // failure here. They win even when POLLIN is set too.
    if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) {
      errno = ENODEV;
      return -1;
    }
    return 1;
  }

 private:
  std::string dir_;
};

// V4L2 gives seconds per frame, and the rate is its inverse: 1/30 gives 30. A zero numerator gives
// 0, which start() treats as unknown.
double rate_of(const v4l2_fract& interval) {
  return interval.numerator == 0 ? 0
                                 : static_cast<double>(interval.denominator) / interval.numerator;
}

class Stream final : public CameraStream {
 public:
  Stream(std::shared_ptr<Kernel> kernel, int fd, PixelFormat pixel, std::uint32_t w,
         std::uint32_t h, std::uint32_t bytes_per_line, double fps,
         std::shared_ptr<FrameReceiver> receiver)
      : kernel_(std::move(kernel)),
        fd_(fd),
        pixel_(pixel),
        width_(w),
        height_(h),
        bytes_per_line_(bytes_per_line),
        fps_(fps),
        receiver_(std::move(receiver)) {}
  // The order matters: the thread is joined first so that it cannot touch a buffer being unmapped,
  // then streaming stops, the mappings go, and a request for zero buffers frees the driver's own.
  // It also cleans up after a begin() that failed halfway, as maps_ and streaming_ record how far
  // that got.
  ~Stream() override {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (streaming_) xioctl(*kernel_, fd_, VIDIOC_STREAMOFF, &type);
    for (auto& [p, len] : maps_) kernel_->munmap(p, len);
    v4l2_requestbuffers req{};
    req.count = 0, req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE, req.memory = V4L2_MEMORY_MMAP;
    xioctl(*kernel_, fd_, VIDIOC_REQBUFS, &req);
  }
  double fps() const override { return fps_; }

  brindlecast_base::Status begin() {
    v4l2_requestbuffers req{};
    req.count = kBuffers, req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE, req.memory = V4L2_MEMORY_MMAP;
    if (xioctl(*kernel_, fd_, VIDIOC_REQBUFS, &req) != 0) return Err(errno_reason());
    // With a single buffer the driver would have nothing to fill while the receiver reads.
    if (req.count < 2) return Err("too few buffers");
    for (std::uint32_t i = 0; i < req.count; ++i) {
      v4l2_buffer b{};
      b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE, b.memory = V4L2_MEMORY_MMAP, b.index = i;
      if (xioctl(*kernel_, fd_, VIDIOC_QUERYBUF, &b) != 0) return Err(errno_reason());
      void* p = kernel_->mmap(b.length, fd_, static_cast<off_t>(b.m.offset));
      if (p == MAP_FAILED) return Err(errno_reason());
      // Recorded before queueing, so the destructor unmaps it if VIDIOC_QBUF fails. Buffer i lands
      // at position i, which loop() relies on when it looks up b.index.
      maps_.emplace_back(p, b.length);
      if (xioctl(*kernel_, fd_, VIDIOC_QBUF, &b) != 0) return Err(errno_reason());
    }
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (xioctl(*kernel_, fd_, VIDIOC_STREAMON, &type) != 0) return Err(errno_reason());
    // Set before the thread starts, so that a failed thread start still leads to VIDIOC_STREAMOFF.
    streaming_ = true;
    auto t = brindlecast_base::start_named_thread("camera.v4l2", [this] { loop(); });
    if (!t) return Err(t.error());
    thread_ = std::move(*t);
    return brindlecast_base::ok();
  }

 private:
  void loop() {
    while (!stop_) {
      const int ready = kernel_->poll(fd_, kPollMs);
      // A timeout or a signal just leads back to the check of stop_, so destruction waits about
      // 100 ms at most for an idle camera.
      if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
      v4l2_buffer b{};
      b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE, b.memory = V4L2_MEMORY_MMAP;
      // When poll failed, the dequeue is skipped and errno is still the one from poll. EAGAIN
      // means that no buffer was ready after all, which the non-blocking descriptor reports
      // instead of waiting.
      if (ready < 0 || xioctl(*kernel_, fd_, VIDIOC_DQBUF, &b) != 0) {
        if (errno == EAGAIN) continue;
        receiver_->ended();  // unplugged, or the driver gave up
        return;
      }
      // Damaged or empty buffers are not delivered, but they still go back to the driver below.
      if (b.index < maps_.size() && !(b.flags & V4L2_BUF_FLAG_ERROR) && b.bytesused > 0) {
        RawFrame f;
        f.pixel = pixel_;
        f.width = width_, f.height = height_;
        f.bytes_per_row = bytes_per_line_;
        f.data = static_cast<const std::uint8_t*>(maps_[b.index].first);
        // Clamped to the mapping, so a receiver is not told of more bytes than are mapped.
        f.size = std::min<std::size_t>(b.bytesused, maps_[b.index].second);
        // Times from another clock are left out, and pts_ns keeps its default. 12 s and 345678 us
        // become 12345678000 ns.
        if ((b.flags & V4L2_BUF_FLAG_TIMESTAMP_MASK) == V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC) {
          f.pts_ns = static_cast<std::int64_t>(b.timestamp.tv_sec) * 1000000000 +
                     b.timestamp.tv_usec * 1000;
        }
        receiver_->frame(f);
      }
      // From here the driver may overwrite the picture, so the receiver must have finished with
      // f.data when frame() returns. Buffers not handed back would leave the driver with none to
      // fill.
      if (xioctl(*kernel_, fd_, VIDIOC_QBUF, &b) != 0) {
        receiver_->ended();
        return;
      }
    }
  }

  std::shared_ptr<Kernel> kernel_;
  const int fd_;
  const PixelFormat pixel_;
  const std::uint32_t width_, height_, bytes_per_line_;
  const double fps_;
  std::shared_ptr<FrameReceiver> receiver_;
  // Filled by begin() before the thread starts and not changed while it runs, so loop() reads it
  // without a lock.
  std::vector<std::pair<void*, std::size_t>> maps_;
  bool streaming_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// An open device node; closing it releases the device.
class Device final : public CameraDevice {
 public:
  Device(std::shared_ptr<Kernel> kernel, int fd) : kernel_(std::move(kernel)), fd_(fd) {}
  ~Device() override { kernel_->close(fd_); }

  std::vector<CameraFormat> formats() override {
    std::vector<CameraFormat> out;
    for (std::uint32_t i = 0;; ++i) {
      v4l2_fmtdesc d{};
      d.index = i, d.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      // V4L2 lists are read by counting the index up until the call fails, so whatever the error,
      // it ends the list.
      if (xioctl(*kernel_, fd_, VIDIOC_ENUM_FMT, &d) != 0) break;
      const auto pixel = pixel_format_of(d.pixelformat);
      if (!pixel) continue;
      for (std::uint32_t j = 0;; ++j) {
        v4l2_frmsizeenum s{};
        s.index = j, s.pixel_format = d.pixelformat;
        if (xioctl(*kernel_, fd_, VIDIOC_ENUM_FRAMESIZES, &s) != 0) break;
        if (s.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
          out.push_back(CameraFormat{*pixel, s.discrete.width, s.discrete.height,
                                     rates(d.pixelformat, s.discrete.width, s.discrete.height)});
        } else {
          // A range of sizes: its largest.
          out.push_back(
              CameraFormat{*pixel, s.stepwise.max_width, s.stepwise.max_height,
                           rates(d.pixelformat, s.stepwise.max_width, s.stepwise.max_height)});
          // The driver describes a range at index 0 alone, so there is no further entry to ask
          // for.
          break;
        }
      }
    }
    return out;
  }

  Result<std::unique_ptr<CameraStream>> start(const CameraFormat& format, double fps,
                                              std::shared_ptr<FrameReceiver> receiver) override {
    v4l2_format f{};
    f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    f.fmt.pix.width = format.width, f.fmt.pix.height = format.height;
    f.fmt.pix.pixelformat = fourcc_of(format.pixel);
    f.fmt.pix.field = V4L2_FIELD_NONE;
    if (xioctl(*kernel_, fd_, VIDIOC_S_FMT, &f) != 0) return Err(errno_reason());
    // VIDIOC_S_FMT may succeed with other values than asked for, such as 1280x720 for 1920x1080,
    // so the answer is compared with the request.
    if (f.fmt.pix.width != format.width || f.fmt.pix.height != format.height ||
        f.fmt.pix.pixelformat != fourcc_of(format.pixel)) {
      return Err("the driver changed the format");
    }
    std::uint32_t bytes_per_line = f.fmt.pix.bytesperline;
    // Without a stride from the driver, rows are taken as unpadded: 640 pixels make 1280 bytes in
    // YUYV and 640 in the luma plane of NV12.
    if (bytes_per_line == 0)
      bytes_per_line = format.width * (format.pixel == PixelFormat::yuyv ? 2 : 1);
    double active = fps;
    v4l2_streamparm parm{};
    parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (fps > 0) {
      // Scaling by 1000 keeps fractional rates: 29.97 fps becomes the interval 1000/29970.
      parm.parm.capture.timeperframe = {1000, static_cast<std::uint32_t>(std::lround(fps * 1000))};
      // The driver writes back the interval it really uses. A refusal is not fatal: the stream
      // then runs at the driver's own rate and reports the one requested.
      if (xioctl(*kernel_, fd_, VIDIOC_S_PARM, &parm) == 0)
        active = rate_of(parm.parm.capture.timeperframe);
    }
    auto stream =
        std::make_unique<Stream>(kernel_, fd_, format.pixel, format.width, format.height,
                                 bytes_per_line, active > 0 ? active : fps, std::move(receiver));
    if (auto s = stream->begin(); !s) return Err(s.error());
    return std::unique_ptr<CameraStream>(std::move(stream));
  }

 private:
  std::vector<RateRange> rates(std::uint32_t fourcc, std::uint32_t w, std::uint32_t h) {
    std::vector<RateRange> out;
    for (std::uint32_t k = 0;; ++k) {
      v4l2_frmivalenum iv{};
      iv.index = k, iv.pixel_format = fourcc, iv.width = w, iv.height = h;
      if (xioctl(*kernel_, fd_, VIDIOC_ENUM_FRAMEINTERVALS, &iv) != 0) break;
      if (iv.type == V4L2_FRMIVAL_TYPE_DISCRETE) {
        const double r = rate_of(iv.discrete);
        out.push_back({r, r});
      } else {
        // The longest interval is the lowest rate, so max comes first: intervals from 1/60 to 1/5
        // s give 5 to 60 fps.
        out.push_back({rate_of(iv.stepwise.max), rate_of(iv.stepwise.min)});
        break;
      }
    }
    return out;
  }

  std::shared_ptr<Kernel> kernel_;
  const int fd_;
};

// udev's notices of video4linux devices on a thread of their own, until the token goes.
class Hotplug {
 public:
  explicit Hotplug(std::function<void(const HotplugEvent&)> handler)
      : handler_(std::move(handler)) {}
  // The thread polls without a time limit, so the write to wake_ is what lets the join end. The
  // last token must not be released inside the handler, which runs on that thread.
  ~Hotplug() {
    if (wake_) {
      const std::uint64_t one = 1;
      (void)!::write(wake_.get(), &one, sizeof one);
    }
    if (thread_.joinable()) thread_.join();
  }
  // The eventfd must exist before the thread, which polls it. If either cannot be made, no notices
  // come and nothing is reported.
  void start() {
    wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake_) return;
    auto t = brindlecast_base::start_named_thread("camera.udev", [this] { loop(); });
    if (t) thread_ = std::move(*t);
  }

 private:
  void loop() {
    udev* u = udev_new();
    if (u == nullptr) return;
    udev_monitor* mon = udev_monitor_new_from_netlink(u, "udev");
    if (mon != nullptr &&
        udev_monitor_filter_add_match_subsystem_devtype(mon, "video4linux", nullptr) >= 0 &&
        udev_monitor_enable_receiving(mon) >= 0) {
      pollfd fds[2] = {{udev_monitor_get_fd(mon), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      while (::poll(fds, 2, -1) >= 0 || errno == EINTR) {
        // Checked first, so that ending wins over notices still waiting.
        if (fds[1].revents) break;
        if (!(fds[0].revents & POLLIN)) continue;
        udev_device* d = udev_monitor_receive_device(mon);
        if (d == nullptr) continue;
        const char* action = udev_device_get_action(d);
        // The device's id needs its capabilities, which a removed node no longer has: the
        // capture checks the listing itself.
        if (action != nullptr && std::strcmp(action, "add") == 0)
          handler_({HotplugEvent::Kind::connected, {}});
        if (action != nullptr && std::strcmp(action, "remove") == 0)
          handler_({HotplugEvent::Kind::disconnected, {}});
        udev_device_unref(d);
      }
    }
    if (mon != nullptr) udev_monitor_unref(mon);
    udev_unref(u);
  }

  std::function<void(const HotplugEvent&)> handler_;
  brindlecast_base::UniqueFd wake_;
  std::thread thread_;
};

}  // namespace

std::shared_ptr<Kernel> system_kernel(std::string dir) {
  return std::make_shared<SystemKernel>(std::move(dir));
}

std::uint32_t fourcc_of(PixelFormat f) {
  switch (f) {
    case PixelFormat::yuyv:
      return V4L2_PIX_FMT_YUYV;
    case PixelFormat::nv12:
      return V4L2_PIX_FMT_NV12;
    case PixelFormat::mjpeg:
      return V4L2_PIX_FMT_MJPEG;
    // V4L2 names this one from the high byte of a little-endian word; in memory the bytes lie as
    // B, G, R, A.
    case PixelFormat::bgra:
      return V4L2_PIX_FMT_ABGR32;
  }
  return 0;
}

// Not a full inverse of fourcc_of(): the code for bgra gives nullopt, so formats() does not offer
// it.
std::optional<PixelFormat> pixel_format_of(std::uint32_t fourcc) {
  switch (fourcc) {
    case V4L2_PIX_FMT_YUYV:
      return PixelFormat::yuyv;
    case V4L2_PIX_FMT_NV12:
      return PixelFormat::nv12;
    case V4L2_PIX_FMT_MJPEG:
      return PixelFormat::mjpeg;
    default:
      return std::nullopt;
  }
}

std::vector<CameraDesc> V4l2System::cameras() {
  std::vector<CameraDesc> out;
  for (const std::string& path : kernel_->nodes()) {
    const int fd = kernel_->open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    v4l2_capability caps{};
    const bool ok = xioctl(*kernel_, fd, VIDIOC_QUERYCAP, &caps) == 0 && is_camera(caps);
    kernel_->close(fd);
    if (!ok) continue;
    CameraDesc d = describe(path, caps);
    // Ids must differ within the list. A second camera with id X at /dev/video2 becomes
    // X:/dev/video2, while the first keeps X, so the result depends on node order.
    if (std::any_of(out.begin(), out.end(), [&](const CameraDesc& o) { return o.id == d.id; }))
      d.id += ":" + path;
    out.push_back(std::move(d));
  }
  return out;
}

// Opens by path, not by id. O_NONBLOCK is needed for the EAGAIN case in Stream::loop().
Result<std::unique_ptr<CameraDevice>> V4l2System::open(const CameraDesc& camera) {
  const int fd = kernel_->open(camera.path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Err(errno_reason());
  return std::unique_ptr<CameraDevice>(new Device(kernel_, fd));
}

// The caller gets a token either way; without hotplug_ its thread is not started and the handler
// stays silent.
std::shared_ptr<void> V4l2System::watch(std::function<void(const HotplugEvent&)> handler) {
  auto h = std::make_shared<Hotplug>(std::move(handler));
  if (hotplug_) h->start();
  return h;
}

}  // namespace brindlecast_platform::capture::v4l2
