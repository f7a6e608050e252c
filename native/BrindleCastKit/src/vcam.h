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
  // While drops keep the frame count on a multiple of 60, presence is checked at most this often.
  std::chrono::milliseconds presence_interval{1000};
  // Pools of this many buffers are added while the extension and its clients hold every buffer.
  std::uint32_t pool_step = 4;
  std::uint32_t max_pools = 4;
};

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

  const std::shared_ptr<brindlecast_platform::mediaio::Host> host_;
  const ClientSettings settings_;
  std::mutex lock_;                                     // guards links_ and stale_
  std::map<std::string, std::shared_ptr<Link>> links_;  // by upper-case UID
  // A device that the last written list asked the extension to replace: start skips it until
  // the replacement shows up under the same UID.
  std::map<std::string, brindlecast_platform::mediaio::ObjectId> stale_;
};

// The process-wide client over the media service (made on first use).
Client& shared_client();

}  // namespace brindlecast_kit::vcam
