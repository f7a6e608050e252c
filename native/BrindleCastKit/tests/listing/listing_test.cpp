// The source listing document and the permission functions: the fields and rules of each entry,
// what the permissions change, and the system listing over the test display, a private
// PulseAudio daemon and a media service of the test.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "BrindleCastKit.h"
#include "base/testing/temp_dir.h"
#include "json/json.h"
#include "listing.h"
#include "mediaio/local_host.h"
#include "mediaio/service.h"
#include "permission/fake_permissions.h"
#include "private_pulse.h"
#include "x11/fake_server.h"

namespace brindlecast_kit {
namespace {

namespace x11 = brindlecast_platform::capture::x11;
namespace v4l2 = brindlecast_platform::capture::v4l2;
namespace pulse = brindlecast_platform::capture::pulse;
namespace permission = brindlecast_platform::capture::permission;
namespace json = brindlecast_core::json;
using json::Value;

// The defaults describe a window that gets listed: on screen, large enough and owned by pid 100,
// not by the kit. A test then changes just the property it is about.
x11::WindowDesc window(std::uint32_t id, std::string app, std::string title, std::uint32_t w = 400,
                       std::uint32_t h = 300) {
  x11::WindowDesc d;
  d.id = id, d.app = std::move(app), d.title = std::move(title), d.width = w, d.height = h;
  d.on_screen = true;
  d.pid = 100;
  return d;
}

// Each entry must have the key, since the result of find is used without a check.
std::vector<std::string> strings(const Value& list, const char* key) {
  std::vector<std::string> out;
  for (const auto& v : list.items()) out.push_back(v.find(key)->as_string());
  return out;
}

class KitListingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    x11::DisplayDesc a, b;
    // Sizes are given in pixels and listed divided by the scale: 2880 by 1800 at 2.0 becomes 1440
    // by 900.
    a.id = 900, a.width = 2880, a.height = 1800, a.scale = 2.0;
    b.id = 12, b.width = 1920, b.height = 1080;
    x11::WindowDesc own = window(3, "BrindleCast", "control");
    // Equal to own_pid below, which marks the window as the application's own and keeps it out of
    // the list.
    own.pid = 555;
    // Three windows that must be left out for one reason each: the first is only 79 wide, the
    // second sits on a raised layer, the third is not on screen.
    x11::WindowDesc small = window(4, "Tiny", "x", 79, 200), menu = window(5, "Bar", "menu"),
                    hidden = window(6, "Gone", "x");
    menu.layer = 25;
    hidden.on_screen = false;
    // The windows go in out of order, Beta before Alpha and "B" before "A", so that the sorting of
    // the listing shows.
    server.set_content({{a, b},
                        {window(1, "Beta", "B"), window(2, "Beta", "A"), window(7, "Alpha", "Z"),
                         own, small, menu, hidden, window(8, "", "nameless")}});
    // The helper has no parameter for the bundle, so a lambda called on the spot sets it.
    server.put_window([] {
      auto w = window(9, "Editor", "");
      w.bundle = "org.example.Editor";
      return w;
    }());
    // The backends are borrowed pointers to fixture members. b_ is declared after them and so is
    // destroyed first.
    b_.server = &server;
    b_.permissions = &permissions;
    b_.cameras = {&cameras};
    b_.microphones = &mics;
    b_.own_pid = 555;
  }
  // Builds a new document from the present state of b_ at each call, so a test changes the
  // backends first and lists afterwards.
  Value listing() { return json::parse(list_sources_json(b_)); }

  x11::FakeServer server;
  permission::FakePermissions permissions;
  // The second camera is the application's own virtual one, which is listed only on request.
  v4l2::FakeLister cameras{
      {{"v4l2:usb-1", "HD Webcam", "uvcvideo", "/dev/video0"},
       {"4B59F5C4-0000-4000-8000-000000000001", "BrindleCast Camera", "BrindleCast", ""}}};
  pulse::FakeMicLister mics{{{"alsa_input.usb", "USB Microphone"}}};
  ListingBackends b_;
};

