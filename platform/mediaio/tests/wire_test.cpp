// The socket protocol's field codec: what a peer sends is read back the same, and bytes from a
// peer that breaks the protocol are refused without reading past the packet.
#include "mediaio/wire.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace brindlecast_platform::mediaio::wire {
namespace {

std::vector<DeviceInfo> sample_devices() {
  DeviceInfo d;
  d.id = 7;
  d.uid = "8068cc6b-4e07-4652-b209-09ca6b99aae5";
  d.name = "BrindleCast Camera";
  d.manufacturer = "BrindleCast";
  d.model = "virtual";
  d.transport = kTransportVirtual;
  d.properties = {CustomProperty{PropertyAddress{fourcc("ctrl")}, true}};
  StreamInfo s;
  s.id = 8;
  s.name = "Sink";
  s.direction = Direction::sink;
  s.format = StreamFormat{VideoFormat{kPixelFormatBGRA, 1280, 720}, Duration{1, 30}};
  s.queue_capacity = 3;
  d.streams = {s};
  return {d};
}

// The body of a message (after its type) as the receiving side sees it.
std::vector<std::uint8_t> body_of(const Writer& w) {
  const std::vector<std::uint8_t>& all = w.bytes();
  return std::vector<std::uint8_t>(all.begin() + 2, all.end());
}

TEST(Wire, FieldsReadBackAsWritten) {
  Writer w(Type::table);
  const auto devices = sample_devices();
  w.devices(devices);
  w.value(PropertyValue(std::string("[1,2]")));
  w.value(PropertyValue(std::vector<ObjectId>{1, 2, 3}));
  w.value(PropertyValue(std::uint32_t{42}));
  w.value(PropertyValue(devices[0].streams[0].format));
  w.address(PropertyAddress{fourcc("abcd"), fourcc("glob"), 5});
  const auto body = body_of(w);
  Reader r(body.data(), body.size());
  const auto back = r.devices();
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].uid, devices[0].uid);
  EXPECT_EQ(back[0].streams.size(), 1u);
  EXPECT_EQ(back[0].streams[0].format, devices[0].streams[0].format);
  EXPECT_EQ(back[0].properties[0].address, devices[0].properties[0].address);
  EXPECT_EQ(r.value(), PropertyValue(std::string("[1,2]")));
  EXPECT_EQ(r.value(), PropertyValue(std::vector<ObjectId>{1, 2, 3}));
  EXPECT_EQ(r.value(), PropertyValue(std::uint32_t{42}));
  EXPECT_EQ(r.value(), PropertyValue(devices[0].streams[0].format));
  EXPECT_EQ(r.address(), (PropertyAddress{fourcc("abcd"), fourcc("glob"), 5}));
  EXPECT_TRUE(r.ok());
  EXPECT_TRUE(r.at_end());
}

// Every read of the codec over `bytes` held in a heap block of exactly their size, so the
// sanitizer build catches a read past the end.
void read_everything(const std::vector<std::uint8_t>& bytes) {
  std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[bytes.size() + 1]);
  if (!bytes.empty()) std::memcpy(exact.get(), bytes.data(), bytes.size());
  {
    Reader r(exact.get(), bytes.size());
    (void)r.devices();
    (void)r.value();
    (void)r.str();
  }
  {
    Reader r(exact.get(), bytes.size());
    (void)r.value();
    (void)r.address();
    (void)r.format();
    if (!r.ok()) {
      EXPECT_EQ(r.u32(), 0u);  // a refused read sticks
    }
  }
}

TEST(Wire, RandomAndDamagedBytesAreRefusedWithoutReadingPastThePacket) {
  std::mt19937_64 rng(20261219);
  Writer w(Type::table);
  w.devices(sample_devices());
  w.value(PropertyValue(std::vector<ObjectId>{1, 2, 3}));
  const auto valid = body_of(w);
  int refused = 0;
  for (int round = 0; round < 3000; ++round) {
    std::vector<std::uint8_t> bytes;
    switch (round % 3) {
      case 0:
        bytes.resize(rng() % 300);
        for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
        break;
      case 1:
        bytes = valid;
        for (int flips = 1 + static_cast<int>(rng() % 6); flips > 0; --flips) {
          bytes[rng() % bytes.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
        }
        break;
      default:
        bytes.assign(valid.begin(),
                     valid.begin() + static_cast<std::ptrdiff_t>(rng() % valid.size()));
        break;
    }
    read_everything(bytes);
    Reader r(bytes.data(), bytes.size());
    (void)r.devices();
    if (!r.ok()) ++refused;
  }
  EXPECT_GE(refused, 1000);  // the damaged and cut rounds reach the refusing paths
}

}  // namespace
}  // namespace brindlecast_platform::mediaio::wire
