// The V4L2 backend against a device emulated at the ioctl level: listing, the format lists,
// memory-mapped streaming, a device held elsewhere, unplugging, and camera capture on top.
#include "v4l2/v4l2_system.h"

#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <sys/mman.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include "permission/fake_permissions.h"
#include "v4l2/camera_capture.h"

namespace brindlecast_platform::capture::v4l2 {
namespace {

using namespace std::chrono_literals;

// One YUYV camera at /dev/video0 (640x480 and 1280x720 at about 30 per second) and its metadata
// node /dev/video1.
class FakeKernel final : public Kernel {
 public:
  std::vector<std::string> nodes() override { return {"/dev/video0", "/dev/video1"}; }
  // Failures set errno and return -1 through the comma operator, as the system call would. The
  // descriptor tells the nodes apart later: 10 is the capture node, 11 the metadata node.
  int open(const std::string& path, int) override {
    std::lock_guard lk(m_);
    if (gone_ || (path != "/dev/video0" && path != "/dev/video1")) return errno = ENOENT, -1;
    ++open_fds_;
    return path == "/dev/video0" ? 10 : 11;
  }
  int close(int) override {
    std::lock_guard lk(m_);
    // Counted so that the tests can see a descriptor that was left open.
    --open_fds_;
    return 0;
  }
  int ioctl(int fd, unsigned long request, void* arg) override {
    std::lock_guard lk(m_);
    // After unplugging, the two requests used for teardown still succeed, while the others fail
    // with ENODEV.
    if (gone_ && request != VIDIOC_STREAMOFF && request != VIDIOC_REQBUFS)
      return errno = ENODEV, -1;
    switch (request) {
      case VIDIOC_QUERYCAP: {
        auto* c = static_cast<v4l2_capability*>(arg);
        std::strcpy(reinterpret_cast<char*>(c->driver), "uvcvideo");
        std::strcpy(reinterpret_cast<char*>(c->card), "Fake Webcam");
        std::strcpy(reinterpret_cast<char*>(c->bus_info), "usb-0000:00:14.0-1");
        // The same for both nodes, as it describes the whole device; device_caps below is what
        // differs by node.
        c->capabilities = V4L2_CAP_DEVICE_CAPS | V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_META_CAPTURE |
                          V4L2_CAP_STREAMING;
        c->device_caps =
            (fd == 10 ? V4L2_CAP_VIDEO_CAPTURE : V4L2_CAP_META_CAPTURE) | V4L2_CAP_STREAMING;
        return 0;
      }
      case VIDIOC_ENUM_FMT: {
        auto* d = static_cast<v4l2_fmtdesc*>(arg);
        const std::uint32_t codes[] = {V4L2_PIX_FMT_YUYV,
                                       V4L2_PIX_FMT_H264};  // H.264 is not for us
        // EINVAL past the last index is how a V4L2 driver ends an enumeration; the callers count
        // up until they get it.
        if (d->index >= 2) return errno = EINVAL, -1;
        d->pixelformat = codes[d->index];
        return 0;
      }
      case VIDIOC_ENUM_FRAMESIZES: {
        auto* s = static_cast<v4l2_frmsizeenum*>(arg);
        if (s->index >= 2) return errno = EINVAL, -1;
        s->type = V4L2_FRMSIZE_TYPE_DISCRETE;
        s->discrete =
            s->index == 0 ? v4l2_frmsize_discrete{640, 480} : v4l2_frmsize_discrete{1280, 720};
        return 0;
      }
      case VIDIOC_ENUM_FRAMEINTERVALS: {
        auto* iv = static_cast<v4l2_frmivalenum*>(arg);
        if (iv->index >= 2) return errno = EINVAL, -1;
        iv->type = V4L2_FRMIVAL_TYPE_DISCRETE;
        // Intervals are seconds per frame, so 333333/10000000 is about 30.00003 frames per second
        // and 1/10 is 10.
        iv->discrete = iv->index == 0 ? v4l2_fract{333333, 10000000} : v4l2_fract{1, 10};
        return 0;
      }
      case VIDIOC_S_FMT: {
        auto* f = static_cast<v4l2_format*>(arg);
        // For 1280 pixels a row takes 1280 * 2 + 64 = 2624 bytes. Code that assumed 2560 would
        // read the picture skewed.
        f->fmt.pix.bytesperline = f->fmt.pix.width * 2 + 64;  // padded rows
        f->fmt.pix.sizeimage = f->fmt.pix.bytesperline * f->fmt.pix.height;
        format_ = f->fmt.pix;
        return 0;
      }
      case VIDIOC_S_PARM: {
        auto* p = static_cast<v4l2_streamparm*>(arg);
        // The driver has the last word on the rate: whatever was asked for, it answers with about
        // 30 per second.
        p->parm.capture.timeperframe = {333333, 10000000};
        return 0;
      }
      case VIDIOC_REQBUFS: {
        auto* r = static_cast<v4l2_requestbuffers*>(arg);
        // Being held elsewhere shows up here and not in open. A count of 0 frees the buffers and
        // is let through even when busy.
        if (r->count > 0 && busy_) return errno = EBUSY, -1;
        // The size comes from the last VIDIOC_S_FMT, so the format must be set before buffers are
        // requested.
        buffers_.assign(r->count, std::vector<std::uint8_t>(format_.sizeimage));
        queued_.clear(), done_.clear();
        return 0;
      }
      case VIDIOC_QUERYBUF: {
        auto* b = static_cast<v4l2_buffer*>(arg);
        if (b->index >= buffers_.size()) return errno = EINVAL, -1;
        b->length = format_.sizeimage;
        // A token for mmap and not a position: mmap divides by 0x100000 to get the index back. It
        // does no harm that a 1280x720 buffer, at 2624 * 720 = 1889280 bytes, is larger than that
        // step.
        b->m.offset = b->index * 0x100000;
        return 0;
      }
      case VIDIOC_QBUF:
        // A buffer's index moves from queued_ to done_ in fill and leaves done_ in VIDIOC_DQBUF,
        // after which the program holds it until it queues it again.
        queued_.push_back(static_cast<v4l2_buffer*>(arg)->index);
        return 0;
      case VIDIOC_DQBUF: {
        // Acts like a descriptor opened non-blocking: with nothing filled it returns at once with
        // EAGAIN.
        if (done_.empty()) return errno = EAGAIN, -1;
        auto* b = static_cast<v4l2_buffer*>(arg);
        b->index = done_.front();
        done_.pop_front();
        b->bytesused = format_.sizeimage;
        b->flags = V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC;
        // 12 s and 345678 us, which the streaming test expects back as 12345678000 ns.
        b->timestamp = {12, 345678};
        return 0;
      }
      case VIDIOC_STREAMON:
        streaming_ = true;
        return 0;
      case VIDIOC_STREAMOFF:
        streaming_ = false;
        return 0;
      default:
        return errno = ENOTTY, -1;
    }
  }
  void* mmap(std::size_t length, int, off_t offset) override {
    std::lock_guard lk(m_);
    const std::size_t i = static_cast<std::size_t>(offset) / 0x100000;
    if (i >= buffers_.size() || length > buffers_[i].size()) return MAP_FAILED;
    ++maps_;
    return buffers_[i].data();
  }
  int munmap(void*, std::size_t) override {
    std::lock_guard lk(m_);
    --maps_;
    return 0;
  }
  int poll(int, int timeout_ms) override {
    // Waiting releases m_, so fill and unplug can run meanwhile. The result is 1 for a filled
    // buffer, 0 for a timeout and -1 once the device is gone.
    std::unique_lock lk(m_);
    cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms),
                 [&] { return gone_ || !done_.empty(); });
    if (gone_) return errno = ENODEV, -1;
    return done_.empty() ? 0 : 1;
  }

