/*
 * Runs one camera from the permission check to delivered BGRA pictures and brings it back after an
 * unplug. start sets the stream up on a serial queue, then adds the hotplug watch and the watchdog
 * timer. Raw frames are converted on the stream's thread by Receiver and go to the queue, where
 * on_frame passes them to the sink. The session changes on that queue alone, and a generation
 * number tells which stream a queued frame or end belongs to. Deliveries hold deliver_m_, so a
 * stop from another thread waits for the one under way.
 */
#include "v4l2/camera_capture.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "dispatch/clock.h"
#include "dispatch/queue.h"
#include "dispatch/timer.h"

namespace brindlecast_platform::capture::v4l2 {

using brindlecast_base::Err;

namespace {

constexpr double kTargetFps = 30;
constexpr double kRateSlack = 0.05;  // drivers give 30 per second as 333333/10000000 and the like

bool runs_at(const RateRange& r, double fps) {
  return r.min_fps <= fps + kRateSlack && r.max_fps >= fps - kRateSlack;
}
bool runs_at(const CameraFormat& f, double fps) {
  return std::any_of(f.rates.begin(), f.rates.end(),
                     [&](const RateRange& r) { return runs_at(r, fps); });
}
// Gives 0 for a format that lists no rates.
double fastest(const CameraFormat& f) {
  double best = 0;
  for (const RateRange& r : f.rates) best = std::max(best, r.max_fps);
  return best;
}

// Of the formats of one size, the one that runs at 30 per second, else the fastest.
std::optional<FormatChoice> of_size(const std::vector<CameraFormat>& formats, std::uint32_t w,
                                    std::uint32_t h) {
  const CameraFormat* pick = nullptr;
  for (const CameraFormat& f : formats) {
    if (f.width != w || f.height != h) continue;
    if (runs_at(f, kTargetFps)) {
      pick = &f;
      break;
    }
    // Strictly faster, so the earlier format wins a tie.
    if (pick == nullptr || fastest(f) > fastest(*pick)) pick = &f;
  }
  if (pick == nullptr) return std::nullopt;
  // A format that can do 60 is still run at 30; the fastest rate is used just when 30 is out of
  // reach.
  const double fps = runs_at(*pick, kTargetFps) ? kTargetFps : fastest(*pick);
  return FormatChoice{*pick, fps, w, h};
}

std::uint64_t ns_of(std::chrono::milliseconds ms) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(ms).count());
}

}  // namespace

