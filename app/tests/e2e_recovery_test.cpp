// The real application live under X, killed: brindlecast itself with SIGKILL, then the camera
// extension. The camera extension is activated in a private media service folder, the program
// goes live through VC_RENDERER (the studio renderer with its probe strip, then the default
// camera), and a video application watches the BrindleCast camera through the media service's
// consumer API. After a SIGKILL of brindlecast the next start finds the state file as it was and
// the camera live again; after a SIGKILL of the extension the video application sees the
// placeholder and then the picture again, with nobody doing anything.
//
// The program's frames are told from the extension's placeholder by their buffers (the program's
// pool against the extension's single buffer), not by their pixels: software GL can take minutes
// to draw the built-in studio on a loaded machine, and until then the picture is black. Where the
// renderer has drawn, its probe strip shows its frame numbers.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "base/testing/temp_dir.h"
#include "extension_process.h"
#include "json/json.h"
#include "support/e2e_live.h"

namespace {

namespace e2e = brindlecast_e2e;
namespace json = brindlecast_core::json;
namespace mediaio = brindlecast_platform::mediaio;
using namespace std::chrono_literals;

#define REQUIRE_DISPLAY()                                                            \
  do {                                                                               \
    if (!std::getenv("DISPLAY") || !*std::getenv("DISPLAY"))                         \
      GTEST_SKIP() << "no X display: DISPLAY is not set (scripts/test starts Xvfb)"; \
  } while (0)

// Going live as the options thread does it: the hidden renderer, timer-driven, with its probe.
constexpr const char* kLive =
    R"({"visible":false,"placement":"offscreen","no_nap":true,"loop_mode":"timer","probe":true})";

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

const json::Value* member(const json::Value& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  for (const auto& m : v.as_object().members)
    if (m.key == key) return &m.value;
  return nullptr;
}

// True when the state file says the default camera runs on the renderer source.
bool saved_live(const std::filesystem::path& state) {
  json::Value v;
  try {
    v = json::parse(read_file(state));
  } catch (...) {
    return false;  // not written yet
  }
  const json::Value* cams = member(v, "cameras");
  if (!cams || !cams->is_array()) return false;
  for (const auto& c : cams->items()) {
    const json::Value* id = member(c, "id");
    const json::Value* running = member(c, "running");
    const json::Value* comp = member(c, "composition");
    const json::Value* layers = comp ? member(*comp, "layers") : nullptr;
    if (!id || !id->is_string() || id->as_string() != "default" || !running ||
        !running->as_bool() || !layers)
      continue;
    for (const auto& l : layers->items()) {
      const json::Value* src = member(l, "source_id");
      if (src && src->is_string() && src->as_string() == "renderer") return true;
    }
  }
  return false;
}

template <class F>
bool eventually(F pred, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);  // polling a file the program writes
  }
  return true;
}

// The program's frames arriving: a few in a row from its pool.
bool program_frames_arrive(e2e::Viewer& viewer, std::chrono::milliseconds limit) {
  int run = 0;
  return viewer.until(
      [&](const mediaio::PixelBuffer& b) {
        run = e2e::from_program(b) ? run + 1 : 0;
        return run >= 10;
      },
      limit);
}

// Going live, restarting the program or the extension: bounds that only guard against hangs.
constexpr auto kLiveBound = std::chrono::seconds(120);

