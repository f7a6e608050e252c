// The real brindlecast program on one user's machine: its data folder and media service folder
// (which outlive a run, so a second start finds what the first left), the program itself, and
// a video application that reads the BrindleCast camera through the media service's consumer API.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/testing/temp_dir.h"
#include "e2e_ui/desktop.h"
#include "mediaio/consumer.h"
#include "mediaio/service.h"
#include "support/require_display.h"

namespace brindlecast_e2e {

// The device UID of the default BrindleCast camera, as every video application sees it.
constexpr const char* kDefaultCameraUid = "8068CC6B-4E07-4652-B209-09CA6B99AAE5";

// How the program draws the built-in studio: its own scene, or the greybox room it falls back to
// when the scene module cannot be loaded (the program built without it; with software GL the
// room renders at camera rates, the scene at a frame every few seconds).
enum class StudioLook { Scene, Greybox };

class Machine {
 public:
  explicit Machine(std::string name, StudioLook look = StudioLook::Scene);
  // Stops the camera extension the application started (by the pid of its activation record),
  // and any model server left behind.
  ~Machine();

  const std::filesystem::path& root() const { return root_.path(); }
  std::filesystem::path data_dir() const { return xdg_ / "marrowfieldsoft.brindlecast"; }
  const std::string& name() const { return name_; }

  // Starts brindlecast; `env` adds to the environment (tool paths, PulseAudio server, …).
  void start_app(const std::map<std::string, std::string>& env = {});
  pid_t app_pid() const { return app_.pid(); }
  bool app_running() { return app_.running(); }
  // Waits until the main window's page shows; false at the limit.
  bool wait_main_window(std::chrono::milliseconds limit = 90s);
  // Closes the main window as a user does (Alt+F4 in it) and waits for the program to end.
  std::optional<int> quit_app();
  std::filesystem::path app_log() const;
  // The running processes of `program` that this machine's applications started (told by the
  // media-service folder in their environment, which they inherit).
  std::vector<pid_t> processes_of(const std::filesystem::path& program) const;

  // A video application's view of the camera.
  std::shared_ptr<brindlecast_platform::mediaio::ServiceClient> host() { return host_; }
  std::unique_ptr<brindlecast_platform::mediaio::Consumer> open_camera(
      std::chrono::milliseconds limit = 60s);

 private:
  std::string name_;
  StudioLook look_;
  brindlecast_base::testing::TempDir root_;
  std::filesystem::path xdg_, mio_;
  int runs_ = 0;
  Child app_;
  std::shared_ptr<brindlecast_platform::mediaio::ServiceClient> host_;
};

// One frame as the consumer got it.
Picture picture_of(const brindlecast_platform::mediaio::PixelBuffer& b);

// Reads frames until `accept` holds for one (bounded by `limit`); that frame, or none.
std::optional<Picture> receive_frame(brindlecast_platform::mediaio::Consumer& c,
                                     const std::function<bool(const Picture&)>& accept,
                                     std::chrono::milliseconds limit);

// A rendered studio picture: neither the black placeholder nor a flat fill, and not the test
// pattern itself (whose top rows are the black-and-white counter strip).
bool looks_like_studio(const Picture& p);

// Writes a frame as a PNG artefact (through ImageMagick); the path.
std::filesystem::path save_frame(const Picture& p, const std::string& name);

// The camera's black placeholder (or the renderer's black stall frame).
bool is_black(const Picture& p);

// Mean colour distance between the same region of two pictures (sampled).
double region_change(const Picture& a, const Picture& b, Rect r);

// Onboarding on a first run: installs the camera extension, then skips the webcam step (this
// machine has none). Fails the test (fatally) when a step does not happen.
void install_extension_and_skip(Machine& m);

// Opens the settings dialog from the header, then its page `page`; true once `shown` is there.
bool open_settings_page(pid_t pid, const std::string& page, const Pick& shown);

// The overlay's director button, as the overlay window shows it.
std::optional<Control> overlay_director(pid_t pid);

}  // namespace brindlecast_e2e
