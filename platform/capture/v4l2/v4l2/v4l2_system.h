#pragma once
// V4L2 capture devices: formats from the driver's lists, memory-mapped streaming, hot-plug
// notices from udev. The calls into the kernel go through `Kernel`, so tests can stand in for a
// device at the ioctl level.

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "v4l2/camera_device.h"

namespace brindlecast_platform::capture::v4l2 {

// The system calls a V4L2 device is driven with. Results are the system's: -1 and errno on
// failure (mmap: MAP_FAILED).
class Kernel {
 public:
  virtual ~Kernel() = default;
  // Device nodes that may be cameras (/dev/videoN), in the order of N.
  virtual std::vector<std::string> nodes() = 0;
  virtual int open(const std::string& path, int flags) = 0;
  virtual int close(int fd) = 0;
  virtual int ioctl(int fd, unsigned long request, void* arg) = 0;
  virtual void* mmap(std::size_t length, int fd, off_t offset) = 0;
  virtual int munmap(void* address, std::size_t length) = 0;
  // Waits up to `timeout_ms` for a filled buffer: 1 ready, 0 timed out, -1 and errno on failure
  // (ENODEV when the device has gone).
  virtual int poll(int fd, int timeout_ms) = 0;
};

// The real system calls on the nodes of `dir`.
std::shared_ptr<Kernel> system_kernel(std::string dir = "/dev");

class V4l2System final : public CameraSystem, public std::enable_shared_from_this<V4l2System> {
 public:
  // `hotplug`: watch udev for video devices that come and go.
  explicit V4l2System(std::shared_ptr<Kernel> kernel, bool hotplug = false)
      : kernel_(std::move(kernel)), hotplug_(hotplug) {}
  std::vector<CameraDesc> cameras() override;
  Result<std::unique_ptr<CameraDevice>> open(const CameraDesc& camera) override;
  std::shared_ptr<void> watch(std::function<void(const HotplugEvent&)> handler) override;

 private:
  std::shared_ptr<Kernel> kernel_;
  bool hotplug_;
};

// The V4L2 code of a pixel format, and the format of a code (none for codes we cannot convert).
std::uint32_t fourcc_of(PixelFormat f);
std::optional<PixelFormat> pixel_format_of(std::uint32_t fourcc);

}  // namespace brindlecast_platform::capture::v4l2