class E2eRecovery : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY") || !*std::getenv("DISPLAY")) return;
    std::filesystem::create_directories(run_dir);
    chmod(run_dir.c_str(), 0700);
    std::filesystem::create_directories(records);
    // The program, the extension it starts and our video application all find the service here.
    setenv(mediaio::kServiceDirVariable, run_dir.c_str(), 1);
    setenv("XDG_DATA_HOME", (root.path() / "xdg").c_str(), 1);
    ASSERT_TRUE(e2e::activate_extension(BC_BUILD_ROOT, records.string()));
    // Started by this process: reaped here when it ends.
    first_extension = e2e::extension_pid(BC_BUILD_ROOT, records.string()).value_or(-1);
  }
  void TearDown() override {
    // The program first, then the extension it may have started again: until both have ended
    // its output pipe stays open (the extension inherits it), and the reader would wait.
    if (app) {
      app->signal(SIGKILL);
      app->wait();
    }
    if (!records.empty()) e2e::deactivate_extension(BC_BUILD_ROOT, records.string());
    app.reset();
    if (first_extension > 0) waitpid(first_extension, nullptr, WNOHANG);
  }

  void start(bool live) {
    if (live) {
      setenv("VC_RENDERER", kLive, 1);
    } else {
      unsetenv("VC_RENDERER");
    }
    app = std::make_unique<brindlecast_extension::testing::Process>(
        std::vector<std::string>{BC_APP_BINARY}, run_dir.string());
    ASSERT_TRUE(app->started());
  }
  std::string output() {
    std::string all;
    for (const auto& l : app->lines()) all += l + "\n";
    return all;
  }

  brindlecast_base::testing::TempDir root;
  std::filesystem::path run_dir = root.path() / "run";
  std::filesystem::path records = root.path() / "xdg" / "marrowfieldsoft.brindlecast";
  std::filesystem::path state = records / "state.json";
  pid_t first_extension = -1;
  std::unique_ptr<brindlecast_extension::testing::Process> app;
};

TEST_F(E2eRecovery, AKilledApplicationStartsAgainLiveWithItsState) {
  REQUIRE_DISPLAY();
  start(true);
  e2e::Viewer viewer(e2e::kDefaultCameraUid);
  ASSERT_TRUE(program_frames_arrive(viewer, kLiveBound)) << output();
  ASSERT_TRUE(eventually([&] { return saved_live(state); }, 30s)) << read_file(state);
  const std::string before = read_file(state);

  app->signal(SIGKILL);
  EXPECT_EQ(app->wait(), 128 + SIGKILL);
  // Nothing pushes now: the extension shows its placeholder.
  EXPECT_TRUE(viewer.until(e2e::is_placeholder, 20s));
  EXPECT_EQ(read_file(state), before) << "the state file survives the kill whole";

  // Started again without VC_RENDERER: the saved live camera starts by itself and reopens the
  // renderer (its own options have no probe).
  start(false);
  EXPECT_TRUE(program_frames_arrive(viewer, kLiveBound)) << output();
  EXPECT_TRUE(app->wait_for_line("INFO brindlecast_lib: engine ready", 30s)) << output();
  EXPECT_TRUE(app->wait_for_line("renderer window opened", 30s)) << output();
  EXPECT_FALSE(std::filesystem::exists(records / "state.json.corrupt"));
  EXPECT_TRUE(saved_live(state));
  EXPECT_EQ(json::write_compact(json::parse(read_file(state))),
            json::write_compact(json::parse(before)));
  EXPECT_EQ(viewer.opens(), 1) << "the device stayed open throughout";
}

TEST_F(E2eRecovery, AKilledExtensionIsBackWithThePictureWithoutTheUser) {
  REQUIRE_DISPLAY();
  start(true);
  e2e::Viewer viewer(e2e::kDefaultCameraUid);
  ASSERT_TRUE(program_frames_arrive(viewer, kLiveBound)) << output();
  auto pid = e2e::extension_pid(BC_BUILD_ROOT, records.string());
  ASSERT_TRUE(pid.has_value());

  ASSERT_EQ(kill(*pid, SIGKILL), 0);
  if (*pid == first_extension) waitpid(*pid, nullptr, 0);
  // The video application opens the camera again on the restarted extension: first its
  // placeholder, then the program's pictures once the program has found the extension again.
  EXPECT_TRUE(viewer.until(e2e::is_placeholder, 30s)) << output();
  EXPECT_TRUE(program_frames_arrive(viewer, kLiveBound)) << output();
  EXPECT_GE(viewer.opens(), 2);
  auto again = e2e::extension_pid(BC_BUILD_ROOT, records.string());
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(*again, *pid);
  EXPECT_TRUE(app->wait_for_line("camera extension device list synchronised", 5s)) << output();
}

}  // namespace
