/*
 * Converts codes, property values and outcomes into text, byte counts and protocol numbers, and
 * turns a protocol number back into an outcome.
 */
#include "mediaio/types.h"

namespace brindlecast_platform::mediaio {

// Takes the highest byte first: 0x676C6F62 shifted by 24, 16, 8 and 0 gives 'g', 'l', 'o', 'b'.
// Bytes that are not printable are kept as they are.
std::string fourcc_text(std::uint32_t code) {
  std::string s(4, ' ');
  for (int i = 0; i < 4; ++i)
    s[static_cast<std::size_t>(i)] = static_cast<char>((code >> (24 - 8 * i)) & 0xFF);
  return s;
}

std::uint32_t data_size(const PropertyValue& value) {
  struct V {
    std::uint32_t operator()(const std::string& s) const {
      return static_cast<std::uint32_t>(s.size());
    }
    std::uint32_t operator()(const std::vector<ObjectId>& ids) const {
      return static_cast<std::uint32_t>(ids.size() * sizeof(ObjectId));
    }
    std::uint32_t operator()(std::uint32_t) const { return 4; }
    // A format is counted field by field, without padding: 4 + 4 + 4 for the video format and 8 +
    // 4 for the duration.
    std::uint32_t operator()(const StreamFormat&) const { return 24; }
  };
  return std::visit(V{}, value);
}

const char* media_error_text(MediaError error) {
  switch (error) {
    case MediaError::bad_object:
      return "no such object";
    case MediaError::unknown_property:
      return "unknown property";
    case MediaError::bad_value:
      return "bad property value";
    case MediaError::not_settable:
      return "property not settable";
    case MediaError::refused:
      return "refused";
    case MediaError::queue_full:
      return "buffer queue full";
    case MediaError::not_authorized:
      return "not authorized";
    case MediaError::disconnected:
      return "media service not reachable";
    case MediaError::timed_out:
      return "timed out";
    case MediaError::stream_stopped:
      return "stream stopped";
    case MediaError::client_gone:
      return "client disconnected";
    case MediaError::no_memory:
      return "out of memory";
  }
  // Reached for a number outside the enum, which status_from_code() can produce.
  return "unknown status";
}

const char* status_text(const MediaStatus& status) {
  return status ? "ok" : media_error_text(status.error());
}

std::int32_t status_code(const MediaStatus& status) {
  return status ? 0 : static_cast<std::int32_t>(status.error());
}

// The number is not checked against the enum, so an unknown code from a peer still counts as a
// failure.
MediaStatus status_from_code(std::int32_t code) {
  if (code == 0) return {};
  return static_cast<MediaError>(code);
}

}  // namespace brindlecast_platform::mediaio
