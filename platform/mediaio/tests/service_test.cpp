#include "mediaio/service.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <thread>

#include "child.h"
#include "dispatch/clock.h"
#include "base/testing/temp_dir.h"
#include "echo_provider.h"
#include "media_assert.h"
#include "mediaio/consumer.h"
#include "mediaio/faults.h"

namespace brindlecast_platform::mediaio {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::EchoProvider;
using testing::kControlSelector;

constexpr const char* kUid = "8068CC6B-4E07-4652-B209-09CA6B99AAE5";

using brindlecast_base::testing::TempDir;

// Waits (polling, with a deadline) until `pred` holds.
template <class F>
bool eventually(F pred, std::chrono::milliseconds limit = 10s) {
  const std::uint64_t deadline = dispatch::deadline_after(limit);
  while (!pred()) {
    if (dispatch::now_ns() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::vector<std::uint8_t> fill(PixelBuffer& b, int seed) {
  for (std::size_t k = 0; k < b.data_size(); ++k) b.mutable_data()[k] = static_cast<std::uint8_t>(k * 13 + seed);
  return std::vector<std::uint8_t>(b.data(), b.data() + b.data_size());
}

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    faults().reset();
    provider = EchoProvider::publish(host, kUid, "BrindleCast Camera", 320, 180, 30);
    ASSERT_TRUE(provider);
    auto s = ServiceProvider::start(host, ServiceSettings{dir.path().string()});
    ASSERT_TRUE(Ok(s));
    service = std::move(s.value());
    client = std::make_shared<ServiceClient>(ServiceSettings{dir.path().string()});
  }
  void TearDown() override { faults().reset(); }

  TempDir dir;
  LocalHost host{ProviderInfo{"BrindleCast", "BrindleCast"}};
  std::shared_ptr<EchoProvider> provider;
  std::unique_ptr<ServiceProvider> service;
  std::shared_ptr<ServiceClient> client;
};

TEST_F(ServiceTest, ServesTheObjectModelAndCustomProperties) {
  struct stat st {};
  ASSERT_EQ(stat(service->socket_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto devices = list_devices(*client);
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].uid, kUid);
  EXPECT_EQ(devices[0].name, "BrindleCast Camera");
  EXPECT_EQ(devices[0].manufacturer, "BrindleCast");
  EXPECT_EQ(devices[0].transport, kTransportVirtual);
  EXPECT_EQ(devices[0].format, (StreamFormat{VideoFormat{kPixelFormatBGRA, 320, 180}, Duration{1, 30}}));
  EXPECT_EQ(client->get_string(devices[0].sink_stream, selector::kName).value(), "BrindleCast Camera Sink");
  EXPECT_EQ(client->get_u32(devices[0].sink_stream, selector::kQueueCapacity).value(), 3u);
  const PropertyAddress control{kControlSelector};
  EXPECT_EQ(client->get_string(devices[0].id, kControlSelector).value(), "[]");
  ASSERT_TRUE(Ok(client->set_property(devices[0].id, control, PropertyValue(std::string("[1,2]")))));
  EXPECT_EQ(provider->control(), "[1,2]");
  EXPECT_EQ(client->get_string(devices[0].id, kControlSelector).value(), "[1,2]");
  faults().fail_property_writes = 1;
  EXPECT_EQ(client->set_property(devices[0].id, control, PropertyValue(std::string("[]"))), MediaError::refused);
  EXPECT_EQ(provider->control(), "[1,2]");
  EXPECT_EQ(find_device(*client, "8068cc6b-4e07-4652-b209-09ca6b99aae5").value().id, devices[0].id);
}

TEST_F(ServiceTest, FramesTravelByteForByteAndTheQueueReportsFullAtOnce) {
  auto dev = find_device(*client, kUid).value();
  auto pool = PixelBufferPool::create(320, 180);
  auto sink = client->sink_queue(dev.sink_stream).value();
  // Not started: the provider does not consume, so the fourth buffer finds the queue full.
  for (int i = 0; i < 3; ++i) {
    auto b = pool->take();
    fill(*b, i);
    ASSERT_TRUE(Ok(sink->enqueue(make_sample(b, Duration{1, 30}, dispatch::now_ns()).value())));
  }
  auto extra = pool->take();
  ASSERT_TRUE(extra);
  EXPECT_EQ(sink->enqueue(make_sample(extra, Duration{1, 30}, 0).value()), MediaError::queue_full);
  extra.reset();

  auto consumer = Consumer::open(client, kUid, 8);
  ASSERT_TRUE(consumer.ok());
  ASSERT_TRUE(Ok(client->start_stream(dev.id, dev.sink_stream)));
  // The three queued buffers come out in order; then ten more, one at a time.
  for (int i = 0; i < 13; ++i) {
    std::vector<std::uint8_t> expected;
    if (i >= 3) {
      auto b = pool->take();
      ASSERT_TRUE(b) << i;
      expected = fill(*b, i);
      ASSERT_TRUE(Ok(sink->enqueue(make_sample(b, Duration{1, 30}, dispatch::now_ns()).value())));
    } else {
      auto ref = PixelBuffer::create(320, 180);
      expected = fill(*ref, i);
    }
    auto got = consumer.value()->next(dispatch::deadline_after(10s));
    ASSERT_TRUE(got) << i;
    ASSERT_EQ(got->image->data_size(), expected.size());
    EXPECT_EQ(std::memcmp(got->image->data(), expected.data(), expected.size()), 0) << i;
    EXPECT_EQ(got->image->mutable_data(), nullptr);  // mapped read-only in the receiver
    EXPECT_GT(got->host_time_ns, 0u);
  }
  EXPECT_TRUE(eventually([&] { return sink->count() == 0; }));
}

TEST_F(ServiceTest, KeptBufferIsResentWithoutCopyAndStaysInUseUntilReleased) {
  auto dev = find_device(*client, kUid).value();
  auto pool = PixelBufferPool::create(320, 180);
  auto sink = client->sink_queue(dev.sink_stream).value();
  auto viewer = std::make_shared<ServiceClient>(ServiceSettings{dir.path().string()});  // a second connection
  auto consumer = Consumer::open(viewer, kUid, 8).value();
  ASSERT_TRUE(Ok(client->start_stream(dev.id, dev.sink_stream)));
  std::vector<std::uint8_t> expected;
  std::uint64_t block = 0;
  {
    auto b = pool->take();
    expected = fill(*b, 42);
    block = b->surface()->geometry().pool_id;
    ASSERT_TRUE(Ok(sink->enqueue(make_sample(b, Duration{1, 30}, 0).value())));
  }
  auto echoed = consumer->next(dispatch::deadline_after(10s));
  ASSERT_TRUE(echoed);
  echoed.reset();
  ASSERT_TRUE(eventually([&] { return provider->latest() != nullptr; }));
  // The client dropped its reference; the provider's hold keeps the buffer in use in the client.
  EXPECT_EQ(pool->in_use(), 1u);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(Ok(provider->source().send(make_sample(provider->latest(), Duration{1, 30}, 0).value(), 0)));
    auto got = consumer->next(dispatch::deadline_after(10s));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->image->surface()->geometry().pool_id, block);  // the client's own block
    EXPECT_EQ(std::memcmp(got->image->data(), expected.data(), expected.size()), 0);
  }
  {
    std::lock_guard lk(provider->m);
    provider->newest.reset();
  }
  EXPECT_TRUE(eventually([&] { return pool->in_use() == 0; }));
}

