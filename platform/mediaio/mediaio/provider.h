#pragma once
// The provider side: what a device provider (the camera extension) publishes and the calls it
// receives. Delegate calls (authorisation, start, stop, property reads and writes, consume
// answers) all arrive on the host's client queue, one at a time.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mediaio/pixel_buffer.h"
#include "mediaio/types.h"

namespace brindlecast_platform::mediaio {

using ClientId = std::uint64_t;

struct ClientInfo {
  ClientId id = 0;  // given by the host, never reused
  pid_t pid = 0;
  uid_t uid = 0;
};

struct ProviderInfo {
  std::string name;
  std::string manufacturer;  // every device of the provider reports it
};

// A property a provider adds to a device or stream; its value comes from the delegate.
struct CustomProperty {
  PropertyAddress address;
  bool settable = false;
};

class StreamDelegate {
 public:
  virtual ~StreamDelegate() = default;
  // Asked before a client starts the stream; false refuses the start (not_authorized).
  virtual bool authorize(const ClientInfo& client) = 0;
  // start() when the first client starts the stream, stop() when the last one stops or leaves.
  virtual MediaStatus start() = 0;
  virtual MediaStatus stop() = 0;
  virtual MediaResult<PropertyValue> get_property(const PropertyAddress&) {
    return MediaError::unknown_property;
  }
  virtual MediaStatus set_property(const PropertyAddress&, const PropertyValue&) {
    return MediaError::not_settable;
  }
};

class DeviceDelegate {
 public:
  virtual ~DeviceDelegate() = default;
  virtual MediaResult<PropertyValue> get_property(const PropertyAddress& address) = 0;
  virtual MediaStatus set_property(const PropertyAddress& address, const PropertyValue& value) = 0;
};

struct StreamSpec {
  std::string name;
  Direction direction = Direction::source;
  StreamFormat format;
  std::uint32_t queue_capacity = 3;  // sink streams: buffers a client may have in flight
  std::vector<CustomProperty> properties;
  std::shared_ptr<StreamDelegate> delegate;
};

struct DeviceSpec {
  std::string uid;
  std::string name;
  std::string model;
  std::uint32_t transport = kTransportVirtual;
  std::vector<CustomProperty> properties;
  std::shared_ptr<DeviceDelegate> delegate;
  std::vector<StreamSpec> streams;
};

// What clients see of a device (its fixed properties), as the hosts keep and send it.
struct StreamInfo {
  ObjectId id = kNoObject;
  std::string name;
  Direction direction = Direction::source;
  StreamFormat format;
  std::uint32_t queue_capacity = 0;
  std::vector<CustomProperty> properties;
};

struct DeviceInfo {
  ObjectId id = kNoObject;
  std::string uid;
  std::string name;
  std::string manufacturer;
  std::string model;
  std::uint32_t transport = 0;
  std::vector<CustomProperty> properties;
  std::vector<StreamInfo> streams;
};

// The fixed property at `address` of `object` in `devices`; nullopt when it is a custom property
// (to be asked of the provider). Answers bad_object / unknown_property as the object model says.
std::optional<MediaResult<PropertyValue>> builtin_property(const std::vector<DeviceInfo>& devices,
                                                           ObjectId object,
                                                           const PropertyAddress& address);
// The custom property entry of `object` for `address`, or null.
const CustomProperty* find_custom(const std::vector<DeviceInfo>& devices, ObjectId object,
                                  const PropertyAddress& address);

// The answer to a consume: a sample, or an error (stream_stopped, client_gone, bad_object).
using ConsumeHandler = std::function<void(MediaResult<SampleBuffer> sample)>;

}  // namespace brindlecast_platform::mediaio
