/*
 * Finds cameras by probing V4L2 nodes or asking the media service, and gives both the same
 * description. For V4L2, file names are filtered and sorted by number, then each node is opened,
 * queried for its capabilities and closed again. Nodes that fail a step are skipped, so a listing
 * gets shorter rather than failing. The joined listing then filters by manufacturer.
 */
#include "v4l2/camera_list.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "base/fd.h"
#include "mediaio/consumer.h"

namespace brindlecast_platform::capture::v4l2 {

namespace {

// A V4L2 text field has a fixed size, so the search for the terminating NUL stops at the field's
// end.
std::string text_of(const __u8* field, std::size_t size) {
  const auto* s = reinterpret_cast<const char*>(field);
  return std::string(s, strnlen(s, size));
}

// N of "videoN", or -1.
long video_number(const std::string& name) {
  // Bare "video" is refused here because strtol would read its empty rest as 0 and pass it off as
  // node 0.
  if (name.rfind("video", 0) != 0 || name.size() == 5) return -1;
  char* end = nullptr;
  const long n = std::strtol(name.c_str() + 5, &end, 10);
  return (*end == '\0' && n >= 0) ? n : -1;
}

}  // namespace

bool is_camera(const v4l2_capability& caps) {
  // `capabilities` covers the whole device, `device_caps` this node only. A webcam's metadata node
  // can show video capture in the first but not in the second, so the second decides when present.
  const __u32 c = (caps.capabilities & V4L2_CAP_DEVICE_CAPS) ? caps.device_caps : caps.capabilities;
  const bool captures = (c & (V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_VIDEO_CAPTURE_MPLANE)) != 0;
  return captures && (c & V4L2_CAP_STREAMING) != 0;
}

CameraDesc describe(const std::string& path, const v4l2_capability& caps) {
  CameraDesc d;
  const std::string bus = text_of(caps.bus_info, sizeof caps.bus_info);
  // The id prefers the bus position, which does not depend on the node's number: bus "usb-1" gives
  // "v4l2:usb-1", an empty one gives "v4l2:/dev/video0".
  d.id = "v4l2:" + (bus.empty() ? path : bus);
  d.name = text_of(caps.card, sizeof caps.card);
  if (d.name.empty()) d.name = path;
  d.manufacturer = text_of(caps.driver, sizeof caps.driver);
  d.path = path;
  return d;
}

std::vector<CameraDesc> V4l2Lister::cameras() {
  std::vector<std::pair<long, std::string>> nodes;
  std::error_code ec;
  // With `ec` passed, a directory that cannot be opened yields an empty loop instead of an
  // exception.
  for (const auto& entry : std::filesystem::directory_iterator(dir_, ec)) {
    const long n = video_number(entry.path().filename().string());
    if (n >= 0) nodes.emplace_back(n, entry.path().string());
  }
  // Sorts by number, so video2 comes before video10. The order also decides which node of a shared
  // bus keeps the plain id.
  std::sort(nodes.begin(), nodes.end());
  std::vector<CameraDesc> out;
  for (const auto& [n, path] : nodes) {
    brindlecast_base::UniqueFd fd(::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    if (!fd) continue;
    v4l2_capability caps{};
    int rc;
    do {
      rc = ioctl(fd.get(), VIDIOC_QUERYCAP, &caps);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0 || !is_camera(caps)) continue;
    CameraDesc d = describe(path, caps);
    // Two capture nodes of one device: the later ones are told apart by their node.
    if (std::any_of(out.begin(), out.end(), [&](const CameraDesc& o) { return o.id == d.id; }))
      d.id += ":" + path;
    out.push_back(std::move(d));
  }
  return out;
}

std::vector<CameraDesc> ServiceLister::cameras() {
  std::vector<CameraDesc> out;
  if (!host_) return out;
  for (const auto& dev : mediaio::list_devices(*host_)) {
    if (dev.source_stream == mediaio::kNoObject) continue;
    out.push_back({dev.uid, dev.name, dev.manufacturer, {}});
  }
  return out;
}

bool include_virtual_from_environment() { return std::getenv(kIncludeVirtualVariable) != nullptr; }

std::vector<CameraDesc> physical_cameras(const std::vector<CameraLister*>& listers,
                                         bool include_virtual) {
  std::vector<CameraDesc> out;
  for (CameraLister* l : listers) {
    // A null entry stands for a lister that is not there and adds nothing.
    if (l == nullptr) continue;
    for (auto& c : l->cameras()) {
      if (!include_virtual && c.manufacturer == kVirtualManufacturer) continue;
      out.push_back(std::move(c));
    }
  }
  return out;
}

}  // namespace brindlecast_platform::capture::v4l2