TEST_F(ServiceTest, ClosedConsumerKeepsNoFrameOfTheProvider) {
  auto frame = PixelBuffer::create(320, 180);
  std::weak_ptr<PixelBuffer> sent = frame;
  {
    auto consumer = Consumer::open(client, kUid, 4).value();
    ASSERT_TRUE(consumer);
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(Ok(provider->source().send(make_sample(frame, Duration{1, 30}, 0).value(), 0)));
    }
    ASSERT_TRUE(eventually([&] { return consumer->queue().count() == 3; }));  // queued, never read
  }
  frame.reset();
  // The client stays connected; the frames its closed consumer never read are given back.
  EXPECT_TRUE(eventually([&] { return sent.expired(); }));
  EXPECT_TRUE(client->connected());
}

TEST_F(ServiceTest, AnotherProviderInTheSameFolderAndAnOpenFolderAreRefused) {
  LocalHost other(ProviderInfo{"x", "x"});
  EXPECT_EQ(ServiceProvider::start(other, ServiceSettings{dir.path().string()}), MediaError::refused);
  TempDir open_dir;
  chmod(open_dir.path().string().c_str(), 0777);
  EXPECT_EQ(ServiceProvider::start(other, ServiceSettings{open_dir.path().string()}), MediaError::refused);
  EXPECT_EQ(ServiceProvider::start(other, ServiceSettings{"/nonexistent-parent/dir"}), MediaError::refused);
}

