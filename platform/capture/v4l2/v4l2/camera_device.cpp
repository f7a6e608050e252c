/*
 * Presents several camera systems as one by asking them in order: a listing joins their lists, an
 * open goes to the first system that lists the id, and a watch registers the handler with each
 * system.
 */
#include "v4l2/camera_device.h"

#include <algorithm>

namespace brindlecast_platform::capture::v4l2 {

using brindlecast_base::Err;

const char* pixel_format_name(PixelFormat f) {
  switch (f) {
    case PixelFormat::yuyv:
      return "YUYV";
    case PixelFormat::nv12:
      return "NV12";
    case PixelFormat::mjpeg:
      return "MJPEG";
    case PixelFormat::bgra:
      return "BGRA";
  }
  return "?";
}

std::vector<CameraDesc> JoinedSystem::cameras() {
  std::vector<CameraDesc> out;
  for (auto& s : systems_) {
    for (auto& c : s->cameras()) out.push_back(std::move(c));
  }
  return out;
}

Result<std::unique_ptr<CameraDevice>> JoinedSystem::open(const CameraDesc& camera) {
  for (auto& s : systems_) {
    // Lists afresh, so a camera gone since the caller's own listing ends in "No such device".
    const auto cams = s->cameras();
    if (std::any_of(cams.begin(), cams.end(),
                    [&](const CameraDesc& c) { return c.id == camera.id; })) {
      return s->open(camera);
    }
  }
  return Err("No such device");
}

std::shared_ptr<void> JoinedSystem::watch(std::function<void(const HotplugEvent&)> handler) {
  // The vector holds one token per system; releasing the returned pointer destroys it and so ends
  // all the watches together.
  auto tokens = std::make_shared<std::vector<std::shared_ptr<void>>>();
  for (auto& s : systems_) tokens->push_back(s->watch(handler));
  return tokens;
}

}  // namespace brindlecast_platform::capture::v4l2
