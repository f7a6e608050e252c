// Source listing and permissions: one JSON document of what can be captured, built afresh on
// every call, and the three permission functions. Linux has no privacy prompts: the system's
// permission provider grants everything.

#include "listing.h"

#include <unistd.h>

#include <cmath>
#include <exception>

#include "BrindleCastKit.h"
#include "json/json.h"
#include "kit_text.h"
#include "mediaio/service.h"
#include "x11/content.h"
#include "x11/xcb_server.h"

namespace brindlecast_kit {

namespace x11 = brindlecast_platform::capture::x11;
namespace v4l2 = brindlecast_platform::capture::v4l2;
namespace pulse = brindlecast_platform::capture::pulse;
namespace permission = brindlecast_platform::capture::permission;
using brindlecast_core::json::Value;

namespace {

// Converts pixels to points by dividing by the scale and cutting the fraction: 2880 pixels at
// scale 2 give 1440, and 1366 at scale 1.5 give 910. A scale of zero or below skips the division
// and returns the pixel count unchanged.
std::int64_t points(std::uint32_t pixels, double scale) {
  return scale > 0 ? static_cast<std::int64_t>(pixels / scale) : static_cast<std::int64_t>(pixels);
}

Value displays_json(const std::vector<x11::DisplayDesc>& displays) {
  Value out = Value::array();
  for (std::size_t i = 0; i < displays.size(); ++i) {
    const auto& d = displays[i];
    Value v = Value::object();
    v.add("id", Value::from_u64(d.id));
    // The number is the position in this list, counted from 1, so the same display can get another
    // name when the order changes. Only "id" identifies it to the capture functions.
    v.add("name", "Display " + std::to_string(i + 1));
    v.add("width", Value::from_i64(points(d.width, d.scale)));
    v.add("height", Value::from_i64(points(d.height, d.scale)));
    out.push_back(std::move(v));
  }
  return out;
}

Value windows_json(const std::vector<x11::WindowDesc>& windows) {
  Value out = Value::array();
  for (const auto& w : windows) {
    Value v = Value::object();
    v.add("id", Value::from_u64(w.id));
    v.add("app", w.app);
    v.add("bundle", w.bundle);
    v.add("title", w.title);
    // Window sizes go out as the backend gives them, without the scale division that displays get.
    v.add("width", Value::from_i64(w.width));
    v.add("height", Value::from_i64(w.height));
    v.add("on_screen", w.on_screen);
    out.push_back(std::move(v));
  }
  return out;
}

// Builds the whole document in one pass. A missing backend is tolerated: no permission provider
// counts as everything granted, no microphone lister gives an empty list, and no server becomes an
// error text.
std::string encode(const ListingBackends& b) {
  Value doc = Value::object();
  // The last argument is the prompt flag. It is false here and for the microphone, so that listing
  // sources asks for the current state without requesting access.
  const int camera_permission =
      b.permissions ? permission::permission_code(*b.permissions, permission::Media::camera, false)
                    : permission::kGranted;
  const int mic_permission =
      b.permissions
          ? permission::permission_code(*b.permissions, permission::Media::microphone, false)
          : permission::kGranted;
  Value mics = Value::array();
  if (b.microphones) {
    for (const auto& m : b.microphones->microphones()) {
      Value v = Value::object();
      v.add("id", m.id);
      v.add("name", m.name);
      mics.push_back(std::move(v));
    }
  }
  const bool screen_permission = b.permissions ? b.permissions->screen_preflight() : true;
  // Cameras and microphones are collected apart from the display branch below, so both lists stay
  // filled when screen permission is refused or the X server cannot be read.
  Value cameras = Value::array();
  for (const auto& c : v4l2::physical_cameras(b.cameras, b.include_virtual)) {
    Value v = Value::object();
    v.add("id", c.id);
    v.add("name", c.name);
    cameras.push_back(std::move(v));
  }
  Value displays = Value::array(), windows = Value::array();
  std::string error;
  // The order decides which text is reported: missing permission wins over a missing server, and
  // the server is contacted only after both checks pass. The permission is also handed to the
  // fetch as a callback, so it can be read again while the fetch is under way.
  if (!screen_permission) {
    error = kListingPermissionError;
  } else if (b.server == nullptr) {
    error = "cannot enumerate windows: no display server";
  } else if (auto content = x11::fetch_shareable_content(
                 *b.server, b.content_timeout,
                 [&] { return b.permissions ? b.permissions->screen_preflight() : true; });
             !content) {
    error = content.error();
  } else {
    // `content` was declared in the condition above and is still in scope here, where it is known
    // to hold a result.
    displays = displays_json(content->displays);
    windows = windows_json(x11::listed_windows(content->windows, b.own_pid));
  }
  // Both arrays are written even after a failure, when they are empty. A reader tells "nothing to
  // capture" from "could not look" by the "error" key, which is added only for a non-empty text.
  doc.add("displays", std::move(displays));
  doc.add("windows", std::move(windows));
  doc.add("cameras", std::move(cameras));
  doc.add("microphones", std::move(mics));
  doc.add("mic_permission", Value::from_i64(mic_permission));
  if (!error.empty()) doc.add("error", error);
  doc.add("screen_permission", screen_permission);
  doc.add("camera_permission", Value::from_i64(camera_permission));
  return brindlecast_core::json::write_compact(doc);
}

}  // namespace

// An exception from any backend or from the encoding drops the partly built document. The fallback
// is a fixed literal that needs no encoder and holds "error" alone, so readers cannot count on the
// other keys being there.
std::string list_sources_json(const ListingBackends& backends) {
  try {
    return encode(backends);
  } catch (const std::exception&) {
    return R"({"error":"encode failed"})";
  }
}

}  // namespace brindlecast_kit