  // The driver fills one queued buffer with mid grey; false when none is queued.
  bool fill() {
    std::lock_guard lk(m_);
    // Also false before streaming starts, so a test can call this at any time and simply try
    // again.
    if (!streaming_ || queued_.empty()) return false;
    const std::uint32_t i = queued_.front();
    queued_.pop_front();
    // All bytes at 128 means Y = U = V = 128. Expanded from limited range that is (128 - 16) * 255
    // / 219, about 130, which is why the test allows a difference of 3.
    for (std::size_t k = 0; k < buffers_[i].size(); ++k) buffers_[i][k] = 128;
    done_.push_back(i);
    cv_.notify_all();
    return true;
  }
  void unplug() {
    std::lock_guard lk(m_);
    gone_ = true;
    // Wakes a poll in progress at once instead of leaving it to its timeout.
    cv_.notify_all();
  }
  void set_busy(bool b) {
    std::lock_guard lk(m_);
    busy_ = b;
  }
  int open_fds() {
    std::lock_guard lk(m_);
    return open_fds_;
  }
  int maps() {
    std::lock_guard lk(m_);
    return maps_;
  }
  bool streaming() {
    std::lock_guard lk(m_);
    return streaming_;
  }

 private:
  // Guards all the fields below, because the tests and the stream's thread use the fake at the
  // same time.
  std::mutex m_;
  std::condition_variable cv_;
  v4l2_pix_format format_{};
  std::vector<std::vector<std::uint8_t>> buffers_;
  std::deque<std::uint32_t> queued_, done_;
  bool streaming_ = false, busy_ = false, gone_ = false;
  int open_fds_ = 0, maps_ = 0;
};

