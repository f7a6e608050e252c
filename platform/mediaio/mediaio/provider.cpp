/*
 * Resolves property reads against a snapshot of the device list, without calling any delegate.
 * builtin_property finds the object by id, gives a matching custom property precedence by
 * answering nullopt, and otherwise picks the fixed field by selector. find_custom does the lookup
 * for that decision and can also be called on its own. Neither function locks or keeps anything,
 * so the caller must keep the list unchanged during the call.
 */
#include "mediaio/provider.h"

// GCC 12 with the address sanitizer reports the std::string and std::vector alternatives of a
// PropertyValue moved into a MediaResult as maybe uninitialized; they are always initialized.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace brindlecast_platform::mediaio {

namespace {
// PropertyValue is built explicitly, since going from T to it and on to MediaResult would take two
// implicit user conversions.
template <class T>
MediaResult<PropertyValue> value(T v) {
  return MediaResult<PropertyValue>(PropertyValue(std::move(v)));
}
MediaResult<PropertyValue> failure(MediaError e) { return e; }
}  // namespace

std::optional<MediaResult<PropertyValue>> builtin_property(const std::vector<DeviceInfo>& devices,
                                                           ObjectId object,
                                                           const PropertyAddress& a) {
  if (a.scope != kScopeGlobal || a.element != kElementMain) {
    if (find_custom(devices, object, a) != nullptr) return std::nullopt;
  }
  if (object == kSystemObject) {
    // The system object is not an entry of `devices`, so it is handled before the search; the ids
    // come out in list order.
    if (a.selector != selector::kDevices) return failure(MediaError::unknown_property);
    std::vector<ObjectId> ids;
    for (const auto& d : devices) ids.push_back(d.id);
    return value(std::move(ids));
  }
  for (const auto& d : devices) {
    if (d.id == object) {
      // Checked before the switch, so a custom property at the same address as a fixed one hides
      // it, and the caller has to ask the provider.
      if (find_custom(devices, object, a) != nullptr) return std::nullopt;
      switch (a.selector) {
        case selector::kName:
          return value(d.name);
        case selector::kManufacturer:
          return value(d.manufacturer);
        case selector::kDeviceUID:
          return value(d.uid);
        case selector::kModelUID:
          return value(d.model);
        case selector::kTransportType:
          return value(d.transport);
        case selector::kStreams: {
          std::vector<ObjectId> ids;
          for (const auto& s : d.streams) ids.push_back(s.id);
          return value(std::move(ids));
        }
        default:
          return failure(MediaError::unknown_property);
      }
    }
    for (const auto& s : d.streams) {
      if (s.id != object) continue;
      if (find_custom(devices, object, a) != nullptr) return std::nullopt;
      switch (a.selector) {
        case selector::kName:
          return value(s.name);
        case selector::kDirection:
          return value(static_cast<std::uint32_t>(s.direction));
        case selector::kFormat:
          return value(s.format);
        case selector::kQueueCapacity:
          // A source stream answers unknown_property here, just as for a selector it does not
          // have.
          if (s.direction == Direction::sink) return value(s.queue_capacity);
          return failure(MediaError::unknown_property);
        default:
          return failure(MediaError::unknown_property);
      }
    }
  }
  // Reached only when no device or stream has this id; a known object with an unknown selector has
  // already answered unknown_property.
  return failure(MediaError::bad_object);
}

// The pointer refers into `devices` and is valid only while that vector lives unchanged. Null
// means either an unknown object or no entry at this address. If an address is listed twice, the
// first entry wins.
const CustomProperty* find_custom(const std::vector<DeviceInfo>& devices, ObjectId object,
                                  const PropertyAddress& a) {
  auto in = [&](const std::vector<CustomProperty>& props) -> const CustomProperty* {
    for (const auto& p : props) {
      if (p.address == a) return &p;
    }
    return nullptr;
  };
  for (const auto& d : devices) {
    // The first object with this id ends the search, even when its own list has no match.
    if (d.id == object) return in(d.properties);
    for (const auto& s : d.streams) {
      if (s.id == object) return in(s.properties);
    }
  }
  return nullptr;
}

}  // namespace brindlecast_platform::mediaio
