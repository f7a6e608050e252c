// The virtual-camera client: finds the camera extension's devices through the media service,
// writes the camera list into the default device's control property, opens a device's sink
// stream and enqueues BGRA frames into it from a pool of shared-memory buffers.
//
// One process-wide client over the media service serves the vc_ruru_* functions; tests make
// their own over any host.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "mediaio/host.h"

namespace brindlecast_kit::vcam {

struct ClientSettings {
  // Between two scans for a device while start waits for it.
  std::chrono::milliseconds scan_interval{100};
  // How long a list write waits for the default device while the extension replaces it.
  std::chrono::milliseconds replacement_wait{2000};
  // While drops keep the frame count on a multiple of 60, presence is checked at most this often.
  std::chrono::milliseconds presence_interval{1000};
  // A link's pool starts with room for the sink queue, the frame the extension keeps and one
  // spare. While the extension and its video clients hold every buffer (each client may hold up
  // to 3 lent frames) it grows by blocks of `pool_step` buffers, up to `max_buffers` and within
  // `max_pool_bytes` of pixels, in whole blocks (and never below its first size); at that cap a
  // push drops its frame (answers 1) until a buffer comes back. A grown block is given back once
  // `release_after` pushes in a row left it unused.
  std::uint32_t pool_step = 4;  // one more video client's 3 lent frames and a spare
  // 5 + 3 blocks of 4: three video clients that each keep their lent frames. A 1080p BGRA
  // buffer is close to 8 MiB, so that is about 134 MiB at most for one camera.
  std::uint32_t max_buffers = 17;
  // Larger frames grow less: 3840 x 2160 buffers are about 32 MiB, so those pools end at 9.
  std::uint64_t max_pool_bytes = 320ull << 20;
  std::uint32_t release_after = 90;  // 3 s at 30 frames per second
};

// The most buffers a link's pool of `first` buffers of `width` x `height` may grow to.
std::uint32_t pool_cap(const ClientSettings& settings, std::int32_t width, std::int32_t height,
                       std::uint32_t first);

class Client {
 public:
  explicit Client(std::shared_ptr<brindlecast_platform::mediaio::Host> host,
                  ClientSettings settings = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // 0 written; -1 default device not found; -2 the write was refused.
  std::int32_t sync(std::string_view list_json);
  // 1 when a device with that UID (any case) is visible, else 0.
  std::int32_t device_present(std::string_view uid);
  // 0 open; -1 no device with a sink stream within the limit; -2 no buffer queue; -3 the stream
  // did not start (or no buffer pool could be made for it).
  std::int32_t start(std::string_view uid, std::int32_t width, std::int32_t height,
                     std::int32_t fps, std::int32_t timeout_ms);
  void stop(std::string_view uid);
  // 0 queued; 1 dropped; -1 no open stream, wrong size or no pool; -2 the device has gone or was
  // replaced; -3 the frame could not be wrapped for sending.
  std::int32_t push(std::string_view uid, std::uint32_t width, std::uint32_t height,
                    std::int64_t bytes_per_row, const std::uint8_t* pixels);

  struct Link;

 private:
  brindlecast_platform::mediaio::ObjectId find_device(const std::string& uid);
  std::shared_ptr<Link> link_of(const std::string& uid);
  // One attempt of `sync`.
  std::int32_t write_list(const std::string& base, std::string_view list_json);

  const std::shared_ptr<brindlecast_platform::mediaio::Host> host_;
  const ClientSettings settings_;
  std::mutex lock_;                                     // guards links_ and stale_
  std::map<std::string, std::shared_ptr<Link>> links_;  // by upper-case UID
  // A device that the last written list asked the extension to replace: start skips it until
  // the replacement shows up under the same UID.
  std::map<std::string, brindlecast_platform::mediaio::ObjectId> stale_;
  // The last list write reached the extension (guarded by lock_).
  bool default_reached_ = false;
};

// The process-wide client over the media service (made on first use).
Client& shared_client();

}  // namespace brindlecast_kit::vcam