TEST(V4l2System, ListsTheCaptureNodeWithItsFormats) {
  auto kernel = std::make_shared<FakeKernel>();
  auto system = std::make_shared<V4l2System>(kernel);
  // Both nodes report the same bus, but the metadata node is filtered out, so the id stays unique.
  const auto cams = system->cameras();
  ASSERT_EQ(cams.size(), 1u);
  EXPECT_EQ(cams[0].id, "v4l2:usb-0000:00:14.0-1");
  EXPECT_EQ(cams[0].name, "Fake Webcam");
  EXPECT_EQ(cams[0].path, "/dev/video0");
  auto dev = system->open(cams[0]);
  ASSERT_TRUE(dev) << dev.error();
  const auto formats = (*dev)->formats();
  // Two sizes of YUYV; H.264 is left out although the fake offers sizes for it too.
  ASSERT_EQ(formats.size(), 2u);
  EXPECT_EQ(formats[1].pixel, PixelFormat::yuyv);
  EXPECT_EQ(formats[1].width, 1280u);
  ASSERT_EQ(formats[1].rates.size(), 2u);
  EXPECT_NEAR(formats[1].rates[0].max_fps, 30.0, 0.01);
  EXPECT_DOUBLE_EQ(formats[1].rates[1].max_fps, 10.0);
  dev->reset();
  // Zero also proves that listing the cameras closed each node it had opened.
  EXPECT_EQ(kernel->open_fds(), 0);
}

// Called from the capture's queue while the test thread reads, so its fields are guarded by m and
// each change is announced on cv.
class Recorder final : public CameraSink {
 public:
  void frame(const BgraPicture& p, std::uint64_t ts) override {
    std::lock_guard lk(m);
    // Keeps one byte and not the pointer, because the converter reuses the pixel memory after this
    // call returns.
    ++frames, width = p.width, height = p.height, ts_ns = ts, blue = p.data[0];
    cv.notify_all();
  }
  void status(const std::string& text) override {
    std::lock_guard lk(m);
    texts.push_back(text);
    cv.notify_all();
  }
  std::mutex m;
  std::condition_variable cv;
  int frames = 0;
  std::uint32_t width = 0, height = 0;
  std::uint64_t ts_ns = 0;
  std::uint8_t blue = 0;
  std::vector<std::string> texts;
};