extern "C" {

// The caller owns the returned text and releases it with vc_free.
char* vc_list_sources(void) {
  namespace x11 = brindlecast_platform::capture::x11;
  namespace v4l2 = brindlecast_platform::capture::v4l2;
  x11::XcbServer server;
  v4l2::V4l2Lister v4l2_cameras;
  v4l2::ServiceLister service_cameras(
      std::make_shared<brindlecast_platform::mediaio::ServiceClient>());
  brindlecast_platform::capture::pulse::PulseLister mics;
  // `b` holds plain pointers to the locals above, so they must outlive the listing call. The
  // result is copied to the heap before they go out of scope.
  brindlecast_kit::ListingBackends b;
  b.server = &server;
  b.permissions = brindlecast_platform::capture::permission::system_permissions().get();
  b.cameras = {&v4l2_cameras, &service_cameras};
  b.microphones = &mics;
  b.include_virtual = v4l2::include_virtual_from_environment();
  b.own_pid = ::getpid();
  return brindlecast_kit::heap_copy(brindlecast_kit::list_sources_json(b));
}

// Any non-zero `prompt` counts as yes. The answer is reduced to 1 or 0, while the camera and
// microphone functions pass their permission code through.
int32_t vc_screen_permission(int32_t prompt) {
  return brindlecast_platform::capture::permission::screen_permission(
             *brindlecast_platform::capture::permission::system_permissions(), prompt != 0)
             ? 1
             : 0;
}

// Gives the same kind of code that the listing stores under "camera_permission", but here the
// caller chooses whether to prompt.
int32_t vc_camera_permission(int32_t prompt) {
  namespace p = brindlecast_platform::capture::permission;
  return p::permission_code(*p::system_permissions(), p::Media::camera, prompt != 0);
}

int32_t vc_mic_permission(int32_t prompt) {
  namespace p = brindlecast_platform::capture::permission;
  return p::permission_code(*p::system_permissions(), p::Media::microphone, prompt != 0);
}

}  // extern "C"