TEST_F(ServiceTest, RestartedProviderShowsNewObjectIds) {
  const ObjectId before = find_device(*client, kUid).value().id;
  ASSERT_NE(before, kNoObject);
  host.restart_provider_for_test();
  EXPECT_TRUE(eventually([&] {
    auto f = find_device(*client, kUid);
    return f.ok() && f.value().id != before;
  }));
  EXPECT_EQ(client->get_property(before, PropertyAddress{selector::kName}), MediaError::bad_object);
}

TEST(ServiceProcesses, ProviderAndClientProcessesExchangeFramesByteForByte) {
  TempDir dir;
  Child provider({MEDIAIO_PROVIDER_HELPER, dir.path().string(), kUid, "BrindleCast Camera", "640", "360"});
  ASSERT_EQ(provider.read_line(), "ready");
  Child client({MEDIAIO_CLIENT_HELPER, "echo", dir.path().string(), kUid, "30"});
  EXPECT_EQ(client.read_line(), "ok 30");
  EXPECT_EQ(client.wait(), 0);
  provider.kill(SIGTERM);
  EXPECT_EQ(provider.wait(), 0);
}

TEST(ServiceProcesses, ProviderRestartIsVisibleToClients) {
  TempDir dir;
  auto client = std::make_shared<ServiceClient>(ServiceSettings{dir.path().string()});
  EXPECT_TRUE(list_devices(*client).empty());  // no provider yet: no devices, no error
  ObjectId first = kNoObject;
  {
    Child provider({MEDIAIO_PROVIDER_HELPER, dir.path().string(), kUid, "Cam", "64", "32"});
    ASSERT_EQ(provider.read_line(), "ready");
    first = find_device(*client, kUid).value().id;
    ASSERT_NE(first, kNoObject);
    provider.kill(SIGKILL);  // dies without any goodbye
    EXPECT_EQ(provider.wait(), 128 + SIGKILL);
  }
  EXPECT_TRUE(eventually([&] { return list_devices(*client).empty(); }));
  Child again({MEDIAIO_PROVIDER_HELPER, dir.path().string(), kUid, "Cam", "64", "32"});
  ASSERT_EQ(again.read_line(), "ready");  // the stale socket file is replaced
  auto found = find_device(*client, kUid);
  ASSERT_TRUE(found.ok());
  EXPECT_NE(found.value().id, first);
  // And the new device works.
  auto consumer = Consumer::open(client, kUid);
  ASSERT_TRUE(consumer.ok());
  auto sink = client->sink_queue(found.value().sink_stream).value();
  ASSERT_TRUE(Ok(client->start_stream(found.value().id, found.value().sink_stream)));
  auto pool = PixelBufferPool::create(64, 32);
  auto b = pool->take();
  const auto expected = fill(*b, 5);
  ASSERT_TRUE(Ok(sink->enqueue(make_sample(b, Duration{1, 30}, 0).value())));
  auto got = consumer.value()->next(dispatch::deadline_after(10s));
  ASSERT_TRUE(got);
  EXPECT_EQ(std::memcmp(got->image->data(), expected.data(), expected.size()), 0);
}

