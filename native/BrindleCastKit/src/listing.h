// Source listing and permissions over the capture backends: displays and windows from the X
// server, cameras from V4L2 and the media service, microphones from PulseAudio, and the
// permission provider. Tests hand in scripted backends; the C interface uses the system's.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "permission/permission.h"
#include "pulse/mic_list.h"
#include "v4l2/camera_list.h"
#include "x11/server.h"

namespace brindlecast_kit {

struct ListingBackends {
  brindlecast_platform::capture::x11::Server* server = nullptr;
  brindlecast_platform::capture::permission::PermissionProvider* permissions = nullptr;
  std::vector<brindlecast_platform::capture::v4l2::CameraLister*> cameras;
  brindlecast_platform::capture::pulse::MicLister* microphones = nullptr;
  bool include_virtual = false;  // our own virtual cameras are listed too
  pid_t own_pid = 0;             // this process's windows are left out
  std::chrono::milliseconds content_timeout{10000};
};

// The listing document: compact JSON with displays, windows, cameras, microphones, the three
// permissions and, when something went wrong with displays and windows, "error".
std::string list_sources_json(const ListingBackends& backends);

// The text of the listing without screen-recording permission.
inline constexpr const char* kListingPermissionError = "Screen Recording permission not granted";

}  // namespace brindlecast_kit
