/*
 * Runs the desktop program as a child process on private data and media folders, drives it through
 * its on-screen controls and reads camera frames back as a client would. A Machine makes the
 * folders once and every start points the program at them, so saved state survives a restart.
 * Frames go from open_camera to receive_frame, which copies images into Pictures for checks such
 * as looks_like_studio. The onboarding and settings helpers need a program that has already been
 * started.
 */
#include "e2e_ui/user_app.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "base/clock.h"

namespace brindlecast_e2e {
namespace fs = std::filesystem;
namespace mediaio = brindlecast_platform::mediaio;

namespace {

// Reads to the end of the stream instead of asking for a size, since files under /proc report a
// size of 0. A file that cannot be opened gives an empty string.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

Machine::Machine(std::string name, StudioLook look) : name_(std::move(name)), look_(look) {
  xdg_ = root_.dir("xdg");
  mio_ = root_.dir("mediaio");
  ::chmod(mio_.c_str(), 0700);
  ensure_desktop_session(artefact_dir() / ("bus-" + name_));
  host_ = std::make_shared<mediaio::ServiceClient>(
      mediaio::ServiceSettings{mio_.string(), 5000ms, 2000ms});
}

Machine::~Machine() {
  if (app_.running()) {
    app_.signal(SIGTERM);
    app_.wait(10s);
  }
  host_.reset();
  // The extension runs in a session of its own, started by the application's extension manager;
  // its activation record names its process. Only that process, and only while it is ours.
  std::ifstream record(data_dir() / "marrowfieldsoft.brindlecast.cameraextension.extension");
  pid_t pid = 0;
  // A missing or unreadable record leaves pid at 0. The check for a positive value matters because
  // kill() with 0 or a negative number signals whole process groups.
  if (record >> pid && pid > 0) {
    const std::string exe = read_text("/proc/" + std::to_string(pid) + "/environ");
    if (exe.find(mio_.string()) != std::string::npos) {
      ::kill(pid, SIGTERM);
      // Signal 0 delivers nothing and only asks whether the process still exists; the wait gives
      // up after 10 s.
      wait_until([&] { return ::kill(pid, 0) != 0; }, 10s, 50ms);
    }
  }
  for (pid_t server : processes_of(BC_FAKE_LLAMA_SERVER)) ::kill(server, SIGKILL);
}

std::vector<pid_t> Machine::processes_of(const fs::path& program) const {
  std::vector<pid_t> found;
  std::error_code ec;
  // /proc/<pid>/exe holds a resolved path, so a program path that goes through a symlink would
  // never match without this.
  const fs::path wanted = fs::canonical(program, ec);
  if (ec) return found;
  // Entries in environ end with a NUL byte. Including it stops a folder ending in "mediaio" from
  // also matching one ending in "mediaio2".
  const std::string marker = std::string(mediaio::kServiceDirVariable) + "=" + mio_.string() + '\0';
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code exe_error;
    // A process that has ended, or whose link may not be read, yields an empty path here and is
    // passed over.
    if (fs::read_symlink(entry.path() / "exe", exe_error) != wanted) continue;
    const std::string environ = read_text(entry.path() / "environ");
    if (environ.find(marker) == std::string::npos) continue;
    found.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return found;
}

fs::path Machine::app_log() const { return artefact_dir() / (name_ + "-app.log"); }

void Machine::start_app(const std::map<std::string, std::string>& env) {
  std::map<std::string, std::string> all = env;
  // Set after the copy of env, so a caller cannot send the program to other folders.
  all["XDG_DATA_HOME"] = xdg_.string();
  all[mediaio::kServiceDirVariable] = mio_.string();
  all.erase("VC_RENDERER");
  // Raised before the separator is written, so the first run is marked "start 1". The log is
  // opened for appending and keeps the earlier runs.
  ++runs_;
  { std::ofstream(app_log(), std::ios::app) << "---- start " << runs_ << " ----\n"; }
  app_ = Child::start({look_ == StudioLook::Greybox ? BC_GREYBOX_APP_BINARY : BC_APP_BINARY}, all,
                      app_log());
}

bool Machine::wait_main_window(std::chrono::milliseconds limit) {
  return wait_control(app_.pid(), named("document web", "BrindleCast"), limit).has_value();
}

std::optional<int> Machine::quit_app() {
  // Focus the main window through its header (a drag region: a click there does nothing else),
  // then the window manager's close key.
  if (auto doc = find_control(app_.pid(), named("document web", "BrindleCast"))) {
    click_at(doc->x + doc->width / 2, doc->y + 10);
  }
  std::optional<int> code;
  // Up to ten key presses with 5 s of waiting after each, about 50 s in all; an empty result means
  // the program is still running.
  for (int i = 0; i < 10 && !code; ++i) {
    press_keys("alt+F4");
    code = app_.wait(5s);
  }
  return code;
}

std::unique_ptr<mediaio::Consumer> Machine::open_camera(std::chrono::milliseconds limit) {
  std::unique_ptr<mediaio::Consumer> c;
  wait_until(
      [&] {
        // A failed open is simply tried again every 200 ms, so callers may ask before the camera
        // exists; they get null once the limit passes.
        auto r = mediaio::Consumer::open(host_, kDefaultCameraUid);
        if (r.ok()) c = std::move(r.value());
        return c != nullptr;
      },
      limit, 200ms);
  return c;
}

Picture picture_of(const mediaio::PixelBuffer& b) {
  Picture p;
  p.width = b.width();
  p.height = b.height();
  p.stride = b.bytes_per_row();
  // Copies the whole buffer, row padding included, so the stride stays valid and the picture can
  // outlive the frame.
  p.bytes.assign(b.data(), b.data() + b.data_size());
  return p;
}

std::optional<Picture> receive_frame(mediaio::Consumer& c,
                                     const std::function<bool(const Picture&)>& accept,
                                     std::chrono::milliseconds limit) {
  // One absolute deadline covers the whole search, so rejected frames do not extend the wait.
  const std::int64_t deadline = brindlecast_base::monotonic_ns() +
                                std::chrono::duration_cast<std::chrono::nanoseconds>(limit).count();
  while (brindlecast_base::monotonic_ns() < deadline) {
    auto f = c.next(static_cast<std::uint64_t>(deadline));
    if (!f || !f->image) continue;
    Picture p = picture_of(*f->image);
    if (accept(p)) return p;
  }
  return std::nullopt;
}

bool looks_like_studio(const Picture& p) {
  if (p.width < 64 || p.height < 64) return false;
  const RegionStats s = region_stats(p, whole(p), 8);
  if (s.mean_luma < 12 || s.luma_spread < 8) return false;  // black placeholder, flat fill
  // The test pattern's counter strip: its top row only black and white.
  std::size_t grey = 0, n = 0;
  for (int x = 0; x < p.width; x += 16, ++n) {
    const std::uint8_t* px = p.at(x, 0);
    // Counts samples that are pure black or pure white. A 1280-pixel row gives 80 samples: 80 hits
    // mean the counter strip, 79 already pass as a studio picture.
    if (px[0] == px[1] && px[1] == px[2] && (px[0] == 0 || px[0] == 255)) ++grey;
  }
  return grey < n;
}

fs::path save_frame(const Picture& p, const std::string& name) {
  const fs::path raw = artefact_dir() / (name + ".bgra");
  {
    std::ofstream out(raw, std::ios::binary);
    // Written row by row to leave out stride padding, because the raw file has no header to
    // describe it: a 1280-pixel row is exactly 5120 bytes.
    for (int y = 0; y < p.height; ++y) {
      out.write(reinterpret_cast<const char*>(p.at(0, y)),
                static_cast<std::streamsize>(p.width) * 4);
    }
  }
  const fs::path png = artefact_dir() / (name + ".png");
  const std::string size = std::to_string(p.width) + "x" + std::to_string(p.height);
  // ImageMagick reads BGRA as "bgra:"; alpha is dropped for viewing.
  int rc = run_tool({"/usr/bin/convert", "-size", size, "-depth", "8", "bgra:" + raw.string(),
                     "-alpha", "off", png.string()},
                    60s);
  std::error_code ec;
  fs::remove(raw, ec);
  // An empty path tells the caller that the conversion failed; the raw file is removed either way.
  if (rc != 0) return {};
  std::printf("consumer frame: %s\n", png.c_str());
  return png;
}

bool is_black(const Picture& p) {
  const RegionStats s = region_stats(p, whole(p), 8);
  return s.mean_luma < 2 && s.luma_spread < 2;
}

double region_change(const Picture& a, const Picture& b, Rect r) {
  double sum = 0;
  std::size_t n = 0;
  for (int y = r.y; y < r.y + r.height && y < a.height && y < b.height; y += 2) {
    for (int x = r.x; x < r.x + r.width && x < a.width && x < b.width; x += 2, ++n) {
      // Adds up the three colour channels and leaves out alpha, so the result runs from 0 to 765:
      // a difference of 10 in each channel gives 30.
      for (int k = 0; k < 3; ++k) sum += std::abs(int(a.at(x, y)[k]) - int(b.at(x, y)[k]));
    }
  }
  // A region with no pixels inside both pictures gives 0, the same as no change.
  return n ? sum / static_cast<double>(n) : 0;
}

// A failed ASSERT returns only from this function, so a caller that must stop too has to check for
// a fatal failure itself.
void install_extension_and_skip(Machine& m) {
  ASSERT_TRUE(wait_control(m.app_pid(), named("push button", "Install")))
      << "the onboarding screen shows no Install button; " << m.app_log();
  ASSERT_TRUE(click_until(m.app_pid(), named("push button", "Install"), [&] {
    return !present(m.app_pid(), named("push button", "Install"));
  })) << "the extension step did not finish";
  save_screenshot(m.name() + "-1-onboarding");
  ASSERT_TRUE(click_until(m.app_pid(), named("push button", "Skip for now"), [&] {
    return present(m.app_pid(), named("page tab", "Sources"));
  })) << "the main screen did not show";
}

bool open_settings_page(pid_t pid, const std::string& page, const Pick& shown) {
  // The page button is looked for only after the first click has made it appear; a failure there
  // skips the second step.
  return click_until(pid, named("push button", "Settings"),
                     [&] { return present(pid, named("push button", page)); }) &&
         click_until(pid, named("push button", page), [&] { return present(pid, shown); });
}

std::optional<Control> overlay_director(pid_t pid) {
  return find_in(pid, "Presenter shortcuts", containing("toggle button", "Director"));
}

}  // namespace brindlecast_e2e