TEST_F(ServiceTest, ClientKilledWhileHoldingBuffersGivesThemBack) {
  auto pool = PixelBufferPool::create(320, 180);
  Child holder({MEDIAIO_CLIENT_HELPER, "hold", dir.path().string(), kUid});
  ASSERT_TRUE(eventually([&] { return provider->source_starts.load() == 1 && provider->received.load() == 1; }));
  for (int i = 0; i < 4; ++i) {
    auto b = pool->take();
    ASSERT_TRUE(b);
    fill(*b, i);
    ASSERT_TRUE(Ok(provider->source().send(make_sample(b, Duration{1, 30}, 0).value(), dispatch::now_ns())));
  }
  ASSERT_EQ(holder.read_line(), "holding 5");  // its own echoed frame and our four
  // The provider let go of its own references; the other process still holds all four.
  EXPECT_EQ(pool->in_use(), 4u);
  EXPECT_EQ(pool->take(), nullptr);
  holder.kill(SIGKILL);
  EXPECT_EQ(holder.wait(), 128 + SIGKILL);
  EXPECT_TRUE(eventually([&] { return pool->in_use() == 0; }));
  EXPECT_TRUE(eventually([&] { return provider->source_stops.load() == 1 && provider->sink_stops.load() == 1; }));
  EXPECT_TRUE(eventually([&] { return service->connection_count() == 0; }));
  EXPECT_FALSE(provider->consuming);
  EXPECT_NE(pool->take(), nullptr);
  // The newest frame the dead client pushed is still there for the provider to send again.
  auto kept = provider->latest();
  ASSERT_TRUE(kept);
  auto expected = PixelBuffer::create(320, 180);
  for (std::size_t k = 0; k < expected->data_size(); ++k) expected->mutable_data()[k] = static_cast<std::uint8_t>(k * 13 + 77);
  EXPECT_EQ(std::memcmp(kept->data(), expected->data(), expected->data_size()), 0);
}

TEST_F(ServiceTest, EndedConnectionClosesItsSocketAtOnce) {
  auto open_descriptors = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator());
  };
  ASSERT_TRUE(Ok(client->connect()));
  const auto before = open_descriptors();
  {
    ServiceClient other(ServiceSettings{dir.path().string()});
    ASSERT_TRUE(Ok(other.connect()));
    EXPECT_GT(open_descriptors(), before);
  }
  // Both ends are closed without another client coming along.
  EXPECT_TRUE(eventually([&] { return open_descriptors() == before; }));
}

TEST_F(ServiceTest, MalformedMessagesEndOnlyThatConnection) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"unknown type", std::string("\x63\x00" "abc", 5)},
      {"short request", std::string("\x02\x00\x01", 3)},
      {"oversized text", std::string("\x03\x00\x01\x00\x00\x00\x02\x00\x00\x00vccfbolg\x00\x00\x00\x00\x00\xff\xff\xff\x7f", 27)},
      {"one byte", std::string("\x07", 1)},
  };
  for (const auto& c : cases) {
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, service->socket_path().c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << c.name;
    char buf[65536];
    ASSERT_GT(recv(fd, buf, sizeof buf, 0), 0) << c.name;  // the device table
    ASSERT_EQ(send(fd, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.bytes.size()));
    EXPECT_EQ(recv(fd, buf, sizeof buf, 0), 0) << c.name;  // the provider hung up
    close(fd);
  }
  // Everyone else is still served.
  EXPECT_EQ(list_devices(*client).size(), 1u);
}

bool can_switch_user() { return geteuid() == 0 && access("/usr/bin/setpriv", X_OK) == 0; }

TEST_F(ServiceTest, PeerOfAnotherUserIsRefused) {
  if (!can_switch_user()) GTEST_SKIP() << "needs root and setpriv to run a peer under another uid";
  // Open the folder and the socket to everyone, so only the peer check stands in the way.
  chmod(dir.path().string().c_str(), 0755);
  chmod(service->socket_path().c_str(), 0666);
  Child raw({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", MEDIAIO_CLIENT_HELPER, "raw",
             dir.path().string()});
  EXPECT_EQ(raw.read_line(), "closed");
  EXPECT_EQ(raw.wait(), 3);
  EXPECT_EQ(service->refused_connections(), 1u);
  EXPECT_EQ(provider->source_starts.load() + provider->sink_starts.load(), 0);
}

TEST(ServiceProcesses, ClientRefusesAServiceOfAnotherUser) {
  if (!can_switch_user()) GTEST_SKIP() << "needs root and setpriv to run a provider under another uid";
  TempDir dir;
  ASSERT_EQ(chown(dir.path().string().c_str(), 65534, 65534), 0);
  chmod(dir.path().string().c_str(), 0755);
  Child provider({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", MEDIAIO_PROVIDER_HELPER,
                  dir.path().string(), kUid, "Cam", "64", "32"});
  ASSERT_EQ(provider.read_line(), "ready");
  ServiceClient client(ServiceSettings{dir.path().string()});
  EXPECT_EQ(client.connect(), MediaError::refused);
  EXPECT_TRUE(list_devices(client).empty());
}

}  // namespace
}  // namespace brindlecast_platform::mediaio
