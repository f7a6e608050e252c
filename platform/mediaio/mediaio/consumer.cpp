/*
 * Turns the host's property reads into device entries and opens one device's source stream for
 * reading. Listing and lookup both walk the system object's device ids and build entries through
 * the same reader, so both skip a device that cannot be read. Opening looks the device up, makes
 * the queue and starts the stream, in that order, then hands host, entry and queue to a Consumer.
 */
#include "mediaio/consumer.h"

namespace brindlecast_platform::mediaio {

namespace {
// Folds A to Z without using the locale; other bytes must match exactly.
bool same_ignoring_case(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::optional<DeviceEntry> read_entry(Host& host, ObjectId id) {
  DeviceEntry e;
  e.id = id;
  auto uid = host.get_string(id, selector::kDeviceUID);
  auto name = host.get_string(id, selector::kName);
  auto streams = host.get_ids(id, selector::kStreams);
  // UID, name and stream list are required; the reads below fall back to empty or zero instead.
  if (!uid.ok() || !name.ok() || !streams.ok()) return std::nullopt;
  e.uid = uid.value();
  e.name = name.value();
  e.manufacturer = host.get_string(id, selector::kManufacturer).value_or({});
  e.model = host.get_string(id, selector::kModelUID).value_or({});
  e.transport = host.get_u32(id, selector::kTransportType).value_or(0);
  // The first readable stream in each direction wins, as a slot is filled only while it holds
  // kNoObject. For source 5, sink 6 and source 7 the entry keeps 5 and 6, with the format of 5.
  for (ObjectId s : streams.value()) {
    auto dir = host.get_u32(s, selector::kDirection);
    if (!dir.ok()) continue;
    if (dir.value() == static_cast<std::uint32_t>(Direction::source) &&
        e.source_stream == kNoObject) {
      e.source_stream = s;
      e.format = host.get_format(s).value_or({});
    } else if (dir.value() == static_cast<std::uint32_t>(Direction::sink) &&
               e.sink_stream == kNoObject) {
      e.sink_stream = s;
    }
  }
  return e;
}
}  // namespace

std::vector<DeviceEntry> list_devices(Host& host) {
  std::vector<DeviceEntry> out;
  for (ObjectId id : host.get_ids(kSystemObject, selector::kDevices).value_or({})) {
    if (auto e = read_entry(host, id)) out.push_back(std::move(*e));
  }
  return out;
}

MediaResult<DeviceEntry> find_device(Host& host, const std::string& uid) {
  for (ObjectId id : host.get_ids(kSystemObject, selector::kDevices).value_or({})) {
    auto u = host.get_string(id, selector::kDeviceUID);
    if (!u.ok() || !same_ignoring_case(u.value(), uid)) continue;
    if (auto e = read_entry(host, id)) return std::move(*e);
  }
  return MediaError::bad_object;
}

MediaResult<std::unique_ptr<Consumer>> Consumer::open(std::shared_ptr<Host> host,
                                                      const std::string& uid,
                                                      std::uint32_t capacity) {
  auto found = find_device(*host, uid);
  if (!found.ok()) return found.error();
  if (found.value().source_stream == kNoObject) return MediaError::bad_object;
  // The queue is made before the start, so that the first frames have somewhere to go.
  auto q = host->source_queue(found.value().source_stream, capacity);
  if (!q.ok()) return q.error();
  const MediaStatus st = host->start_stream(found.value().id, found.value().source_stream);
  if (!st) return st.error();
  // Built last, because the destructor stops the stream and a failed step above has none to stop.
  std::unique_ptr<Consumer> c(new Consumer());
  c->host_ = std::move(host);
  c->device_ = std::move(found.value());
  c->queue_ = std::move(q.value());
  return c;
}

Consumer::~Consumer() { (void)host_->stop_stream(device_.id, device_.source_stream); }

}  // namespace brindlecast_platform::mediaio
