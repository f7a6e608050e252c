/*
 * Checks which video nodes count as cameras, how a node's capability record becomes a CameraDesc,
 * and how several listers merge into one list. The node tests need no hardware: caps fills the
 * records by hand and a temporary directory takes the place of the device directory. The service
 * tests publish devices on a LocalHost, serve one host through ServiceProvider and read it back
 * through ServiceLister, so the provider has to run before the lister is asked. physical_cameras
 * then joins the listers in the order given and leaves out the program's own devices unless the
 * caller wants them.
 */
#include "v4l2/camera_list.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "base/testing/temp_dir.h"
#include "mediaio/local_host.h"
#include "mediaio/service.h"

namespace brindlecast_platform::capture::v4l2 {
namespace {

// The defaults describe an ordinary USB webcam, so a test names just the flags it is about.
// device_caps carries meaning only when capabilities contains V4L2_CAP_DEVICE_CAPS.
v4l2_capability caps(__u32 capabilities, __u32 device_caps = 0, const char* card = "HD Webcam",
                     const char* bus = "usb-0000:00:14.0-1") {
  v4l2_capability c{};
  c.capabilities = capabilities;
  c.device_caps = device_caps;
  std::strncpy(reinterpret_cast<char*>(c.driver), "uvcvideo", sizeof c.driver);
  std::strncpy(reinterpret_cast<char*>(c.card), card, sizeof c.card);
  std::strncpy(reinterpret_cast<char*>(c.bus_info), bus, sizeof c.bus_info);
  return c;
}

TEST(V4l2, OnlyStreamingVideoCaptureNodesAreCameras) {
  constexpr __u32 kCap = V4L2_CAP_VIDEO_CAPTURE, kStream = V4L2_CAP_STREAMING,
                  kDev = V4L2_CAP_DEVICE_CAPS;
  struct Case {
    v4l2_capability c;
    bool camera;
  };
  // With kDev set, capabilities covers the whole device and device_caps the one node that was
  // opened. The last two rows have equal capabilities and differ in device_caps alone, so a check
  // that read capabilities first would get one of them wrong.
  const Case cases[] = {
      {caps(kCap | kStream), true},
      {caps(V4L2_CAP_VIDEO_CAPTURE_MPLANE | kStream), true},
      {caps(kCap), false},                             // read() only
      {caps(V4L2_CAP_VIDEO_OUTPUT | kStream), false},  // an output
      {caps(kCap | V4L2_CAP_META_CAPTURE | kStream | kDev, V4L2_CAP_META_CAPTURE | kStream),
       false},  // metadata node
      {caps(kCap | V4L2_CAP_META_CAPTURE | kStream | kDev, kCap | kStream),
       true},  // its capture node
  };
  for (const Case& k : cases)
    EXPECT_EQ(is_camera(k.c), k.camera) << k.c.capabilities << " " << k.c.device_caps;
}

TEST(V4l2, DescribesADeviceByBusCardAndDriver) {
  const CameraDesc d = describe("/dev/video2", caps(V4L2_CAP_VIDEO_CAPTURE));
  EXPECT_EQ(d.id, "v4l2:usb-0000:00:14.0-1");
  EXPECT_EQ(d.name, "HD Webcam");
  EXPECT_EQ(d.manufacturer, "uvcvideo");
  EXPECT_EQ(d.path, "/dev/video2");
  // With no bus and no card text, both the id and the name fall back to the node's path, so
  // neither is left blank.
  const CameraDesc bare = describe("/dev/video7", caps(V4L2_CAP_VIDEO_CAPTURE, 0, "", ""));
  EXPECT_EQ(bare.id, "v4l2:/dev/video7");
  EXPECT_EQ(bare.name, "/dev/video7");
}

TEST(V4l2, NodesThatAreNotDevicesAreSkipped) {
  brindlecast_base::testing::TempDir dir;
  // These are ordinary files, so even the one named like a video node cannot answer a capability
  // query.
  dir.write("video0");
  dir.write("video1x");
  dir.write("vbi0");
  EXPECT_TRUE(V4l2Lister(dir.path().string()).cameras().empty());
  EXPECT_TRUE(V4l2Lister((dir.path() / "missing").string()).cameras().empty());
}

using namespace brindlecast_platform::mediaio;

// One object serves as both device and stream delegate. It refuses property access but accepts
// each client and each start, so nothing here can keep a device from being listed.
class Quiet final : public DeviceDelegate, public StreamDelegate {
 public:
  MediaResult<PropertyValue> get_property(const PropertyAddress&) override {
    return MediaError::unknown_property;
  }
  MediaStatus set_property(const PropertyAddress&, const PropertyValue&) override {
    return MediaError::not_settable;
  }
  bool authorize(const ClientInfo&) override { return true; }
  MediaStatus start() override { return {}; }
  MediaStatus stop() override { return {}; }
};

// Returns void because ASSERT_TRUE needs that; a failed assertion marks the test as failed but
// leaves just this function, not the caller.
void publish(LocalHost& host, const std::string& uid, const std::string& name, bool with_output) {
  auto q = std::make_shared<Quiet>();
  DeviceSpec spec;
  spec.uid = uid;
  spec.name = name;
  spec.model = "model";
  spec.delegate = q;
  StreamSpec s;
  s.name = name + (with_output ? " Video" : " Sink");
  // A camera is a device that gives out pictures, so a device with nothing but a sink stream must
  // not be listed.
  s.direction = with_output ? Direction::source : Direction::sink;
  s.format = StreamFormat{VideoFormat{kPixelFormatBGRA, 640, 360}, Duration{1, 30}};
  s.delegate = q;
  spec.streams.push_back(s);
  ASSERT_TRUE(host.add_device(spec).ok());
}

TEST(ServiceCameras, OurOwnVirtualCamerasOnlyWhenAskedFor) {
  brindlecast_base::testing::TempDir dir;
  // This manufacturer marks the host's devices as our own; it is what the filter in
  // physical_cameras compares.
  LocalHost extension(ProviderInfo{"camera extension", kVirtualManufacturer});
  publish(extension, "4B59F5C4-0000-4000-8000-000000000001", "BrindleCast Camera", true);
  publish(extension, "4B59F5C4-0000-4000-8000-000000000002", "Input only", false);
  ServiceSettings settings;
  settings.dir = dir.path().string();
  // Provider and client meet through settings.dir. The directory is fresh, so the client can find
  // no service but the one started here.
  auto provider = ServiceProvider::start(extension, settings);
  ASSERT_TRUE(provider.ok());
  auto client = std::make_shared<ServiceClient>(settings);

  LocalHost other(ProviderInfo{"other", "Acme"});
  publish(other, "acme-1", "Acme Cam", true);
  ServiceLister service(client), acme(other.connect());
  FakeLister v4l2({{"v4l2:usb-1", "HD Webcam", "uvcvideo", "/dev/video0"}});

  const auto names = [](const std::vector<CameraDesc>& list) {
    std::vector<std::string> out;
    for (const auto& c : list) out.push_back(c.name);
    return out;
  };
  // "Input only" is missing from both results, because its one stream is a sink; the flag affects
  // just "BrindleCast Camera".
  EXPECT_EQ(names(physical_cameras({&v4l2, &service, &acme}, false)),
            (std::vector<std::string>{"HD Webcam", "Acme Cam"}));
  const auto all = physical_cameras({&v4l2, &service, &acme}, true);
  EXPECT_EQ(names(all), (std::vector<std::string>{"HD Webcam", "BrindleCast Camera", "Acme Cam"}));
  EXPECT_EQ(all[1].id, "4B59F5C4-0000-4000-8000-000000000001");
  EXPECT_EQ(all[1].manufacturer, "BrindleCast");
}

TEST(ServiceCameras, NoServiceListsNothing) {
  brindlecast_base::testing::TempDir dir;
  ServiceSettings settings;
  settings.dir = dir.path().string();
  // The client is built although no provider runs in this directory, so the missing service must
  // show up as an empty list and not as a failure.
  ServiceLister service(std::make_shared<ServiceClient>(settings));
  EXPECT_TRUE(service.cameras().empty());
}

// The comparison is exact and case-sensitive: "BrindleCast" is dropped, while a longer name or
// another case stays in the list.
TEST(PhysicalCameras, OnlyTheExactManufacturerIsLeftOut) {
  FakeLister fake({{"a", "Own", "BrindleCast", ""},
                   {"b", "Lookalike", "BrindleCast Inc", ""},
                   {"c", "Lower", "brindlecast", ""}});
  const auto list = physical_cameras({&fake}, false);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, "b");
  EXPECT_EQ(list[1].id, "c");
}

TEST(PhysicalCameras, TheVariableCountsWhenSetEvenEmpty) {
  ::unsetenv(kIncludeVirtualVariable);
  // The environment belongs to the whole process, so the variable is cleared first against an
  // inherited value and again at the end for the tests that follow.
  EXPECT_FALSE(include_virtual_from_environment());
  ::setenv(kIncludeVirtualVariable, "", 1);
  EXPECT_TRUE(include_virtual_from_environment());
  ::unsetenv(kIncludeVirtualVariable);
}

}  // namespace
}  // namespace brindlecast_platform::capture::v4l2