// Looks only at formats that run at 30 and takes the one nearest to 1280x720, adding the
// differences in width and height. 640x480 scores 640 + 240 = 880 and 1600x900 scores 320 + 180 =
// 500, so the latter wins.
std::optional<CameraFormat> best_format(const std::vector<CameraFormat>& formats) {
  const CameraFormat* best = nullptr;
  std::int64_t best_distance = 0;
  for (const CameraFormat& f : formats) {
    if (!runs_at(f, kTargetFps)) continue;
    // Signed 64-bit, because subtracting 1280 from a smaller unsigned width would wrap around.
    const std::int64_t d =
        std::llabs(std::int64_t{f.width} - 1280) + std::llabs(std::int64_t{f.height} - 720);
    // At equal distance the narrower format wins: 1270x720 before 1290x720.
    if (best == nullptr || d < best_distance || (d == best_distance && f.width < best->width)) {
      best = &f;
      best_distance = d;
    }
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

// Size goes before rate in the first two steps: a 1920x1080 format is taken even if it runs below
// 30. In the later steps the output is 1280x720 whatever the camera delivers, and the converter
// scales.
std::optional<FormatChoice> choose_format(const std::vector<CameraFormat>& formats) {
  if (formats.empty()) return std::nullopt;
  if (auto c = of_size(formats, 1920, 1080)) return c;
  if (auto c = of_size(formats, 1280, 720)) return c;
  if (auto f = best_format(formats)) return FormatChoice{*f, kTargetFps, 1280, 720};
  // The largest picture the camera has, as fast as it goes.
  const CameraFormat* big = &formats.front();
  for (const CameraFormat& f : formats) {
    // Multiplied in 64 bits so that the area cannot overflow.
    if (std::uint64_t{f.width} * f.height > std::uint64_t{big->width} * big->height) big = &f;
  }
  return FormatChoice{*big, fastest(*big), 1280, 720};
}

// Converts on the stream's thread and hands the picture to the capture's queue. While one
// picture waits there, newer ones are dropped: late frames are discarded, never queued up.
class CameraCapture::Receiver final : public FrameReceiver {
 public:
  Receiver(std::weak_ptr<CameraCapture> capture, std::shared_ptr<dispatch::Queue> queue,
           std::unique_ptr<Converter> converter, std::uint64_t generation)
      : capture_(std::move(capture)),
        queue_(std::move(queue)),
        converter_(std::move(converter)),
        generation_(generation) {}

  void frame(const RawFrame& raw) override {
    // Tests and claims the single slot in one step, before the costly conversion, so a frame that
    // would be dropped is not converted.
    if (waiting_->exchange(true)) return;
    auto picture = converter_->convert(raw);
    if (!picture) {
      // Without this a single bad picture would keep the slot taken and block all later frames.
      waiting_->store(false);
      return;
    }
    const BgraPicture p = *picture;
    // The converter's buffer is not written again until the queue has passed the picture on.
    queue_->async([capture = capture_, waiting = waiting_, p, gen = generation_, pts = raw.pts_ns] {
      if (auto c = capture.lock()) c->on_frame(gen, p, pts);
      // Released after on_frame, since p still points into the converter's buffer and the next
      // conversion overwrites it.
      waiting->store(false);
    });
  }
  void ended() override {
    // Goes through the same queue, so frames queued earlier are handled before the end is.
    queue_->async([capture = capture_, gen = generation_] {
      if (auto c = capture.lock()) c->on_ended(gen);
    });
  }

 private:
  // Weak, because the capture owns the receiver and a strong pointer back would keep both alive
  // for good.
  const std::weak_ptr<CameraCapture> capture_;
  const std::shared_ptr<dispatch::Queue> queue_;
  const std::unique_ptr<Converter> converter_;
  const std::uint64_t generation_;
  // Shared with the queued blocks, which can outlive this object.
  const std::shared_ptr<std::atomic<bool>> waiting_ = std::make_shared<std::atomic<bool>>(false);
};

CameraCapture::CameraCapture(std::shared_ptr<CameraSystem> system,
                             std::shared_ptr<permission::PermissionProvider> permissions,
                             std::string device_id, std::shared_ptr<CameraSink> sink,
                             CameraSettings settings)
    : system_(std::move(system)),
      permissions_(std::move(permissions)),
      device_id_(std::move(device_id)),
      sink_(std::move(sink)),
      settings_(std::move(settings)),
      queue_(dispatch::Queue::serial(settings_.queue_label)),
      last_frame_(settings_.clock->now()) {}

Result<std::shared_ptr<CameraCapture>> CameraCapture::start(
    std::shared_ptr<CameraSystem> system,
    std::shared_ptr<permission::PermissionProvider> permissions, std::string device_id, bool prompt,
    std::shared_ptr<CameraSink> sink, CameraSettings settings) {
  if (permission::permission_code(*permissions, permission::Media::camera, prompt,
                                  settings.permission_wait) != permission::kGranted) {
    return Err(std::string(kCameraPermissionError));
  }
  std::shared_ptr<CameraCapture> self(new CameraCapture(std::move(system), std::move(permissions),
                                                        std::move(device_id), std::move(sink),
                                                        std::move(settings)));
  brindlecast_base::Status first = brindlecast_base::ok();
  // Runs after self is owned by a shared_ptr, because setup hands out weak_from_this. Waiting here
  // lets start return the first error directly.
  self->queue_->sync([&] { first = self->setup(); });
  if (!first) {
    self->stop();
    return Err(first.error());
  }
  // The capture owns the watch and the timer, so their callbacks hold it weakly; otherwise it
  // could not be destroyed while they exist.
  const std::weak_ptr<CameraCapture> weak = self;
  self->hotplug_ = self->system_->watch([weak](const HotplugEvent& e) {
    if (auto c = weak.lock()) c->on_hotplug(e);
  });
  self->watchdog_ = dispatch::Timer::create(self->queue_, [weak] {
    if (auto c = weak.lock()) c->tick();
  });
  const std::uint64_t every = ns_of(self->settings_.watchdog_interval);
  self->watchdog_->schedule(dispatch::now_ns() + every, every, 0);
  self->watchdog_->resume();
  return self;
}

CameraCapture::~CameraCapture() {
  stopped_ = true;
  if (watchdog_) watchdog_->cancel();
}

void CameraCapture::stop() {
  if (stopped_.exchange(true)) return;
  // Taking and releasing the mutex waits out a delivery in progress; later ones see stopped_. On
  // the queue itself this is skipped, since a sink that calls stop from its callback already holds
  // the mutex.
  if (!queue_->is_current()) std::lock_guard wait_for_callback(deliver_m_);
  if (watchdog_) watchdog_->cancel();
  hotplug_.reset();
  // Holds the capture strongly, so it lives until the session has been dropped.
  auto drop = [self = shared_from_this()] { self->drop_session(); };
  if (queue_->is_current()) {
    // A synchronous call from the queue to itself would wait forever, so the drop runs after the
    // current block.
    queue_->async(drop);
  } else {
    queue_->sync(drop);
  }
}

void CameraCapture::report(const std::string& text) {
  std::lock_guard lk(deliver_m_);
  // Checked under the lock, so stop cannot slip in between the check and the call.
  if (!stopped_) sink_->status(text);
}

bool CameraCapture::listed() {
  const auto cams = system_->cameras();
  return std::any_of(cams.begin(), cams.end(),
                     [&](const CameraDesc& c) { return c.id == device_id_; });
}

// Must run on the queue with no session open. The members are filled in after the last step that
// can fail, so on an early return the locals release the device.
brindlecast_base::Status CameraCapture::setup() {
  const auto cams = system_->cameras();
  const auto it = std::find_if(cams.begin(), cams.end(),
                               [&](const CameraDesc& c) { return c.id == device_id_; });
  if (it == cams.end()) return Err(std::string(kCameraNotFound));
  auto device = system_->open(*it);
  if (!device) return Err(kCameraBusy + device.error());
  const auto choice = choose_format((*device)->formats());
  if (!choice) return Err(std::string(kCameraInputRefused));
  auto converter = Converter::create(choice->out_width, choice->out_height);
  if (!converter) return Err(std::string(kCameraOutputRefused));
  auto receiver =
      std::make_shared<Receiver>(weak_from_this(), queue_, std::move(*converter), ++generation_);
  // Frames may arrive before session_ is set below, but they wait on the queue until setup has
  // finished.
  auto stream = (*device)->start(choice->format, choice->fps, receiver);
  if (!stream) return Err(kCameraBusy + stream.error());
  device_ = std::move(*device);
  session_ = std::move(*stream);
  receiver_ = std::move(receiver);
  // Starts the stall time afresh, so time without a camera does not count as a stall.
  last_frame_ = settings_.clock->now();
  stalled_ = false;
  const double fps = session_->fps();
  chosen_ = std::to_string(choice->format.width) + "x" + std::to_string(choice->format.height) +
            "@" + std::to_string(std::lround(std::clamp(fps, 0.0, 1000.0)));
  report("running " + chosen_);
  return brindlecast_base::ok();
}

void CameraCapture::drop_session() {
  ++generation_;  // frames of the old stream that are still queued are dropped
  // The stream goes before the device it came from.
  session_.reset();
  device_.reset();
  receiver_.reset();
}

void CameraCapture::on_frame(std::uint64_t generation, const BgraPicture& picture,
                             std::int64_t pts_ns) {
  // The generation is compared first: for a dropped stream the pixel memory may be gone, so the
  // picture must not be read.
  if (generation != generation_ || !session_ || stopped_) return;
  last_frame_ = settings_.clock->now();
  if (stalled_) {
    stalled_ = false;
    report("running " + chosen_);
  }
  // Taken after report, which locks the same mutex. stopped_ is read again because stop may have
  // come since the first check.
  std::lock_guard lk(deliver_m_);
  // A negative time becomes 0; cast directly, it would turn into a huge value.
  if (!stopped_) sink_->frame(picture, pts_ns < 0 ? 0 : static_cast<std::uint64_t>(pts_ns));
}

void CameraCapture::on_ended(std::uint64_t generation) {
  if (generation != generation_ || !session_ || stopped_) return;
  // Dropping first also means that a hotplug event for the same unplug finds no session and does
  // not report it twice.
  drop_session();
  report(kCameraDisconnected);
}

void CameraCapture::on_hotplug(const HotplugEvent& event) {
  queue_->async([weak = weak_from_this(), event] {
    auto c = weak.lock();
    if (!c || c->stopped_) return;
    if (event.kind == HotplugEvent::Kind::disconnected) {
      if (!c->session_) return;
      // An event without an id does not say which device left, so the camera counts as gone only
      // if it is no longer listed. With an id, it has to be this camera's.
      if (event.id.empty() ? c->listed() : event.id != c->device_id_) return;
      c->drop_session();
      c->report(kCameraDisconnected);
      return;
    }
    if (!event.id.empty() && event.id != c->device_id_) return;
    if (c->session_) return;
    if (auto s = c->setup(); !s) {
      c->drop_session();
      // Without an id the attempt was only a guess, so its failure stays silent.
      if (!event.id.empty()) c->report(kCameraReconnectFailed + s.error());
    }
  });
}

void CameraCapture::tick() {
  if (stopped_) return;
  if (permissions_->status(permission::Media::camera) != permission::Authorization::authorized) {
    // The session is already gone on later ticks, so the revocation is reported once. When
    // permission returns, the ticks fall through to the reconnect below.
    if (!session_) return;
    drop_session();
    report(kCameraRevoked);
    return;
  }
  if (session_) {
    // Reported once per stall; the stream is kept, and the next frame clears the flag and reports
    // running again.
    if (!stalled_ && settings_.clock->now() - last_frame_ > settings_.stall_after) {
      stalled_ = true;
      report(kCameraStalled);
    }
    return;
  }
  // Listing the cameras can take time, so stopped_ is looked at again before the device is opened.
  if (!listed() || stopped_) return;
  // The way back when no hotplug event led to a session: each tick tries again while the camera is
  // listed.
  if (auto s = setup(); !s) {
    drop_session();
    report(kCameraReconnectFailed + s.error());
  }
}

}  // namespace brindlecast_platform::capture::v4l2
