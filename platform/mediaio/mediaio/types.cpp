#include "mediaio/types.h"

namespace brindlecast_platform::mediaio {

std::string fourcc_text(std::uint32_t code) {
  std::string s(4, ' ');
  for (int i = 0; i < 4; ++i) s[static_cast<std::size_t>(i)] = static_cast<char>((code >> (24 - 8 * i)) & 0xFF);
  return s;
}

std::uint32_t data_size(const PropertyValue& value) {
  struct V {
    std::uint32_t operator()(const std::string& s) const { return static_cast<std::uint32_t>(s.size()); }
    std::uint32_t operator()(const std::vector<ObjectId>& ids) const {
      return static_cast<std::uint32_t>(ids.size() * sizeof(ObjectId));
    }
    std::uint32_t operator()(std::uint32_t) const { return 4; }
    std::uint32_t operator()(const StreamFormat&) const { return 24; }
  };
  return std::visit(V{}, value);
}

const char* status_text(Status status) {
  switch (status) {
    case Status::ok: return "ok";
    case Status::bad_object: return "no such object";
    case Status::unknown_property: return "unknown property";
    case Status::bad_value: return "bad property value";
    case Status::not_settable: return "property not settable";
    case Status::refused: return "refused";
    case Status::queue_full: return "buffer queue full";
    case Status::not_authorized: return "not authorized";
    case Status::disconnected: return "media service not reachable";
    case Status::timed_out: return "timed out";
    case Status::stream_stopped: return "stream stopped";
    case Status::client_gone: return "client disconnected";
    case Status::no_memory: return "out of memory";
  }
  return "unknown status";
}

}  // namespace brindlecast_platform::mediaio
