/*
 * Plays a set of cameras from memory, driven by calls instead of hardware. Opening a camera gives
 * a device, and starting that registers a stream with one prepainted picture, which each send
 * hands to the receiver on the caller's thread. The system keeps only plain pointers to streams;
 * their owners hold them, and a stream's destructor takes it off the map. Where both locks are
 * needed, the send lock is taken before the state lock. The system must be owned by a shared_ptr,
 * because devices, streams and watch tokens reach it through weak pointers.
 */
#include "v4l2/fake_camera.h"

#include <algorithm>
#include <vector>

namespace brindlecast_platform::capture::v4l2 {

using brindlecast_base::Err;

struct FakeCameraSystem::Stream final : CameraStream {
  std::weak_ptr<FakeCameraSystem> system;
  std::string id;
  CameraFormat format;
  double rate = 0;
  std::shared_ptr<FrameReceiver> receiver;
  std::vector<std::uint8_t> pixels;
  std::int64_t bytes_per_row = 0;

  double fps() const override { return rate; }
  ~Stream() override {
    // The locked pointer is declared outside the guards, so the system and its mutexes outlive
    // both unlocks.
    if (auto s = system.lock()) {
      std::lock_guard send(s->send_m_);  // a send in progress has finished
      std::lock_guard lk(s->m_);
      // A later start of the same camera may have put its own stream here; that entry stays.
      if (s->streams_[id] == this) s->streams_.erase(id);
      s->cv_.notify_all();
    }
  }
};

namespace {

class FakeDevice final : public CameraDevice {
 public:
  FakeDevice(std::weak_ptr<FakeCameraSystem> system, std::string id,
             std::vector<CameraFormat> formats)
      : system_(std::move(system)), id_(std::move(id)), formats_(std::move(formats)) {}
  std::vector<CameraFormat> formats() override { return formats_; }
  Result<std::unique_ptr<CameraStream>> start(const CameraFormat& format, double fps,
                                              std::shared_ptr<FrameReceiver> receiver) override;

