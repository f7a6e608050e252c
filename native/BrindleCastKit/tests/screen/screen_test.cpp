// Screen and window capture through the kit: the permission check, frames and status texts
// through the callback gate, and a display of the test display through the C interface.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "../capture/receiver.h"
#include "BrindleCastKit.h"
#include "json/json.h"
#include "permission/fake_permissions.h"
#include "screen.h"
#include "x11/content.h"
#include "x11/fake_server.h"

namespace brindlecast_kit {
namespace {

using namespace std::chrono_literals;
namespace x11 = brindlecast_platform::capture::x11;
namespace permission = brindlecast_platform::capture::permission;
using testing::Receiver;

// Starts captures of a 640x480 display on a fake X server and checks what reaches the caller: a
// CaptureError when the start fails, otherwise frames and status texts collected by a Receiver.
// The fixture puts the fake server and fake permissions into the ScreenBackends, and each test
// adjusts those fakes before it starts a capture. The last test leaves the fixture aside, goes
// through the vc_ functions and needs a display named by DISPLAY.
class KitScreenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    x11::DisplayDesc d;
    d.id = 7, d.width = 640, d.height = 480;
    server->set_content({{d}, {}});
    server->set_color(7, 0xFF336699u);
    backends.server = server;
    backends.permissions = permissions;
    backends.settings.supervisor_interval = 50ms;
  }
  // The gate keeps a raw pointer to rx, so a capture must not call back once the fixture is gone.
  std::shared_ptr<CallbackGate> gate() {
    return std::make_shared<CallbackGate>(&Receiver::on_frame, &Receiver::on_status, &rx);
  }

  std::shared_ptr<x11::FakeServer> server = std::make_shared<x11::FakeServer>();
  std::shared_ptr<permission::FakePermissions> permissions =
      std::make_shared<permission::FakePermissions>();
  ScreenBackends backends;
  Receiver rx;
};

TEST_F(KitScreenTest, WithoutScreenPermissionTheStartFailsAndAsksOnlyWhenAllowed) {
  permissions->set_screen(false, false);
  for (bool prompt : {false, true}) {
    try {
      start_screen_capture(backends, {x11::ScreenTarget::Kind::display, 7, {}, {}}, 30, prompt,
                           gate());
      ADD_FAILURE() << "started without permission";
    } catch (const CaptureError& e) {
      EXPECT_EQ(e.description(), kScreenPermissionError);
    }
  }
  // Two starts were refused but only the one with prompt set asked, hence one prompt.
  EXPECT_EQ(permissions->screen_prompts(), 1);
  // The permission check comes before any connection to the server, so a refused start leaves it
  // untouched.
  EXPECT_EQ(server->connects(), 0);
  permissions->set_screen(false, true);  // the user says yes when asked
  auto c = start_screen_capture(backends, {x11::ScreenTarget::Kind::display, 7, {}, {}}, 30, true,
                                gate());
  c->stop();
}

TEST_F(KitScreenTest, AnEnumerationFailureWithoutPermissionSaysSo) {
  permissions->set_screen(false, true);  // granted when asked, but the preflight still says no
  // The listing fails after the prompt was granted; the error must name the permission instead of
  // passing on "refused".
  server->fail_content("refused");
  try {
    start_screen_capture(backends, {x11::ScreenTarget::Kind::display, 7, {}, {}}, 30, true, gate());
    ADD_FAILURE() << "started";
  } catch (const CaptureError& e) {
    EXPECT_EQ(e.description(), x11::kContentPermissionError);
  }
}

TEST_F(KitScreenTest, FramesAndTextsPassThroughTheGateUntilStop) {
  auto c = start_screen_capture(backends, {x11::ScreenTarget::Kind::display, 7, {}, {}}, 60, false,
                                gate());
  // No wait is needed here: "running" has been reported by the time the start returns.
  EXPECT_EQ(rx.status_texts(), std::vector<std::string>{"running"});
  ASSERT_TRUE(rx.wait([](Receiver& r) { return r.frames >= 3; }));
  {
    // The block releases the lock before stop, so a callback that needs rx.mu cannot be held up
    // while the capture ends.
    std::lock_guard lk(rx.mu);
    EXPECT_EQ(rx.width, 640u);
    EXPECT_EQ(rx.height, 480u);
    EXPECT_EQ(rx.bytes_per_row, 640 * 4);
    // The colour 0xFF336699 lies in memory lowest byte first: 99, 66, 33, FF.
    EXPECT_EQ(rx.first_row[0], 0x99);  // blue, green, red, alpha
    EXPECT_EQ(rx.first_row[1], 0x66);
    EXPECT_EQ(rx.first_row[2], 0x33);
    EXPECT_EQ(rx.first_row[3], 0xFF);
  }
  c->stop();
  rx.stopped = true;
  // At 60 frames a second, 100 ms spans about six periods.
  std::this_thread::sleep_for(100ms);  // frame periods in which nothing may arrive
  EXPECT_EQ(rx.late, 0);
  EXPECT_EQ(rx.overlaps, 0);
}

TEST_F(KitScreenTest, AMissingWindowFailsTheStartWithItsText) {
  try {
    // SetUp lists one display and no windows, so window 9 cannot be found.
    start_screen_capture(backends, {x11::ScreenTarget::Kind::window, 9, "Notes", "todo"}, 30, false,
                         gate());
    ADD_FAILURE() << "started";
  } catch (const CaptureError& e) {
    EXPECT_EQ(e.description(), "window not found, minimized or closed: Notes \u2013 todo");
  }
  // The failure travels only as the exception; the status callback stays silent.
  EXPECT_TRUE(rx.status_texts().empty());
}

TEST(KitScreenOnDisplay, TheCInterfaceCapturesTheTestDisplay) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no X display";
  char* listing = vc_list_sources();
  const auto doc = brindlecast_core::json::parse(listing);
  vc_free(listing);
  const auto* displays = doc.find("displays");
  ASSERT_TRUE(displays && displays->is_array() && !displays->items().empty());
  // The id is written back as JSON so that it fits the spec unquoted: 7 gives
  // {"type":"display","display_id":7}.
  const std::string id = brindlecast_core::json::write_compact(*displays->items()[0].find("id"));
  Receiver rx;
  char* err = nullptr;
  const std::string spec = R"({"type":"display","display_id":)" + id + "}";
  const std::int64_t capture =
      vc_capture_start(spec.c_str(), 30, &Receiver::on_frame, &Receiver::on_status, &rx, &err);
  ASSERT_GT(capture, 0) << (err ? err : "");
  EXPECT_EQ(rx.status_texts().front(), "running");
  ASSERT_TRUE(rx.wait([](Receiver& r) { return r.frames >= 2; }));
  vc_capture_stop(capture);
  rx.stopped = true;
  std::lock_guard lk(rx.mu);
  EXPECT_EQ(rx.width, 1920u);
  EXPECT_EQ(rx.height, 1080u);
  // Starting at 3 in steps of 4 visits the alpha byte of each pixel in the first row.
  for (std::size_t i = 3; i < rx.first_row.size(); i += 4) ASSERT_EQ(rx.first_row[i], 0xFF) << i;
}

}  // namespace
}  // namespace brindlecast_kit
