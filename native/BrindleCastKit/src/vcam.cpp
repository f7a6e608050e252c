// Virtual-camera client over the media service (see vcam.h).

#include "vcam.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "BrindleCastKit.h"
#include "dispatch/clock.h"
#include "extension_config/camera_config.h"
#include "kit_text.h"
#include "mediaio/consumer.h"
#include "mediaio/pixel_buffer.h"
#include "mediaio/service.h"

namespace brindlecast_kit::vcam {

namespace mediaio = brindlecast_platform::mediaio;
namespace dispatch = brindlecast_platform::dispatch;
using mediaio::ObjectId;

namespace {

// Folds ASCII letters only, whatever the locale: "ab-1f" becomes "AB-1F". The client's public
// methods fold the UIDs they are given through this, so a link started under one letter case is
// found again under another.
std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The match is case-sensitive. The length test has to come first: for a name shorter than four
// characters the subtraction would wrap and compare would throw.
bool ends_with_sink(const std::string& name) {
  constexpr std::string_view kSink = "Sink";
  return name.size() >= kSink.size() &&
         name.compare(name.size() - kSink.size(), kSink.size(), kSink) == 0;
}

// The object ids of a list property; empty on any failure.
std::vector<ObjectId> ids(mediaio::Host& host, ObjectId object, std::uint32_t selector) {
  auto r = host.get_ids(object, selector);
  return r.ok() ? std::move(r).value() : std::vector<ObjectId>{};
}

}  // namespace

// What one open sink stream needs. It is shared because push works on its own reference outside
// the lock: a stop or restart may drop the map entry meanwhile, and the queue and pool still live
// until that push returns.
struct Client::Link {
  ObjectId device = mediaio::kNoObject;
  ObjectId stream = mediaio::kNoObject;
  std::shared_ptr<mediaio::SinkQueue> queue;
  std::int64_t width = 0, height = 0, fps = 0;
  std::shared_ptr<mediaio::PixelBufferPool> pool;  // BGRA buffers; grows within its cap
  std::int64_t pushed = 0;
  // Starts at -1, which `pushed` can't equal, so the first push on a link always checks presence.
  std::int64_t checked_at_count = -1;  // `pushed` at the last presence check
  std::uint64_t checked_at_ns = 0;
};

// Takes the smallest of the buffer limit, the byte budget and kMaxPoolCount, then rounds the
// growth down to whole steps. With the default settings and a first size of 5, a budget that
// leaves room for 10 buffers gives 5 + (5 / 4) * 4 = 9.
std::uint32_t pool_cap(const ClientSettings& settings, std::int32_t width, std::int32_t height,
                       std::uint32_t first) {
  // Widened to 64 bits before multiplying, so large frames don't overflow. The lower bounds of 1
  // here and in the next statement keep the division defined for a zero size.
  const std::uint64_t buffer_bytes =
      static_cast<std::uint64_t>(mediaio::aligned_bytes_per_row(width)) *
      static_cast<std::uint64_t>(std::max(height, 1));
  const std::uint64_t by_bytes = settings.max_pool_bytes / std::max<std::uint64_t>(buffer_bytes, 1);
  const std::uint64_t most = std::min<std::uint64_t>(
      {settings.max_buffers, by_bytes, static_cast<std::uint64_t>(mediaio::kMaxPoolCount)});
  // Also guards the arithmetic below: a budget under `first` would wrap the unsigned subtraction,
  // and a step of 0 would divide by zero.
  if (most <= first || settings.pool_step == 0) return first;
  // Whole blocks only, so no block of the pool is smaller than a step.
  return first +
         static_cast<std::uint32_t>((most - first) / settings.pool_step) * settings.pool_step;
}

Client::Client(std::shared_ptr<mediaio::Host> host, ClientSettings settings)
    : host_(std::move(host)), settings_(settings) {}

// The links are moved out under the lock and their streams stopped after it is released, so no
// host call runs with lock_ held.
Client::~Client() {
  std::map<std::string, std::shared_ptr<Link>> links;
  {
    std::lock_guard lk(lock_);
    links.swap(links_);
  }
  for (auto& [uid, l] : links) (void)host_->stop_stream(l->device, l->stream);
}

// Expects `uid_upper` already folded. It asks the host afresh on each call, which is how start and
// push notice a replaced device. Devices whose UID is unreadable or empty are passed over, so an
// empty UID finds nothing.
ObjectId Client::find_device(const std::string& uid_upper) {
  for (ObjectId d : ids(*host_, mediaio::kSystemObject, mediaio::selector::kDevices)) {
    auto u = host_->get_string(d, mediaio::selector::kDeviceUID);
    if (u.ok() && !u.value().empty() && upper(u.value()) == uid_upper) return d;
  }
  return mediaio::kNoObject;
}

std::shared_ptr<Client::Link> Client::link_of(const std::string& uid) {
  std::lock_guard lk(lock_);
  auto it = links_.find(uid);
  return it == links_.end() ? nullptr : it->second;
}

std::int32_t Client::sync(std::string_view list_json) {
  const std::string base = brindlecast_extension::baseDeviceUUID().text();
  // While the extension swaps the default device for a new size, the device is gone for a
  // moment (or goes under the write). A client whose last write reached the extension waits
  // for the device to come back instead of failing as if the extension were not running; once
  // such a wait has failed, the next writes fail at once until one reaches the extension again.
  const std::uint64_t deadline = dispatch::deadline_after(settings_.replacement_wait);
  for (;;) {
    const std::int32_t written = write_list(base, list_json);
    {
      std::lock_guard lk(lock_);
      // The flag starts out false, so a first write that fails is answered at once. After a
      // success, a failing call retries for up to 2000 ms at 100 ms intervals by default, about 20
      // attempts, then returns the last code and clears the flag. Both -1 and -2 are retried.
      if (written == 0 || !default_reached_ || dispatch::now_ns() >= deadline) {
        default_reached_ = written == 0;
        return written;
      }
    }
    std::this_thread::sleep_for(settings_.scan_interval);
  }
}

std::int32_t Client::write_list(const std::string& base, std::string_view list_json) {
  auto device = mediaio::find_device(*host_, base);
  if (!device.ok()) return -1;
  // Will the extension replace the default device for this list? Then a start right after this
  // write must not open the device that is about to go.
  bool replaced = false;
  // Only a forecast, made from the device as it was before the write. A list that doesn't decode
  // is still sent, with no replacement expected, and entries outside the device bounds are left
  // out of the forecast. A 1280 x 720 default entry against a 1920 x 1080 device counts as a
  // replacement.
  if (auto list = brindlecast_extension::decode_list(list_json); list.ok()) {
    for (const auto& c : list.value()) {
      if (c.id != "default" || !brindlecast_extension::within_device_bounds(c)) continue;
      const auto& f = device.value().format;
      replaced = c.name != device.value().name || c.width != f.video.width ||
                 c.height != f.video.height ||
                 !(f.frame_duration == mediaio::Duration{1, static_cast<std::int32_t>(c.fps)});
    }
  }
  const auto& address = brindlecast_extension::controlProperty;
  const mediaio::MediaStatus st = host_->set_property(
      device.value().id, mediaio::PropertyAddress{address.selector, address.scope, address.element},
      mediaio::PropertyValue(std::string(list_json)));
  if (!st) return -2;
  std::lock_guard lk(lock_);
  // Reached only after an accepted write, so a refused one leaves the earlier mark alone.
  if (replaced) {
    stale_[base] = device.value().id;
  } else {
    // The list matches the device as it stands, so an older mark has to go; otherwise start would
    // pass over a device that stays, until its time ran out.
    stale_.erase(base);
  }
  return 0;
}

// Ignores stale_, so this can answer 1 for a device that start still skips.
std::int32_t Client::device_present(std::string_view uid) {
  return find_device(upper(uid)) != mediaio::kNoObject ? 1 : 0;
}

std::int32_t Client::start(std::string_view uid_in, std::int32_t width, std::int32_t height,
                           std::int32_t fps, std::int32_t timeout_ms) {
  const std::string uid = upper(uid_in);
  // A negative limit counts as 0. The deadline is tested only after a scan and a sleep, so even a
  // limit of 0 gives one full attempt before -1.
  const std::uint64_t deadline =
      dispatch::deadline_after(std::chrono::milliseconds(std::max<std::int32_t>(timeout_ms, 0)));
  for (;;) {
    ObjectId stale = mediaio::kNoObject;
    {
      std::lock_guard lk(lock_);
      if (auto it = stale_.find(uid); it != stale_.end()) stale = it->second;
    }
    const ObjectId device = find_device(uid);
    // A replacement keeps the UID but has a new object id, so the old id counts as not there yet.
    // Once another id shows up the mark has done its work and is erased.
    if (device != mediaio::kNoObject && device != stale) {
      {
        std::lock_guard lk(lock_);
        stale_.erase(uid);
      }
      ObjectId sink = mediaio::kNoObject;
      // The first stream whose name ends in "Sink" wins. A device without one is treated like a
      // missing device and scanned again until the deadline.
      for (ObjectId s : ids(*host_, device, mediaio::selector::kStreams)) {
        auto name = host_->get_string(s, mediaio::selector::kName);
        if (name.ok() && ends_with_sink(name.value())) {
          sink = s;
          break;
        }
      }
      if (sink != mediaio::kNoObject) {
        // The old link goes only now that its replacement has been found.
        std::shared_ptr<Link> old;
        {
          std::lock_guard lk(lock_);
          if (auto it = links_.find(uid); it != links_.end()) {
            old = it->second;
            links_.erase(it);
          }
        }
        // Must come before start_stream: on an unchanged device the old and new link name the same
        // stream, and stopping it later would end the new one. From here on a failure leaves the
        // UID without a link, so push answers -1.
        if (old) (void)host_->stop_stream(old->device, old->stream);
        auto queue = host_->sink_queue(sink);
        if (!queue.ok() || !queue.value()) return -2;
        if (!host_->start_stream(device, sink)) return -3;
        auto link = std::make_shared<Link>();
        link->device = device;
        link->stream = sink;
        link->queue = queue.value();
        link->width = width;
        link->height = height;
        link->fps = fps;
        // Room for the queue, the extension's kept frame, one being filled and the clients'.
        const std::uint32_t first = std::max<std::uint32_t>(mediaio::PixelBufferPool::kMinimumCount,
                                                            queue.value()->capacity() + 2);
        auto pool = mediaio::PixelBufferPool::create(
            width, height, first,
            mediaio::PoolGrowth{pool_cap(settings_, width, height, first), settings_.pool_step,
                                settings_.release_after});
        // The stream is already running here, so it is stopped before giving up.
        if (!pool) {
          (void)host_->stop_stream(device, sink);
          return -3;
        }
        link->pool = std::move(pool);
        // Published last, so a push finds either no link or one whose queue and pool are set.
        std::lock_guard lk(lock_);
        links_[uid] = std::move(link);
        return 0;
      }
    }
    std::this_thread::sleep_for(settings_.scan_interval);
    if (dispatch::now_ns() >= deadline) return -1;
  }
}

// Does nothing for a UID without a link. The entry is removed before the stream is stopped, so
// later pushes answer -1 while one already under way keeps its own reference.
void Client::stop(std::string_view uid) {
  std::shared_ptr<Link> old;
  {
    std::lock_guard lk(lock_);
    auto it = links_.find(upper(uid));
    if (it == links_.end()) return;
    old = it->second;
    links_.erase(it);
  }
  (void)host_->stop_stream(old->device, old->stream);
}

std::int32_t Client::push(std::string_view uid, std::uint32_t width, std::uint32_t height,
                          std::int64_t bytes_per_row, const std::uint8_t* pixels) {
  auto link = link_of(upper(uid));
  if (!link) return -1;
  if (width != link->width || height != link->height || !link->pool) return -1;
  // A row needs at least four bytes per pixel, 7680 for a width of 1920; shorter and negative
  // strides are refused before any copying.
  if (pixels == nullptr || bytes_per_row < static_cast<std::int64_t>(width) * 4) return -1;
  if (link->pushed % 60 == 0) {
    const std::uint64_t now = dispatch::now_ns();
    const auto interval = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(settings_.presence_interval).count());
    // At 30 frames per second a multiple of 60 comes round every 2 s. If drops hold `pushed` at
    // 60, each call would enter this block; the equal count then limits the device scan to one per
    // presence_interval.
    if (link->checked_at_count != link->pushed || now - link->checked_at_ns >= interval) {
      link->checked_at_count = link->pushed;
      link->checked_at_ns = now;
      // A device under the same UID with another object id is a new extension process.
      if (find_device(upper(uid)) != link->device) return -2;
    }
  }
  // Tested before a buffer is taken, so a full queue costs neither a pool buffer nor a copy.
  if (link->queue->count() >= link->queue->capacity()) return 1;
  auto buffer = link->pool->take();
  if (!buffer) return 1;
  std::uint8_t* dst = buffer->mutable_data();
  if (dst == nullptr) return 1;
  const std::size_t row = static_cast<std::size_t>(width) * 4;
  const std::size_t dst_bpr = buffer->bytes_per_row();
  // One copy is right only when both strides equal the pixel row. Otherwise rows go singly: a
  // width of 1920 with a source stride of 7936 copies 7680 bytes and advances 7936.
  if (static_cast<std::size_t>(bytes_per_row) == dst_bpr && dst_bpr == row) {
    std::memcpy(dst, pixels, row * height);
  } else {
    for (std::uint32_t y = 0; y < height; ++y) {
      std::memcpy(dst + y * dst_bpr,
                  pixels + static_cast<std::size_t>(y) * static_cast<std::size_t>(bytes_per_row),
                  row);
    }
  }
  auto sample = mediaio::make_sample(std::move(buffer),
                                     mediaio::Duration{1, static_cast<std::int32_t>(link->fps)},
                                     dispatch::now_ns());
  if (!sample.ok()) return -3;
  // Counted before enqueueing, so a frame the queue turns down also moves the count towards the
  // next presence check.
  ++link->pushed;
  return link->queue->enqueue(std::move(sample).value()) ? 0 : 1;
}

