#pragma once
// Object model of the media-device service: objects addressed by 32-bit ids, properties addressed
// by (selector, scope, element), status codes, and the video format of a stream.

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"

namespace brindlecast_platform::mediaio {

using ObjectId = std::uint32_t;
constexpr ObjectId kNoObject = 0;
constexpr ObjectId kSystemObject = 1;  // the root: its "dev#" property lists the devices

// A four-character code, first character in the highest byte ("glob" = 0x676C6F62).
constexpr std::uint32_t fourcc(const char (&s)[5]) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(s[0])) << 24) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(s[1])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(s[2])) << 8) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[3]));
}
std::string fourcc_text(std::uint32_t code);

constexpr std::uint32_t kScopeGlobal = fourcc("glob");
constexpr std::uint32_t kElementMain = 0;

struct PropertyAddress {
  std::uint32_t selector = 0;
  std::uint32_t scope = kScopeGlobal;
  std::uint32_t element = kElementMain;
  bool operator==(const PropertyAddress&) const = default;
};

// Built-in properties. Every object has a name; devices and streams have the rest as listed.
namespace selector {
constexpr std::uint32_t kDevices = fourcc("dev#");        // system: list of device ids
constexpr std::uint32_t kName = fourcc("lnam");           // device, stream: text
constexpr std::uint32_t kManufacturer = fourcc("lmak");   // device: text (its provider's)
constexpr std::uint32_t kDeviceUID = fourcc("uid ");      // device: text
constexpr std::uint32_t kModelUID = fourcc("muid");       // device: text
constexpr std::uint32_t kTransportType = fourcc("tran");  // device: u32 four-character code
constexpr std::uint32_t kStreams = fourcc("stm#");        // device: list of stream ids
constexpr std::uint32_t kDirection = fourcc("sdir");      // stream: u32, 0 source, 1 sink
constexpr std::uint32_t kFormat = fourcc("pft ");         // stream: StreamFormat
constexpr std::uint32_t kQueueCapacity = fourcc("sbqs");  // sink stream: u32 buffer queue size
}  // namespace selector

constexpr std::uint32_t kTransportVirtual = fourcc("virt");
constexpr std::uint32_t kPixelFormatBGRA = fourcc("BGRA");

enum class Direction : std::uint32_t { source = 0, sink = 1 };

// Frame duration as a rational number of seconds: value / timescale (1/30 = {1, 30}).
struct Duration {
  std::int64_t value = 0;
  std::int32_t timescale = 0;
  bool operator==(const Duration&) const = default;
};

struct VideoFormat {
  std::uint32_t pixel_format = kPixelFormatBGRA;
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool operator==(const VideoFormat&) const = default;
};

// The one format a stream offers: the video format and its frame duration.
struct StreamFormat {
  VideoFormat video;
  Duration frame_duration;
  bool operator==(const StreamFormat&) const = default;
};

using PropertyValue = std::variant<std::string, std::vector<ObjectId>, std::uint32_t, StreamFormat>;
// Byte size of a value in its data form: text bytes, 4 per id, 4, or 24 for a format.
std::uint32_t data_size(const PropertyValue& value);

// Why a media-service operation failed. The numbers travel in the socket protocol (0 = success).
enum class MediaError : std::int32_t {
  bad_object = 1,        // no such object (or it has gone)
  unknown_property = 2,  // the object has no such property
  bad_value = 3,         // wrong type or a value out of range
  not_settable = 4,
  refused = 5,  // the provider or the host declined
  queue_full = 6,
  not_authorized = 7,
  disconnected = 8,  // the service is not reachable
  timed_out = 9,
  stream_stopped = 10,  // a consume waiting on a stream that stopped
  client_gone = 11,     // a consume waiting for a client that disconnected
  no_memory = 12,
};
const char* media_error_text(MediaError error);

template <class T>
using MediaResult = brindlecast_base::Result<T, MediaError>;
using MediaStatus = brindlecast_base::Result<void, MediaError>;

// The protocol's number for an outcome (0 for success) and back.
std::int32_t status_code(const MediaStatus& status);
MediaStatus status_from_code(std::int32_t code);
// The outcome of `r` without its value.
template <class T>
MediaStatus status_of(const MediaResult<T>& r) {
  if (!r) return r.error();
  return {};
}
// "ok" or the error's text.
const char* status_text(const MediaStatus& status);

}  // namespace brindlecast_platform::mediaio
