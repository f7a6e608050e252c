/*
 * Reads a media service device through a consumer and passes its pictures on as BGRA frames.
 * ServiceSystem looks devices up, a ServiceDevice keeps the entry found at opening, and its
 * start() builds a ServiceStream whose thread pulls samples and calls the receiver. Silence alone
 * is not taken as the end: after a quiet spell the thread looks the device up again and reports
 * the end if that lookup fails. run() comes after construction, and destruction stops and joins
 * the thread.
 */
#include "v4l2/service_system.h"

#include <atomic>
#include <thread>

#include "base/thread.h"
#include "dispatch/clock.h"
#include "mediaio/consumer.h"

namespace brindlecast_platform::capture::v4l2 {

using brindlecast_base::Err;

namespace {

constexpr auto kPoll = std::chrono::milliseconds(100);  // how soon a stream notices it is destroyed

class ServiceStream final : public CameraStream {
 public:
  ServiceStream(std::shared_ptr<mediaio::Host> host, std::unique_ptr<mediaio::Consumer> consumer,
                double fps, std::shared_ptr<FrameReceiver> receiver,
                std::chrono::milliseconds gone_check)
      : host_(std::move(host)),
        consumer_(std::move(consumer)),
        fps_(fps),
        receiver_(std::move(receiver)),
        gone_check_(gone_check) {}
  // The thread uses this object's members, so it must be joined before they go. The join waits for
  // the current next() and receiver call to return, so a stream must not be destroyed from inside
  // a receiver call.
  ~ServiceStream() override {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  double fps() const override { return fps_; }

  brindlecast_base::Status run() {
    auto t = brindlecast_base::start_named_thread("camera.service", [this] { loop(); });
    if (!t) return Err(t.error());
    thread_ = std::move(*t);
    return brindlecast_base::ok();
  }

 private:
  void loop() {
    const std::string uid = consumer_->device().uid;
    std::uint64_t last = dispatch::now_ns();
    while (!stop_) {
      auto sample = consumer_->next(dispatch::deadline_after(kPoll));
      if (!sample) {
        // With the default of 1000 ms and polls of 100 ms, about ten empty polls in a row pass
        // before the lookup.
        if (dispatch::now_ns() - last <
            static_cast<std::uint64_t>(std::chrono::nanoseconds(gone_check_).count()))
          continue;
        // Restarting the clock here spaces the lookups one gone_check apart while the device stays
        // listed but silent.
        last = dispatch::now_ns();
        if (!mediaio::find_device(*host_, uid).ok()) {
          receiver_->ended();
          return;
        }
        continue;
      }
      last = dispatch::now_ns();
      if (!sample->image) continue;
      const mediaio::PixelBuffer& b = *sample->image;
      // The frame points into the sample's buffer, which this loop holds until the end of the
      // pass, so a receiver must copy what it wants to keep.
      RawFrame f;
      f.pixel = PixelFormat::bgra;
      f.width = static_cast<std::uint32_t>(b.width());
      f.height = static_cast<std::uint32_t>(b.height());
      f.bytes_per_row = static_cast<std::int64_t>(b.bytes_per_row());
      f.data = b.data();
      f.size = b.data_size();
      // Zero counts as no time: a zero pts_ns with a host time of 5000 gives 5000, and two zeros
      // give -1.
      const std::uint64_t pts =
          sample->timing.pts_ns != 0 ? sample->timing.pts_ns : sample->host_time_ns;
      f.pts_ns = pts == 0 ? -1 : static_cast<std::int64_t>(pts);
      receiver_->frame(f);
    }
  }

  std::shared_ptr<mediaio::Host> host_;
  std::unique_ptr<mediaio::Consumer> consumer_;
  const double fps_;
  std::shared_ptr<FrameReceiver> receiver_;
  const std::chrono::milliseconds gone_check_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class ServiceDevice final : public CameraDevice {
 public:
  ServiceDevice(std::shared_ptr<mediaio::Host> host, mediaio::DeviceEntry entry,
                std::chrono::milliseconds gone_check)
      : host_(std::move(host)), entry_(std::move(entry)), gone_check_(gone_check) {}

  std::vector<CameraFormat> formats() override {
    const auto& f = entry_.format;
    if (f.video.width <= 0 || f.video.height <= 0 ||
        f.video.pixel_format != mediaio::kPixelFormatBGRA)
      return {};
    // The rate is the inverse of the frame duration: 1001/30000 s gives about 29.97 fps.
    const double fps = f.frame_duration.value > 0 && f.frame_duration.timescale > 0
                           ? static_cast<double>(f.frame_duration.timescale) /
                                 static_cast<double>(f.frame_duration.value)
                           : 30.0;
    return {CameraFormat{PixelFormat::bgra,
                         static_cast<std::uint32_t>(f.video.width),
                         static_cast<std::uint32_t>(f.video.height),
                         {RateRange{fps, fps}}}};
  }

  // The format argument is not used, since formats() offers at most one, and fps is merely what
  // the stream will report.
  Result<std::unique_ptr<CameraStream>> start(const CameraFormat&, double fps,
                                              std::shared_ptr<FrameReceiver> receiver) override {
    auto consumer = mediaio::Consumer::open(host_, entry_.uid, 2);
    if (!consumer.ok()) return Err(std::string(mediaio::media_error_text(consumer.error())));
    auto stream = std::make_unique<ServiceStream>(host_, std::move(consumer).value(), fps,
                                                  std::move(receiver), gone_check_);
    if (auto s = stream->run(); !s) return Err(s.error());
    return std::unique_ptr<CameraStream>(std::move(stream));
  }

 private:
  std::shared_ptr<mediaio::Host> host_;
  mediaio::DeviceEntry entry_;
  std::chrono::milliseconds gone_check_;
};

}  // namespace

std::vector<CameraDesc> ServiceSystem::cameras() {
  ServiceLister lister(host_);
  ServiceLister* one = &lister;
  return physical_cameras({one}, settings_.include_virtual);
}

Result<std::unique_ptr<CameraDevice>> ServiceSystem::open(const CameraDesc& camera) {
  auto d = mediaio::find_device(*host_, camera.id);
  if (!d.ok()) return Err(std::string(mediaio::media_error_text(d.error())));
  return std::unique_ptr<CameraDevice>(
      new ServiceDevice(host_, std::move(d).value(), settings_.gone_check));
}

// The handler is dropped; the token is non-null, but releasing it does nothing.
std::shared_ptr<void> ServiceSystem::watch(std::function<void(const HotplugEvent&)>) {
  return std::make_shared<int>(0);
}

}  // namespace brindlecast_platform::capture::v4l2