// Never deleted, so a thread still inside a vc_ruru_* call at process exit finds a live client;
// its destructor doesn't run then.
Client& shared_client() {
  static Client* client = new Client(std::make_shared<mediaio::ServiceClient>());
  return *client;
}

}  // namespace brindlecast_kit::vcam

extern "C" {

// The functions from here on pass the client's status codes through unchanged and share its links,
// so a UID started by one caller can be pushed to or stopped by another.
int32_t vc_ruru_sync(const char* list) {
  return brindlecast_kit::vcam::shared_client().sync(brindlecast_kit::text_of(list));
}

int32_t vc_ruru_device_present(const char* uid) {
  return brindlecast_kit::vcam::shared_client().device_present(brindlecast_kit::text_of(uid));
}

int32_t vc_ruru_start(const char* uid, int32_t width, int32_t height, int32_t fps,
                      int32_t timeout_ms) {
  return brindlecast_kit::vcam::shared_client().start(brindlecast_kit::text_of(uid), width, height,
                                                      fps, timeout_ms);
}

void vc_ruru_stop(const char* uid) {
  brindlecast_kit::vcam::shared_client().stop(brindlecast_kit::text_of(uid));
}

int32_t vc_ruru_push(const char* uid, uint32_t width, uint32_t height, int64_t bytes_per_row,
                     const uint8_t* pixels,
                     uint64_t /*timestamp: frames carry the host clock of their enqueueing*/) {
  return brindlecast_kit::vcam::shared_client().push(brindlecast_kit::text_of(uid), width, height,
                                                     bytes_per_row, pixels);
}

}  // extern "C"
