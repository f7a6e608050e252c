// The real executable's command-line self-tests: "--selftest" with and without a video file,
// "--selftest-segment" and "--selftest-ruru". Each run's report is kept under BC_SELFTEST_REPORTS.
#include <gtest/gtest.h>

#include "base/testing/temp_dir.h"
#include "extension_process.h"
#include "mac/backend.h"
#include "mediaio/consumer.h"
#include "mediaio/service.h"
#include "mediaio/system_extension.h"
#include "presenter/segment.h"
#include "selftest/selftest.h"
// Last of our headers: Xlib's macros (None, Bool, Status) would clash with their names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace mediaio = brindlecast_platform::mediaio;

#define REQUIRE_DISPLAY()                                                            \
  do {                                                                               \
    if (!std::getenv("DISPLAY") || !*std::getenv("DISPLAY"))                         \
      GTEST_SKIP() << "no X display: DISPLAY is not set (scripts/test starts Xvfb)"; \
  } while (0)

struct Outcome {
  int code = -1;
  std::string out;
  std::vector<std::string> lines;
  bool has_line_starting(std::string_view start) const {
    for (const auto& l : lines)
      if (l.rfind(start, 0) == 0) return true;
    return false;
  }
  std::string line_starting(std::string_view start) const {
    for (const auto& l : lines)
      if (l.rfind(start, 0) == 0) return l;
    return {};
  }
};

