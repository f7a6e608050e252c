#pragma once
// Camera discovery. Three listers share one interface: V4L2 capture devices (/dev/video*), the
// cameras the media service publishes (BrindleCast's own virtual cameras among them), and a
// scripted fake. physical_cameras() joins their lists and leaves out our own virtual cameras
// unless they are asked for.

#include <linux/videodev2.h>

#include <memory>
#include <string>
#include <vector>

namespace brindlecast_platform::mediaio {
class Host;
}

namespace brindlecast_platform::capture::v4l2 {

struct CameraDesc {
  std::string id;  // unique, the value a camera capture is asked for
  std::string name;
  std::string manufacturer;  // V4L2: the driver's name
  std::string path;          // V4L2: the device node; empty for other listers
};

class CameraLister {
 public:
  virtual ~CameraLister() = default;
  // Cameras in the system's order. A lister that cannot reach its devices lists none.
  virtual std::vector<CameraDesc> cameras() = 0;
};

// Capture devices among `dir`/video<N>, in the order of N.
class V4l2Lister final : public CameraLister {
 public:
  explicit V4l2Lister(std::string dir = "/dev") : dir_(std::move(dir)) {}
  std::vector<CameraDesc> cameras() override;

 private:
  std::string dir_;
};

// The media service's devices that have an output stream; the id is the device UID.
class ServiceLister final : public CameraLister {
 public:
  explicit ServiceLister(std::shared_ptr<mediaio::Host> host) : host_(std::move(host)) {}
  std::vector<CameraDesc> cameras() override;

 private:
  std::shared_ptr<mediaio::Host> host_;
};

class FakeLister final : public CameraLister {
 public:
  explicit FakeLister(std::vector<CameraDesc> list = {}) : list_(std::move(list)) {}
  std::vector<CameraDesc> cameras() override { return list_; }
  std::vector<CameraDesc> list_;
};

// The manufacturer under which the camera extension publishes BrindleCast's virtual cameras.
constexpr const char* kVirtualManufacturer = "BrindleCast";
// Set (to any value, even empty): our own virtual cameras are listed too.
constexpr const char* kIncludeVirtualVariable = "RURU_INCLUDE_VIRTUAL";
bool include_virtual_from_environment();

// The cameras of every lister in turn; those whose manufacturer is exactly "BrindleCast" only
// with `include_virtual`.
std::vector<CameraDesc> physical_cameras(const std::vector<CameraLister*>& listers,
                                         bool include_virtual);

// The listing rule for one V4L2 node: a device that captures video frames by streaming (its
// own capabilities when the driver reports them apart); metadata and output nodes are not.
bool is_camera(const v4l2_capability& caps);
CameraDesc describe(const std::string& path, const v4l2_capability& caps);

}  // namespace brindlecast_platform::capture::v4l2
