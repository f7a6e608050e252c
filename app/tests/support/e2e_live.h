#pragma once
// What the whole-application tests and the end-to-end benchmarks share: the camera extension
// activated in a private media service folder the way the system would, a video application that
// watches the BrindleCast camera through the media service's consumer API (opening it again when
// the service goes away), the renderer's probe strip read back from a delivered frame, and the
// figures of a running process read from /proc.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mediaio/consumer.h"
#include "mediaio/service.h"

namespace brindlecast_e2e {

namespace mediaio = brindlecast_platform::mediaio;

// The default camera's device UID, the same in both executables.
inline constexpr const char* kDefaultCameraUid = "8068CC6B-4E07-4652-B209-09CA6B99AAE5";
inline constexpr const char* kExtensionId = "marrowfieldsoft.brindlecast.cameraextension";

// The renderer's probe strip (renderer option "probe"): the top 80 rows of a frame, two bands of
// 32 black or white blocks, the upper one the renderer's frame number, the lower one its wall
// clock in milliseconds (low 32 bits) when it drew the frame.
struct Probe {
  std::uint32_t frame = 0;
  std::uint32_t clock_ms = 0;
};
std::optional<Probe> read_probe(const mediaio::PixelBuffer& image);

// The extension's placeholder: a buffer of its own (a block of one), every sampled pixel opaque
// black.
bool is_placeholder(const mediaio::PixelBuffer& image);
// A frame the program pushed: a buffer of the program's pool (a block of at least 4), whatever
// its pixels (black until the renderer has drawn, or its stall fallback).
bool from_program(const mediaio::PixelBuffer& image);

// The wall clock in milliseconds, low 32 bits (the probe's clock).
std::uint32_t wall_ms32();

// Activates the extension of the install tree `app_root` through the system-extension manager,
// with its records in `records_dir` (the application's data folder), and waits until the default
// device shows in the media service folder of this process's environment. The manager is gone
// when this returns: the application's own manager keeps the extension from then on.
bool activate_extension(const std::string& app_root, const std::string& records_dir);
// Stops the extension and removes its record (the user's uninstall).
void deactivate_extension(const std::string& app_root, const std::string& records_dir);
// The running extension's process, from its activation record.
std::optional<pid_t> extension_pid(const std::string& app_root, const std::string& records_dir);

// A video application that shows one camera device: it opens the device's output stream and,
// when no frame has come for `stale` (the service went away with its extension), opens it again.
class Viewer {
 public:
  explicit Viewer(std::string uid,
                  std::chrono::milliseconds stale = std::chrono::milliseconds(1500));
  ~Viewer();
  Viewer(const Viewer&) = delete;
  Viewer& operator=(const Viewer&) = delete;

  // The next frame within `limit`, opening the device as needed.
  std::optional<mediaio::SampleBuffer> next(std::chrono::milliseconds limit);
  // Frames until `pred` holds for one, within `limit`; true when one did.
  template <class P>
  bool until(P pred, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      auto f = next(std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now()));
      if (f && f->image && pred(*f->image)) return true;
    }
    return false;
  }
  int opens() const { return opens_; }

 private:
  bool open();
  std::string uid_;
  std::chrono::milliseconds stale_;
  std::shared_ptr<mediaio::ServiceClient> host_;
  std::unique_ptr<mediaio::Consumer> consumer_;
  std::chrono::steady_clock::time_point last_frame_;
  int opens_ = 0;
};

// Figures of a running process.
struct ProcFigures {
  pid_t pid = 0;
  std::uint64_t cpu_ns = 0;     // user + system time so far
  std::uint64_t rss_bytes = 0;  // resident set
  int descriptors = -1;         // open descriptors; -1 when unreadable
  int threads = 0;
};
std::optional<ProcFigures> proc_figures(pid_t pid);

}  // namespace brindlecast_e2e