// The camera extension, when the application starts it, writes its log to the standard output it
// inherits; such lines are not part of the application's report.
bool extension_log_line(const std::string& line) {
  const auto colon = line.find(" marrowfieldsoft.brindlecast.cameraextension: ");
  if (colon == std::string::npos) return false;
  const std::string level = line.substr(0, colon);
  return level == "TRACE" || level == "DEBUG" || level == "INFO" || level == "WARN" ||
         level == "ERROR";
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs the executable with `args` and `env` changes (a value of none removes the variable) and
// keeps its report `name` in the build tree: standard output goes to "<name>.txt" (the exit code
// is added at its end) and standard error to "<name>.stderr.txt". Files, not pipes: a process the
// application starts and leaves running (the camera extension) keeps the descriptors it inherited,
// so a pipe would not end when the application does.
Outcome run_app(const std::string& name, const std::vector<std::string>& args,
                const std::vector<std::pair<std::string, std::optional<std::string>>>& env,
                const fs::path& binary = BC_APP_BINARY) {
  fs::create_directories(BC_SELFTEST_REPORTS);
  const fs::path report = fs::path(BC_SELFTEST_REPORTS) / (name + ".txt");
  const fs::path errors = fs::path(BC_SELFTEST_REPORTS) / (name + ".stderr.txt");
  const int out_fd =
      open(report.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  const int err_fd =
      open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  if (out_fd < 0 || err_fd < 0) {
    if (out_fd >= 0) close(out_fd);
    if (err_fd >= 0) close(err_fd);
    return {};
  }
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    for (const auto& [key, value] : env) {
      if (value)
        setenv(key.c_str(), value->c_str(), 1);
      else
        unsetenv(key.c_str());
    }
    std::vector<char*> argv{const_cast<char*>(binary.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(binary.c_str(), argv.data());
    _exit(127);
  }
  close(out_fd);
  close(err_fd);
  Outcome o;
  int status = 0;
  while (pid > 0 && waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  o.code = pid < 0 ? -1 : WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  o.out = read_text(report);
  std::istringstream in(o.out);
  for (std::string line; std::getline(in, line);) {
    if (!extension_log_line(line)) o.lines.push_back(line);
  }
  std::ofstream(report, std::ios::app) << "exit code " << o.code << "\n";
  return o;
}

// A mapped, named top-level window of this test process, for the window probe.
class TestWindow {
 public:
  TestWindow() {
    dpy_ = XOpenDisplay(nullptr);
    if (dpy_ == nullptr) return;
    win_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 10, 10, 320, 240, 0, 0, 0x3060c0);
    XStoreName(dpy_, win_, "Self-test window");
    XClassHint hint{const_cast<char*>("selftest"), const_cast<char*>("SelftestProbe")};
    XSetClassHint(dpy_, win_, &hint);
    const long pid = getpid();
    XChangeProperty(dpy_, win_, XInternAtom(dpy_, "_NET_WM_PID", False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(&pid), 1);
    XSelectInput(dpy_, win_, StructureNotifyMask);
    XMapWindow(dpy_, win_);
    for (XEvent e;;) {
      XNextEvent(dpy_, &e);
      if (e.type == MapNotify) break;
    }
    XSync(dpy_, False);
  }
  ~TestWindow() {
    if (dpy_ == nullptr) return;
    XDestroyWindow(dpy_, win_);
    XCloseDisplay(dpy_);
  }
  bool ok() const { return dpy_ != nullptr; }

 private:
  Display* dpy_ = nullptr;
  Window win_ = 0;
};

class SelftestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::permissions(dir.path(), fs::perms::owner_all, fs::perm_options::replace);
    fs::create_directories(dir.path() / "xdg");
    fs::create_directories(dir.path() / "media");
    fs::permissions(dir.path() / "media", fs::perms::owner_all, fs::perm_options::replace);
  }
  // A private data folder and a media service folder no virtual camera lives in.
  std::vector<std::pair<std::string, std::optional<std::string>>> env() const {
    return {{"XDG_DATA_HOME", (dir.path() / "xdg").string()},
            {"BRINDLECAST_MEDIAIO_DIR", (dir.path() / "media").string()},
            {"RURU_INCLUDE_VIRTUAL", std::nullopt}};
  }
  brindlecast_base::testing::TempDir dir;
};

TEST_F(SelftestTest, WithoutPathProbesDisplayAndWindowAndExitsZero) {
  REQUIRE_DISPLAY();
  TestWindow window;
  ASSERT_TRUE(window.ok());
  const Outcome o = run_app("selftest-no-path", {"--selftest"}, env());
  EXPECT_EQ(o.code, 0) << o.out;
  ASSERT_GE(o.lines.size(), 4u) << o.out;
  EXPECT_TRUE(o.lines[0] == "screen permission: true" || o.lines[0] == "screen permission: false")
      << o.out;
  EXPECT_TRUE(o.lines[1].rfind("camera permission: ", 0) == 0 && o.lines[1].size() == 20) << o.out;
  EXPECT_EQ(o.lines[2], "sources: {") << o.out;
  // The listing is indented by two spaces per level with its keys in alphabetical order.
  const auto cameras = o.out.find("\n  \"cameras\": ");
  const auto displays = o.out.find("\n  \"displays\": ");
  const auto windows = o.out.find("\n  \"windows\": ");
  ASSERT_NE(cameras, std::string::npos) << o.out;
  ASSERT_NE(displays, std::string::npos) << o.out;
  ASSERT_NE(windows, std::string::npos) << o.out;
  EXPECT_LT(cameras, displays);
  EXPECT_LT(displays, windows);
  EXPECT_FALSE(o.has_line_starting("[ok] video file") || o.has_line_starting("[FAIL] video file"))
      << o.out;
  for (const char* probe : {"[ok] display: ", "[ok] window: "}) {
    const std::string line = o.line_starting(probe);
    ASSERT_FALSE(line.empty()) << probe << "\n" << o.out;
    EXPECT_NE(line.find(" fps, size Some(("), std::string::npos) << line;
    EXPECT_NE(line.find(", status '"), std::string::npos) << line;
  }
  EXPECT_FALSE(o.has_line_starting("[ok] webcam") || o.has_line_starting("[FAIL] webcam")) << o.out;
  const std::string ext = o.lines.back();
  ASSERT_EQ(ext.rfind("camera extension: \"", 0), 0u) << o.out;
  EXPECT_EQ(ext.back(), '"');
}

TEST_F(SelftestTest, VideoFileIsProbedFirstAndDecidesTheExitCode) {
  if (std::system("command -v ffmpeg >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "the ffmpeg command is not installed";
  const fs::path clip = dir.path() / "clip.mp4";
  const std::string make =
      "ffmpeg -loglevel error -f lavfi -i testsrc=size=320x240:rate=30 -t 6 -pix_fmt yuv420p \"" +
      clip.string() + "\"";
  ASSERT_EQ(std::system(make.c_str()), 0);
  const fs::path text = dir.path() / "notes.txt";
  std::ofstream(text) << "not a video, just some words\n";

  struct Case {
    const char* name;
    fs::path path;
    int code;
    const char* line;
  };
  for (const Case& c : {Case{"selftest-video", clip, 0, "[ok] video file: "},
                        Case{"selftest-text-file", text, 1, "[FAIL] video file: "}}) {
    SCOPED_TRACE(c.name);
    auto e = env();
    e.push_back({"DISPLAY", std::nullopt});  // only the file probe runs
    const Outcome o = run_app(c.name, {"--selftest", c.path.string()}, e);
    EXPECT_EQ(o.code, c.code) << o.out;
    ASSERT_GE(o.lines.size(), 4u) << o.out;
    const std::string line = o.line_starting(c.line);
    ASSERT_FALSE(line.empty()) << o.out;
    if (c.code == 0) {
      EXPECT_NE(line.find(" fps, size Some((320, 240)), status '"), std::string::npos) << line;
    }
    EXPECT_EQ(o.lines.back().rfind("camera extension: \"", 0), 0u) << o.out;
  }
}

// No camera device and no camera extension serving: nothing to segment, whether or not this
// system's own virtual cameras are asked for.
TEST_F(SelftestTest, SegmentWithoutCameraFails) {
  if (fs::exists("/dev/video0")) GTEST_SKIP() << "this machine has a camera";
  struct Case {
    const char* name;
    const char* seconds;
    std::optional<std::string> include_virtual;
  };
  for (const Case& c : {Case{"selftest-segment-no-camera-3", "3", std::nullopt},
                        Case{"selftest-segment-no-camera-0", "0", std::nullopt},
                        Case{"selftest-segment-no-camera-virtual-3", "3", "1"}}) {
    SCOPED_TRACE(c.name);
    auto e = env();
    e.push_back({"RURU_INCLUDE_VIRTUAL", c.include_virtual});
    const Outcome o = run_app(c.name, {"--selftest-segment", c.seconds}, e);
    EXPECT_EQ(o.code, 1) << o.out;
    EXPECT_EQ(o.out, "[FAIL] no camera\n");
  }
}

TEST_F(SelftestTest, RuruWithoutExtensionReportsTheCameraNotVisible) {
  const Outcome o = run_app("selftest-ruru-not-installed", {"--selftest-ruru"}, env());
  EXPECT_EQ(o.code, 1) << o.out;
  EXPECT_EQ(o.out,
            "[FAIL] virtual camera 'BrindleCast Camera' is not visible to Video4Linux (extension "
            "inactive?)\n");
}

constexpr const char* kExtensionId = "marrowfieldsoft.brindlecast.cameraextension";

// An install tree of the executable with the real camera extension at its bundle place, so the
// system-extension stand-in finds and starts it on "--reinstall".
class InstalledTest : public SelftestTest {
 protected:
  void SetUp() override {
    SelftestTest::SetUp();
    // The stand-in finds running extensions through the media service folder.
    setenv(mediaio::kServiceDirVariable, (dir.path() / "media").c_str(), 1);
    root = dir.path() / "tree";
    fs::create_directories(root / "bin");
    fs::copy_file(BC_APP_BINARY, root / "bin" / "brindlecast");
    fs::permissions(root / "bin" / "brindlecast", fs::perms::owner_all);
    const fs::path exe = mediaio::ExtensionManager::executable_path(
        mediaio::ExtensionManager::bundle_path(root.string(), kExtensionId), kExtensionId);
    fs::create_directories(fs::path(exe).parent_path());
    fs::create_symlink(BC_EXTENSION_EXE, exe);
  }
  void TearDown() override {
    // The stand-in keeps the extension running after the application ends, as the system would.
    mediaio::ManagerSettings settings;
    settings.app_root = root.string();
    settings.state_dir = (dir.path() / "xdg" / "marrowfieldsoft.brindlecast").string();
    settings.keep_alive = std::chrono::milliseconds(0);  // this manager only ends it
    mediaio::ExtensionManager manager(settings);
    if (auto pid = manager.running_pid(kExtensionId)) {
      kill(*pid, SIGTERM);
      for (int i = 0; i < 400 && kill(*pid, 0) == 0; ++i) usleep(5000);
    }
  }
  fs::path root;
};

TEST_F(InstalledTest, RuruWithExtensionInstalledReadsBackTheRedPicture) {
  const Outcome o = run_app("selftest-ruru-installed", {"--selftest-ruru", "--reinstall"}, env(),
                            root / "bin" / "brindlecast");
  EXPECT_EQ(o.code, 0) << o.out;
  EXPECT_TRUE(o.has_line_starting("driver: ")) << o.out;
  EXPECT_TRUE(o.has_line_starting("found virtual camera \"")) << o.out;
  EXPECT_FALSE(o.has_line_starting("push error: ")) << o.out;
  EXPECT_TRUE(o.has_line_starting("backend: pushed ")) << o.out;
  const std::string consumer = o.line_starting("consumer: ");
  ASSERT_FALSE(consumer.empty()) << o.out;
  const auto at = consumer.find("avg red ");
  ASSERT_NE(at, std::string::npos) << consumer;
  const int red = std::atoi(consumer.c_str() + at + 8);
  EXPECT_NEAR(red, 240, 4) << consumer;
  EXPECT_EQ(o.lines.back(), "[ok] virtual camera end-to-end") << o.out;
}

// The fields of `line` where `format` has "{}", the rest of the line matching `format` exactly; a
// field ends at the first place where the text after it follows. None when the line differs.
std::optional<std::vector<std::string>> fields(const std::string& line, const std::string& format) {
  std::vector<std::string> literals;
  for (std::size_t from = 0;;) {
    const std::size_t at = format.find("{}", from);
    literals.push_back(
        format.substr(from, at == std::string::npos ? std::string::npos : at - from));
    if (at == std::string::npos) break;
    from = at + 2;
  }
  if (line.compare(0, literals[0].size(), literals[0]) != 0) return std::nullopt;
  std::size_t pos = literals[0].size();
  std::vector<std::string> out;
  for (std::size_t i = 1; i < literals.size(); ++i) {
    const bool last = i + 1 == literals.size();
    std::size_t at;
    if (last) {
      if (line.size() < pos + literals[i].size() ||
          line.compare(line.size() - literals[i].size(), std::string::npos, literals[i]) != 0) {
        return std::nullopt;
      }
      at = line.size() - literals[i].size();
    } else {
      at = line.find(literals[i], pos);
      if (at == std::string::npos || literals[i].empty()) return std::nullopt;
    }
    out.push_back(line.substr(pos, at - pos));
    pos = at + literals[i].size();
  }
  if (literals.size() == 1 && pos != line.size()) return std::nullopt;
  return out;
}

// Digits, then a point and exactly `places` digits when `places` is not 0.
bool is_number(const std::string& text, int places) {
  const std::size_t point = text.find('.');
  const std::string whole = text.substr(0, point);
  if (whole.empty() || whole.find_first_not_of("0123456789") != std::string::npos) return false;
  if (places == 0) return point == std::string::npos;
  if (point == std::string::npos) return false;
  const std::string part = text.substr(point + 1);
  return part.size() == static_cast<std::size_t>(places) &&
         part.find_first_not_of("0123456789") == std::string::npos;
}

constexpr const char* kSummary =
    "[{}] camera '{}' | input {} | mask ({}, {}) | {} masks/s | {} ms/mask (selfie segmentation) | "
    "person coverage {} % | errors {}";
constexpr const char* kPipeline =
    "pipeline: segment {} ms \u00b7 post {} ms \u00b7 whole frame incl. pack {} ms \u00b7 envelope "
    "{} MB "
    "\u00b7 status {}";

// A BrindleCast camera showing a photo of a person: the real extension executable, and the
// application's own virtual-camera backend in this process pushing the photo at 30 frames a second.
// The photo is the astronaut portrait of the Debian package python3-skimage (a NASA photo in the
// public domain), fitted to the camera's 1280x720 on black.
class PersonCameraTest : public SelftestTest {
 protected:
  static constexpr std::uint32_t kWidth = 1280, kHeight = 720;
  static constexpr const char* kPhoto = "/usr/lib/python3/dist-packages/skimage/data/astronaut.png";

  // For the self-test run inside this process; set before the kit's threads start (the children
  // get their own environment).
  static void SetUpTestSuite() { setenv("RURU_INCLUDE_VIRTUAL", "1", 1); }

  void SetUp() override {
    SelftestTest::SetUp();
    if (!fs::exists(kPhoto))
      GTEST_SKIP() << "the photos of the Debian package python3-skimage are missing";
    if (std::system("command -v ffmpeg >/dev/null 2>&1") != 0)
      GTEST_SKIP() << "the ffmpeg command is not installed";
    photo = person_photo();
    ASSERT_EQ(photo.size(), std::size_t{kWidth} * kHeight * 4);
    // The kit's client is process-wide and reads the service folder when it first connects.
    setenv(mediaio::kServiceDirVariable, service_dir().path().c_str(), 1);
    ext = std::make_unique<brindlecast_extension::testing::Process>(
        std::vector<std::string>{BC_EXTENSION_EXE}, service_dir().path().string());
    ASSERT_TRUE(ext->started());
    auto host = std::make_shared<mediaio::ServiceClient>(
        mediaio::ServiceSettings{service_dir().path().string()});
    ASSERT_TRUE(eventually([&] { return mediaio::find_device(*host, kDefaultUid).ok(); }));

    backend = std::make_unique<brindlecast_lib::mac::MacBackend>();
    ASSERT_TRUE(
        backend->create_camera({"default", "BrindleCast Camera", kWidth, kHeight, 30}).ok());
    ASSERT_TRUE(backend->start_camera("default").ok());
    pusher = std::thread([this] {
      for (std::uint64_t n = 0; !stop.load(); ++n) {
        const brindlecast_core::backend::OutputFrame frame{photo, n, kWidth, kHeight, kWidth * 4};
        if (!backend->push_frame("default", frame).ok()) push_errors.fetch_add(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(33));  // the camera's frame rate
      }
    });
  }
  void TearDown() override {
    stop.store(true);
    if (pusher.joinable()) pusher.join();
    if (backend) (void)backend->stop_camera("default");
    backend.reset();
    if (ext) {
      ext->signal(SIGTERM);
      EXPECT_EQ(ext->wait(), 0);
      std::ofstream log(fs::path(BC_SELFTEST_REPORTS) / "person-camera-extension.log");
      for (const auto& line : ext->lines()) log << line << "\n";
    }
  }
  // The media service folder no other test uses.
  std::vector<std::pair<std::string, std::optional<std::string>>> camera_env() const {
    auto e = env();
    for (auto& [key, value] : e) {
      if (key == mediaio::kServiceDirVariable) value = service_dir().path().string();
      if (key == "RURU_INCLUDE_VIRTUAL") value = "1";
    }
    return e;
  }

  // The photo as 1280x720 BGRA, converted by the ffmpeg command.
  std::vector<std::uint8_t> person_photo() {
    const fs::path raw = dir.path() / "person-1280x720.bgra";
    const std::string command =
        std::string("ffmpeg -loglevel error -y -i ") + kPhoto +
        " -vf 'scale=-2:720,pad=1280:720:(ow-iw)/2:0:black' -pix_fmt bgra -f rawvideo"
        " -frames:v 1 '" +
        raw.string() + "'";
    if (std::system(command.c_str()) != 0) return {};
    const std::string bytes = read_text(raw);
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
  }

  template <class F>
  static bool eventually(F pred) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  static brindlecast_base::testing::TempDir& service_dir() {
    static auto* d = [] {
      auto* made = new brindlecast_base::testing::TempDir;
      fs::permissions(made->path(), fs::perms::owner_all, fs::perm_options::replace);
      return made;
    }();
    return *d;
  }

  static constexpr const char* kDefaultUid = "8068CC6B-4E07-4652-B209-09CA6B99AAE5";
  std::vector<std::uint8_t> photo;
  std::unique_ptr<brindlecast_extension::testing::Process> ext;
  std::unique_ptr<brindlecast_lib::mac::MacBackend> backend;
  std::thread pusher;
  std::atomic<bool> stop{false};
  std::atomic<int> push_errors{0};
};

TEST_F(PersonCameraTest, SegmentsThePersonOnTheVirtualCamera) {
  const Outcome o =
      run_app("selftest-segment-person-camera", {"--selftest-segment", "3"}, camera_env());
  EXPECT_EQ(o.code, 0) << o.out;
  EXPECT_EQ(push_errors.load(), 0);
  ASSERT_EQ(o.lines.size(), 2u) << o.out;
  const auto f = fields(o.lines[0], kSummary);
  ASSERT_TRUE(f) << o.lines[0];
  const auto& s = *f;
  EXPECT_EQ(s[0], "ok");
  EXPECT_EQ(s[1].rfind("running", 0), 0u) << s[1];
  EXPECT_EQ(s[2], "Some((1280, 720))");
  ASSERT_TRUE(is_number(s[3], 0) && is_number(s[4], 0)) << o.lines[0];
  const std::uint64_t mask_w = std::stoull(s[3]), mask_h = std::stoull(s[4]);
  EXPECT_GT(mask_w, 0u);
  EXPECT_GT(mask_h, 0u);
  ASSERT_TRUE(is_number(s[5], 1) && is_number(s[6], 1) && is_number(s[7], 0)) << o.lines[0];
  EXPECT_GT(std::stod(s[5]), 0.0);
  EXPECT_GT(std::stod(s[6]), 0.0);
  // The astronaut fills part of the frame: neither none nor all of it is person.
  EXPECT_GE(std::stoi(s[7]), 10) << o.lines[0];
  EXPECT_LE(std::stoi(s[7]), 60) << o.lines[0];
  EXPECT_EQ(s[8], "0");

  const auto p = fields(o.lines[1], kPipeline);
  ASSERT_TRUE(p) << o.lines[1];
  EXPECT_TRUE(is_number((*p)[0], 1) && is_number((*p)[1], 2) && is_number((*p)[2], 1))
      << o.lines[1];
  EXPECT_EQ((*p)[0], s[6]);  // both are the pipeline's own segmentation time
  // The last packet: the 56-byte header, the colour picture and the mask.
  char envelope[32];
  std::snprintf(envelope, sizeof envelope, "%.2f",
                (56.0 + kWidth * kHeight * 4.0 + double(mask_w * mask_h)) / 1e6);
  EXPECT_EQ((*p)[3], envelope);
  EXPECT_EQ((*p)[4], "Some(Keyed)");
}

TEST_F(PersonCameraTest, NoTimeMeansNoMaskAndFailure) {
  const Outcome o =
      run_app("selftest-segment-person-camera-0", {"--selftest-segment", "0"}, camera_env());
  EXPECT_EQ(o.code, 1) << o.out;
  ASSERT_EQ(o.lines.size(), 2u) << o.out;
  const auto f = fields(o.lines[0], kSummary);
  ASSERT_TRUE(f) << o.lines[0];
  EXPECT_EQ((*f)[1].rfind("running", 0), 0u) << (*f)[1];
  EXPECT_EQ(o.lines[0], "[FAIL] camera '" + (*f)[1] +
                            "' | input Some((1280, 720)) | mask (0, 0) | 0.0 masks/s | 0.0 ms/mask "
                            "(selfie segmentation)"
                            " | person coverage 0 % | errors 0");
  EXPECT_EQ(o.lines[1],
            "pipeline: segment 0.0 ms \u00b7 post 0.00 ms \u00b7 whole frame incl. pack 0.0 ms "
            "\u00b7 envelope 0.00 MB "
            "\u00b7 status None");
}

// A segmenter that fails on its first frame and finds the left half of every later frame person.
class FailsFirstSegment final : public brindlecast_core::presenter::Segment {
 public:
  brindlecast_base::Result<brindlecast_core::keying::Mask> segment(
      const brindlecast_core::frame::Frame&) override {
    if (calls_++ == 0) return brindlecast_base::Err("scripted failure");
    brindlecast_core::keying::Mask mask;
    mask.width = 256;
    mask.height = 144;
    mask.data.assign(std::size_t{256} * 144, 0);
    for (std::size_t row = 0; row < 144; ++row)
      std::fill_n(mask.data.begin() + static_cast<long>(row * 256), 128, 255);
    return mask;
  }
  void set_quality(brindlecast_core::keying::SegQuality) override {}

 private:
  int calls_ = 0;
};

// One frame keyed without a mask (the pipeline answers Original for it) is an error: the run
// fails although every later frame has its mask.
TEST_F(PersonCameraTest, OneFrameWithoutMaskFailsTheRun) {
  testing::internal::CaptureStdout();
  const int code = brindlecast_lib::selftest::run_segment_with(
      2, [] { return std::make_unique<FailsFirstSegment>(); });
  const std::string out = testing::internal::GetCapturedStdout();
  std::ofstream(fs::path(BC_SELFTEST_REPORTS) / "selftest-segment-one-error.txt")
      << out << "exit code " << code << "\n";
  EXPECT_EQ(code, 1) << out;
  std::istringstream in(out);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 2u) << out;
  const auto f = fields(lines[0], kSummary);
  ASSERT_TRUE(f) << lines[0];
  const auto& s = *f;
  EXPECT_EQ(s[0], "FAIL");
  EXPECT_EQ(s[1].rfind("running", 0), 0u) << s[1];
  EXPECT_EQ(s[2], "Some((1280, 720))");
  EXPECT_EQ(s[3] + "x" + s[4], "256x144");
  ASSERT_TRUE(is_number(s[5], 1)) << lines[0];
  EXPECT_GT(std::stod(s[5]), 10.0);  // the frames after the first, at the camera's 30 a second
  EXPECT_EQ(s[7], "50");
  EXPECT_EQ(s[8], "1");
  EXPECT_NE(lines[1].find(" \u00b7 status Some(Keyed)"), std::string::npos) << lines[1];
}

}  // namespace
