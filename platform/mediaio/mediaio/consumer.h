#pragma once
// The consumer API: what video clients, the camera listing and the self-tests use to see the
// devices and read frames from a device's output (source) stream.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mediaio/host.h"

namespace brindlecast_platform::mediaio {

struct DeviceEntry {
  ObjectId id = kNoObject;
  std::string uid;
  std::string name;
  std::string manufacturer;
  std::string model;
  std::uint32_t transport = 0;
  ObjectId source_stream = kNoObject;  // the first output stream, if any
  ObjectId sink_stream = kNoObject;    // the first input stream, if any
  StreamFormat format;                 // the output stream's format
};

// Every device the host shows, in its order. Devices whose properties cannot be read (one that
// went away during the walk) are left out.
std::vector<DeviceEntry> list_devices(Host& host);
// The device whose UID equals `uid` ignoring ASCII case; bad_object when there is none.
MediaResult<DeviceEntry> find_device(Host& host, const std::string& uid);

// An open output stream of one device. Closing (destruction) stops the stream.
class Consumer {
 public:
  // Finds the device, makes the stream's buffer queue (oldest frames dropped beyond `capacity`)
  // and starts the stream. bad_object without such a device or output stream.
  static MediaResult<std::unique_ptr<Consumer>> open(std::shared_ptr<Host> host,
                                                     const std::string& uid,
                                                     std::uint32_t capacity = 4);
  ~Consumer();
  Consumer(const Consumer&) = delete;
  Consumer& operator=(const Consumer&) = delete;

  // The next frame, waiting until `deadline_ns` on the host clock.
  std::optional<SampleBuffer> next(std::uint64_t deadline_ns) { return queue_->wait(deadline_ns); }
  SourceQueue& queue() { return *queue_; }
  const DeviceEntry& device() const { return device_; }

 private:
  Consumer() = default;
  std::shared_ptr<Host> host_;
  DeviceEntry device_;
  std::shared_ptr<SourceQueue> queue_;
};

}  // namespace brindlecast_platform::mediaio