TEST_F(KitListingTest, ListsDisplaysWindowsCamerasAndMicrophonesWithTheirFields) {
  permissions.set_status(permission::Media::camera, permission::Authorization::authorized);
  permissions.set_status(permission::Media::microphone, permission::Authorization::denied);
  const Value doc = listing();
  // On success the key is absent altogether, not present with an empty value.
  EXPECT_EQ(doc.find("error"), nullptr);
  EXPECT_EQ(doc.find("screen_permission")->as_bool(), true);
  // The permission codes: 1 for authorized, 2 for denied, and 0 while nothing has been decided, as
  // a later test shows.
  EXPECT_EQ(doc.find("camera_permission")->as_integer().as_signed(), 1);
  EXPECT_EQ(doc.find("mic_permission")->as_integer().as_signed(), 2);

  const Value& displays = *doc.find("displays");
  ASSERT_EQ(displays.items().size(), 2u);
  // Displays keep the server's order and are named by position, not by id: 900 comes first and is
  // "Display 1". Comparing the written text also fixes the order of the keys.
  EXPECT_EQ(
      json::write_compact(displays),
      R"([{"id":900,"name":"Display 1","width":1440,"height":900},{"id":12,"name":"Display 2","width":1920,"height":1080}])");

  const Value& windows = *doc.find("windows");
  // Sorted by application and then by title, so window 2 ("A") comes before window 1 ("B"). The
  // windows that break a rule are missing.
  EXPECT_EQ(strings(windows, "app"), (std::vector<std::string>{"Alpha", "Beta", "Beta", "Editor"}));
  EXPECT_EQ(strings(windows, "title"), (std::vector<std::string>{"Z", "A", "B", ""}));
  EXPECT_EQ(
      json::write_compact(windows.items()[3]),
      R"({"id":9,"app":"Editor","bundle":"org.example.Editor","title":"","width":400,"height":300,"on_screen":true})");

  // A camera entry carries only its id and name; the driver and device path of the backend stay
  // out of the document.
  EXPECT_EQ(json::write_compact(*doc.find("cameras")),
            R"([{"id":"v4l2:usb-1","name":"HD Webcam"}])");
  EXPECT_EQ(json::write_compact(*doc.find("microphones")),
            R"([{"id":"alsa_input.usb","name":"USB Microphone"}])");
}

TEST_F(KitListingTest, OurVirtualCameraOnlyWhenAskedFor) {
  b_.include_virtual = true;
  // The document is a temporary that lives to the end of this statement, which is long enough
  // because strings returns copies.
  EXPECT_EQ(strings(*listing().find("cameras"), "name"),
            (std::vector<std::string>{"HD Webcam", "BrindleCast Camera"}));
}

TEST_F(KitListingTest, PermissionsAreReadWithoutPrompting) {
  const Value doc = listing();
  EXPECT_EQ(doc.find("camera_permission")->as_integer().as_signed(), 0);
  EXPECT_EQ(doc.find("mic_permission")->as_integer().as_signed(), 0);
  // The counters prove that a listing only looks at the permissions. A prompt here would open a
  // dialog whenever the application refreshes its list.
  EXPECT_EQ(permissions.prompts(permission::Media::camera), 0);
  EXPECT_EQ(permissions.prompts(permission::Media::microphone), 0);
  EXPECT_EQ(permissions.screen_prompts(), 0);
}

TEST_F(KitListingTest, WithoutScreenPermissionOnlyDevicesAreListed) {
  permissions.set_screen(false, true);
  const Value doc = listing();
  // The error does not replace the document: both arrays are still there but empty, and the
  // devices are listed as usual.
  EXPECT_EQ(doc.find("error")->as_string(), "Screen Recording permission not granted");
  EXPECT_EQ(doc.find("screen_permission")->as_bool(), false);
  EXPECT_TRUE(doc.find("displays")->items().empty());
  EXPECT_TRUE(doc.find("windows")->items().empty());
  EXPECT_EQ(doc.find("cameras")->items().size(), 1u);
  EXPECT_EQ(doc.find("microphones")->items().size(), 1u);
  // The permission is checked before the X server is contacted, so no connection was made.
  EXPECT_EQ(server.connects(), 0);
  EXPECT_EQ(permissions.screen_prompts(), 0);
}

TEST_F(KitListingTest, AnEnumerationFailureIsTheError) {
  server.fail_content("connection to the X server lost");
  Value doc = listing();
  // The server's own message is kept behind a fixed prefix.
  EXPECT_EQ(doc.find("error")->as_string(),
            "cannot enumerate windows: connection to the X server lost");
  EXPECT_TRUE(doc.find("displays")->items().empty());
  EXPECT_TRUE(doc.find("windows")->items().empty());
  // The failure is taken back first, so that the second listing meets the hang and not the old
  // error.
  server.fail_content(std::nullopt);
  server.hang_content(true);
  // A short limit, so the test waits 50 ms for the hanging server and not for the default time.
  b_.content_timeout = std::chrono::milliseconds(50);
  doc = listing();
  EXPECT_EQ(doc.find("error")->as_string(),
            "timed out enumerating windows (screen recording permission dialog pending?)");
}