  std::weak_ptr<FakeCameraSystem> system_;
  std::string id_;
  std::vector<CameraFormat> formats_;
};

// One picture of one colour (a mid grey) in `f`'s pixel format.
void paint(FakeCameraSystem::Stream& s) {
  const std::uint32_t w = s.format.width, h = s.format.height;
  switch (s.format.pixel) {
    case PixelFormat::yuyv:
      s.bytes_per_row = std::int64_t{w} * 2;
      s.pixels.assign(static_cast<std::size_t>(s.bytes_per_row) * h, 0);
      // In YUYV every second byte is chroma, and 128 is neutral there, so luma 128 comes out as
      // plain grey.
      for (std::size_t i = 0; i < s.pixels.size(); i += 2) s.pixels[i] = 128, s.pixels[i + 1] = 128;
      break;
    case PixelFormat::nv12:
      s.bytes_per_row = w;
      s.pixels.assign(static_cast<std::size_t>(w) * (h + (h + 1) / 2), 128);
      break;
    case PixelFormat::bgra:
    case PixelFormat::mjpeg:  // the fake sends raw pictures only
      s.bytes_per_row = std::int64_t{w} * 4;
      s.pixels.assign(static_cast<std::size_t>(s.bytes_per_row) * h, 128);
      // Every fourth byte is alpha; 255 makes the picture opaque.
      for (std::size_t i = 3; i < s.pixels.size(); i += 4) s.pixels[i] = 255;
      break;
  }
}

}  // namespace

Result<std::unique_ptr<CameraStream>> FakeDevice::start(const CameraFormat& format, double fps,
                                                        std::shared_ptr<FrameReceiver> receiver) {
  // Devices do not keep the system alive, so starting after its end fails instead of touching
  // freed memory.
  auto system = system_.lock();
  if (!system) return Err("gone");
  return system->start_stream(id_, format, fps, std::move(receiver));
}

void FakeCameraSystem::add(Camera camera) {
  std::lock_guard lk(m_);
  cameras_.push_back(std::move(camera));
}

void FakeCameraSystem::unplug(const std::string& id, bool notify_too) {
  std::shared_ptr<FrameReceiver> ended;
  {
    std::lock_guard lk(m_);
    for (auto& c : cameras_) {
      if (c.desc.id == id) c.listed = false;
    }
    // Copying the shared pointer keeps the receiver alive once the lock is released, even if its
    // stream is destroyed meanwhile.
    if (auto it = streams_.find(id); it != streams_.end()) ended = it->second->receiver;
  }
  // Called without m_, which the stream's destructor and the other methods need. The stream stays
  // registered until its owner destroys it.
  if (ended) ended->ended();
  if (notify_too) notify({HotplugEvent::Kind::disconnected, id});
}

// Only makes the camera available again; no stream resumes, so the user has to open and start it
// anew.
void FakeCameraSystem::plug(const std::string& id, bool notify_too) {
  {
    std::lock_guard lk(m_);
    for (auto& c : cameras_) {
      if (c.desc.id == id) c.listed = true;
    }
  }
  if (notify_too) notify({HotplugEvent::Kind::connected, id});
}

// Affects later opens only, not a running stream; an empty reason makes the camera available
// again.
void FakeCameraSystem::set_busy(const std::string& id, std::string reason) {
  std::lock_guard lk(m_);
  for (auto& c : cameras_) {
    if (c.desc.id == id) c.busy = reason;
  }
}

bool FakeCameraSystem::send(const std::string& id, std::int64_t pts_ns) {
  // Held across the receiver call, so a receiver must not send or destroy its stream from within
  // frame(): both would wait for this lock forever.
  std::lock_guard send(send_m_);
  Stream* s = nullptr;
  {
    std::lock_guard lk(m_);
    if (auto it = streams_.find(id); it != streams_.end()) s = it->second;
  }
  if (s == nullptr) return false;  // the stream cannot go away while send_m_ is held
  RawFrame f;
  // Must agree with paint(), which lays out a BGRA picture for an MJPEG stream.
  f.pixel = s->format.pixel == PixelFormat::mjpeg ? PixelFormat::bgra : s->format.pixel;
  f.width = s->format.width, f.height = s->format.height;
  f.bytes_per_row = s->bytes_per_row;
  f.data = s->pixels.data();
  f.size = s->pixels.size();
  f.pts_ns = pts_ns;
  s->receiver->frame(f);
  return true;
}

bool FakeCameraSystem::streaming(const std::string& id) {
  std::lock_guard lk(m_);
  return streams_.count(id) != 0;
}

bool FakeCameraSystem::wait_streaming(const std::string& id, std::chrono::milliseconds bound) {
  std::unique_lock lk(m_);
  // The condition is tested before waiting, so a stream that already runs returns at once.
  return cv_.wait_for(lk, bound, [&] { return streams_.count(id) != 0; });
}

std::optional<std::pair<CameraFormat, double>> FakeCameraSystem::started(const std::string& id) {
  std::lock_guard lk(m_);
  // The record outlives the stream, so it can still be read after streaming has ended.
  auto it = started_.find(id);
  if (it == started_.end()) return std::nullopt;
  return it->second;
}

int FakeCameraSystem::opens(const std::string& id) {
  std::lock_guard lk(m_);
  return opens_[id];
}

std::vector<CameraDesc> FakeCameraSystem::cameras() {
  std::lock_guard lk(m_);
  std::vector<CameraDesc> out;
  for (const auto& c : cameras_) {
    if (c.listed) out.push_back(c.desc);
  }
  return out;
}

Result<std::unique_ptr<CameraDevice>> FakeCameraSystem::open(const CameraDesc& camera) {
  std::lock_guard lk(m_);
  // Counts attempts, so refused opens are included.
  ++opens_[camera.id];
  for (const auto& c : cameras_) {
    if (c.desc.id != camera.id) continue;
    // An unplugged camera reports its absence even if it is also marked busy.
    if (!c.listed) return Err("No such device");
    if (!c.busy.empty()) return Err(c.busy);
    return std::unique_ptr<CameraDevice>(new FakeDevice(weak_from_this(), c.desc.id, c.formats));
  }
  return Err("No such device");
}

Result<std::unique_ptr<CameraStream>> FakeCameraSystem::start_stream(
    const std::string& id, const CameraFormat& format, double fps,
    std::shared_ptr<FrameReceiver> receiver) {
  auto s = std::make_unique<Stream>();
  s->system = weak_from_this();
  s->id = id;
  s->format = format;
  s->rate = fps;
  s->receiver = std::move(receiver);
  paint(*s);
  // Taken after `s` is declared, so an error return releases m_ before the stream's destructor
  // locks it again.
  std::lock_guard lk(m_);
  for (const auto& c : cameras_) {
    if (c.desc.id == id && !c.start_error.empty()) return Err(c.start_error);
  }
  started_[id] = {format, fps};
  streams_[id] = s.get();
  cv_.notify_all();
  return std::unique_ptr<CameraStream>(std::move(s));
}

std::shared_ptr<void> FakeCameraSystem::watch(std::function<void(const HotplugEvent&)> handler) {
  std::lock_guard lk(m_);
  const int key = next_watcher_++;
  watchers_[key] = std::move(handler);
  std::weak_ptr<FakeCameraSystem> weak = weak_from_this();
  // The pointer is null but owns a deleter, which still runs when the last copy goes. Callers must
  // not test the token for null to see whether the watch succeeded.
  return std::shared_ptr<void>(nullptr, [weak, key](void*) {
    if (auto s = weak.lock()) {
      std::lock_guard lk(s->m_);
      s->watchers_.erase(key);
    }
  });
}

void FakeCameraSystem::notify(const HotplugEvent& e) {
  std::vector<std::function<void(const HotplugEvent&)>> handlers;
  {
    std::lock_guard lk(m_);
    // Copied so that the handlers run without m_ and may call the system or release their token,
    // which changes the map.
    for (auto& [k, h] : watchers_) handlers.push_back(h);
  }
  for (auto& h : handlers) h(e);
}

}  // namespace brindlecast_platform::capture::v4l2