class V4l2CaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    permissions->set_status(permission::Media::camera, permission::Authorization::authorized);
    // Short, so that watchdog ticks fall within the running time of a test.
    settings.watchdog_interval = 20ms;
  }
  Result<std::shared_ptr<CameraCapture>> start() {
    // false means no permission prompt; SetUp has already granted the camera.
    return CameraCapture::start(system, permissions, "v4l2:usb-0000:00:14.0-1", false, rec,
                                settings);
  }
  std::shared_ptr<FakeKernel> kernel = std::make_shared<FakeKernel>();
  std::shared_ptr<V4l2System> system = std::make_shared<V4l2System>(kernel);
  std::shared_ptr<permission::FakePermissions> permissions =
      std::make_shared<permission::FakePermissions>();
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
  CameraSettings settings;
};

TEST_F(V4l2CaptureTest, StreamsMappedBuffersConvertedToBgraAndReleasesEverything) {
  auto c = start();
  ASSERT_TRUE(c) << c.error();
  EXPECT_TRUE(kernel->streaming());
  {
    std::lock_guard lk(rec->m);
    // The status is there as soon as start returns, because setup runs synchronously. There is no
    // 1920x1080, so 1280x720 is next in line, and 30.00003 rounds to 30.
    EXPECT_EQ(rec->texts, std::vector<std::string>{"running 1280x720@30"});
  }
  std::unique_lock lk(rec->m);
  // More than three fills may be needed, since a picture is dropped while another waits. The limit
  // is 500 rounds of 20 ms, about 10 s. The lock is released around fill so that the sink can
  // record in the meantime.
  for (int i = 0; i < 500 && rec->frames < 3; ++i) {
    lk.unlock();
    kernel->fill();
    lk.lock();
    rec->cv.wait_for(lk, 20ms, [&] { return rec->frames >= 3; });
  }
  ASSERT_GE(rec->frames, 3);
  EXPECT_EQ(rec->width, 1280u);
  EXPECT_EQ(rec->height, 720u);
  EXPECT_EQ(rec->ts_ns, 12'345'678'000u);
  EXPECT_NEAR(rec->blue, 128, 3);
  // stop waits for a delivery in progress, and that delivery needs this mutex; holding it here
  // could deadlock.
  lk.unlock();
  (*c)->stop();
  EXPECT_FALSE(kernel->streaming());
  EXPECT_EQ(kernel->maps(), 0);
  EXPECT_EQ(kernel->open_fds(), 0);
}

TEST_F(V4l2CaptureTest, ADeviceHeldElsewhereFailsTheStart) {
  kernel->set_busy(true);
  auto c = start();
  ASSERT_FALSE(c);
  // The text after the prefix is the system's message for EBUSY, passed on from the failed buffer
  // request.
  EXPECT_EQ(c.error(), std::string(kCameraBusy) + "Device or resource busy");
  EXPECT_EQ(kernel->open_fds(), 0);
}

TEST_F(V4l2CaptureTest, UnpluggingEndsTheStreamAsADisconnect) {
  auto c = start();
  ASSERT_TRUE(c) << c.error();
  kernel->unplug();
  std::unique_lock lk(rec->m);
  // The failing poll ends the stream, and the status arrives through the queue, so the test has to
  // wait for it. The 10 s are an upper limit.
  ASSERT_TRUE(rec->cv.wait_for(lk, 10s, [&] {
    return std::find(rec->texts.begin(), rec->texts.end(), kCameraDisconnected) != rec->texts.end();
  }));
  lk.unlock();
  (*c)->stop();
  EXPECT_EQ(kernel->open_fds(), 0);
}

}  // namespace
}  // namespace brindlecast_platform::capture::v4l2