TEST(KitPermissions, LinuxGrantsEverything) {
  // The prompt flag makes no difference: with or without it the answer is 1.
  for (int prompt : {0, 1}) {
    EXPECT_EQ(vc_screen_permission(prompt), 1);
    EXPECT_EQ(vc_camera_permission(prompt), 1);
    EXPECT_EQ(vc_mic_permission(prompt), 1);
  }
}

// The system listing: the service's devices and a private PulseAudio daemon found through the
// usual variables, with and without RURU_INCLUDE_VIRTUAL.
TEST(KitSystemListing, FindsTheServicesCamerasAndTheDaemonsMicrophones) {
  namespace mediaio = brindlecast_platform::mediaio;
  pulse::testing::PrivatePulse daemon;
  if (!daemon.running()) GTEST_SKIP() << "pulseaudio cannot be started here";
  brindlecast_base::testing::TempDir dir;
  mediaio::LocalHost extension(mediaio::ProviderInfo{"camera extension", "BrindleCast"});
  // The smallest delegate that lets a device exist: it knows no properties, admits every client,
  // and accepts start and stop without producing frames. The listing needs no more than the
  // device's presence.
  struct Quiet final : mediaio::DeviceDelegate, mediaio::StreamDelegate {
    mediaio::MediaResult<mediaio::PropertyValue> get_property(
        const mediaio::PropertyAddress&) override {
      return mediaio::MediaError::unknown_property;
    }
    mediaio::MediaStatus set_property(const mediaio::PropertyAddress&,
                                      const mediaio::PropertyValue&) override {
      return mediaio::MediaError::not_settable;
    }
    bool authorize(const mediaio::ClientInfo&) override { return true; }
    mediaio::MediaStatus start() override { return {}; }
    mediaio::MediaStatus stop() override { return {}; }
  };
  // One object serves as delegate of both the device and its stream.
  auto quiet = std::make_shared<Quiet>();
  mediaio::DeviceSpec spec;
  spec.uid = "4B59F5C4-0000-4000-8000-0000000000AA";
  spec.name = "BrindleCast Camera";
  spec.delegate = quiet;
  mediaio::StreamSpec out;
  out.name = "BrindleCast Camera Video";
  out.format = mediaio::StreamFormat{mediaio::VideoFormat{mediaio::kPixelFormatBGRA, 1280, 720},
                                     mediaio::Duration{1, 30}};
  out.delegate = quiet;
  // The stream is copied into the device here, so its fields must be complete by this line, and
  // the device's own before add_device.
  spec.streams.push_back(out);
  ASSERT_TRUE(extension.add_device(spec).ok());
  mediaio::ServiceSettings settings;
  settings.dir = dir.path().string();
  // Publishes the host's devices in the temporary directory. Declared after both the directory and
  // the host, the provider is destroyed before them.
  auto provider = mediaio::ServiceProvider::start(extension, settings);
  ASSERT_TRUE(provider.ok());

  ::setenv(mediaio::kServiceDirVariable, settings.dir.c_str(), 1);
  ::setenv("PULSE_SERVER", daemon.server.c_str(), 1);
  // Goes through the C interface, as the application does. The results below change with the
  // environment between calls, so the variables are read at each listing and not once.
  const auto names = [](const char* key) {
    char* text = vc_list_sources();
    const Value doc = json::parse(text);
    vc_free(text);
    return strings(*doc.find(key), "name");
  };
  ::unsetenv("RURU_INCLUDE_VIRTUAL");
  // The device is already published at this point, so the empty list comes from the filter and not
  // from a service that was not found.
  EXPECT_EQ(names("cameras"), std::vector<std::string>{});
  ::setenv("RURU_INCLUDE_VIRTUAL", "", 1);
  EXPECT_EQ(names("cameras"), std::vector<std::string>{"BrindleCast Camera"});
  ::unsetenv("RURU_INCLUDE_VIRTUAL");
  // Must run while PULSE_SERVER still names the private daemon, or the machine's own microphones
  // would be listed.
  EXPECT_EQ(names("microphones"), std::vector<std::string>{"Pipe"});
  ::unsetenv("PULSE_SERVER");
  ::unsetenv(mediaio::kServiceDirVariable);
}

}  // namespace
}  // namespace brindlecast_kit
