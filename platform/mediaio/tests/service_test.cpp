#include "mediaio/service.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "child.h"
#include "dispatch/clock.h"
#include "base/testing/temp_dir.h"
#include "echo_provider.h"
#include "media_assert.h"
#include "mediaio/consumer.h"
#include "mediaio/wire.h"
#include "support/faulty_host.h"
#include "support/provider_restart.h"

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
  for (std::size_t k = 0; k < b.data_size(); ++k)
    b.mutable_data()[k] = static_cast<std::uint8_t>(k * 13 + seed);
  return std::vector<std::uint8_t>(b.data(), b.data() + b.data_size());
}

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    provider = EchoProvider::publish(host, kUid, "BrindleCast Camera", 320, 180, 30);
    ASSERT_TRUE(provider);
    auto s = ServiceProvider::start(host, ServiceSettings{dir.path().string()});
    ASSERT_TRUE(Ok(s));
    service = std::move(s.value());
    client = std::make_shared<ServiceClient>(ServiceSettings{dir.path().string()});
  }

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
  EXPECT_EQ(devices[0].format,
            (StreamFormat{VideoFormat{kPixelFormatBGRA, 320, 180}, Duration{1, 30}}));
  EXPECT_EQ(client->get_string(devices[0].sink_stream, selector::kName).value(),
            "BrindleCast Camera Sink");
  EXPECT_EQ(client->get_u32(devices[0].sink_stream, selector::kQueueCapacity).value(), 3u);
  const PropertyAddress control{kControlSelector};
  EXPECT_EQ(client->get_string(devices[0].id, kControlSelector).value(), "[]");
  ASSERT_TRUE(
      Ok(client->set_property(devices[0].id, control, PropertyValue(std::string("[1,2]")))));
  EXPECT_EQ(provider->control(), "[1,2]");
  EXPECT_EQ(client->get_string(devices[0].id, kControlSelector).value(), "[1,2]");
  testing::FaultyHost faulty(client);
  faulty.refuse_property_writes(1);
  EXPECT_EQ(faulty.set_property(devices[0].id, control, PropertyValue(std::string("[]"))),
            MediaError::refused);
  EXPECT_EQ(provider->control(), "[1,2]");
  EXPECT_EQ(find_device(*client, "8068cc6b-4e07-4652-b209-09ca6b99aae5").value().id, devices[0].id);
}

TEST_F(ServiceTest, FramesTravelByteForByteAndTheQueueReportsFullAtOnce) {
  auto dev = find_device(*client, kUid).value();
  auto pool = PixelBufferPool::create(320, 180);
  auto sink = client->sink_queue(dev.sink_stream).value();
  // Started, but the provider does not consume yet, so the fourth buffer finds the queue full.
  provider->hold_sink = true;
  ASSERT_TRUE(Ok(client->start_stream(dev.id, dev.sink_stream)));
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
  provider->resume_sink();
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
  auto viewer =
      std::make_shared<ServiceClient>(ServiceSettings{dir.path().string()});  // a second connection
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
    ASSERT_TRUE(Ok(
        provider->source().send(make_sample(provider->latest(), Duration{1, 30}, 0).value(), 0)));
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
  EXPECT_EQ(ServiceProvider::start(other, ServiceSettings{dir.path().string()}),
            MediaError::refused);
  TempDir open_dir;
  chmod(open_dir.path().string().c_str(), 0777);
  EXPECT_EQ(ServiceProvider::start(other, ServiceSettings{open_dir.path().string()}),
            MediaError::refused);
  EXPECT_EQ(ServiceProvider::start(other, ServiceSettings{"/nonexistent-parent/dir"}),
            MediaError::refused);
}

TEST_F(ServiceTest, RestartedProviderShowsNewObjectIds) {
  const ObjectId before = find_device(*client, kUid).value().id;
  ASSERT_NE(before, kNoObject);
  testing::restart_provider(host);
  EXPECT_TRUE(eventually([&] {
    auto f = find_device(*client, kUid);
    return f.ok() && f.value().id != before;
  }));
  EXPECT_EQ(client->get_property(before, PropertyAddress{selector::kName}), MediaError::bad_object);
}

TEST(ServiceProcesses, ProviderAndClientProcessesExchangeFramesByteForByte) {
  TempDir dir;
  Child provider(
      {MEDIAIO_PROVIDER_HELPER, dir.path().string(), kUid, "BrindleCast Camera", "640", "360"});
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

TEST_F(ServiceTest, AFullSinkQueueWhoseProviderWentAwayAnswersDisconnectedNotFull) {
  auto dev = find_device(*client, kUid).value();
  auto pool = PixelBufferPool::create(320, 180);
  auto sink = client->sink_queue(dev.sink_stream).value();
  provider->hold_sink = true;  // the three buffers stay in flight
  ASSERT_TRUE(Ok(client->start_stream(dev.id, dev.sink_stream)));
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(Ok(sink->enqueue(make_sample(pool->take(), Duration{1, 30}, 0).value())));
  EXPECT_EQ(sink->enqueue(make_sample(pool->take(), Duration{1, 30}, 0).value()),
            MediaError::queue_full);
  service.reset();
  // What was in flight went with the provider: a producer learns that the service has gone
  // instead of finding its queue full for ever.
  ASSERT_TRUE(eventually([&] { return !client->connected(); }));
  EXPECT_EQ(sink->count(), 0u);
  EXPECT_EQ(sink->enqueue(make_sample(pool->take(), Duration{1, 30}, 0).value()),
            MediaError::disconnected);
  EXPECT_TRUE(eventually([&] { return pool->in_use() == 0; }));
}

TEST_F(ServiceTest, ClientKilledWhileHoldingBuffersGivesThemBack) {
  // A provider that lends this client every buffer of the pool.
  service.reset();
  ServiceSettings settings{dir.path().string()};
  settings.outbox.lent = 8;
  auto restarted = ServiceProvider::start(host, settings);
  ASSERT_TRUE(Ok(restarted));
  service = std::move(restarted.value());
  auto pool = PixelBufferPool::create(320, 180);
  Child holder({MEDIAIO_CLIENT_HELPER, "hold", dir.path().string(), kUid});
  ASSERT_TRUE(eventually(
      [&] { return provider->source_starts.load() == 1 && provider->received.load() == 1; }));
  for (int i = 0; i < 4; ++i) {
    auto b = pool->take();
    ASSERT_TRUE(b);
    fill(*b, i);
    ASSERT_TRUE(Ok(
        provider->source().send(make_sample(b, Duration{1, 30}, 0).value(), dispatch::now_ns())));
  }
  ASSERT_EQ(holder.read_line(), "holding 5");  // its own echoed frame and our four
  // The provider let go of its own references; the other process still holds all four.
  EXPECT_EQ(pool->in_use(), 4u);
  EXPECT_EQ(pool->take(), nullptr);
  holder.kill(SIGKILL);
  EXPECT_EQ(holder.wait(), 128 + SIGKILL);
  EXPECT_TRUE(eventually([&] { return pool->in_use() == 0; }));
  EXPECT_TRUE(eventually(
      [&] { return provider->source_stops.load() == 1 && provider->sink_stops.load() == 1; }));
  EXPECT_TRUE(eventually([&] { return service->connection_count() == 0; }));
  EXPECT_FALSE(provider->consuming);
  EXPECT_NE(pool->take(), nullptr);
  // The newest frame the dead client pushed is still there for the provider to send again.
  auto kept = provider->latest();
  ASSERT_TRUE(kept);
  auto expected = PixelBuffer::create(320, 180);
  for (std::size_t k = 0; k < expected->data_size(); ++k)
    expected->mutable_data()[k] = static_cast<std::uint8_t>(k * 13 + 77);
  EXPECT_EQ(std::memcmp(kept->data(), expected->data(), expected->data_size()), 0);
}

TEST_F(ServiceTest, EndedConnectionClosesItsSocketAtOnce) {
  auto open_descriptors = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                         std::filesystem::directory_iterator());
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
      {"unknown type", std::string("\x63\x00"
                                   "abc",
                                   5)},
      {"short request", std::string("\x02\x00\x01", 3)},
      {"oversized text",
       std::string(
           "\x03\x00\x01\x00\x00\x00\x02\x00\x00\x00vccfbolg\x00\x00\x00\x00\x00\xff\xff\xff\x7f",
           27)},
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
    ASSERT_EQ(send(fd, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(c.bytes.size()));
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
  Child raw({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
             MEDIAIO_CLIENT_HELPER, "raw", dir.path().string()});
  EXPECT_EQ(raw.read_line(), "closed");
  EXPECT_EQ(raw.wait(), 3);
  EXPECT_EQ(service->refused_connections(), 1u);
  EXPECT_EQ(provider->source_starts.load() + provider->sink_starts.load(), 0);
}

TEST(ServiceProcesses, ClientRefusesAServiceOfAnotherUser) {
  if (!can_switch_user())
    GTEST_SKIP() << "needs root and setpriv to run a provider under another uid";
  TempDir dir;
  ASSERT_EQ(chown(dir.path().string().c_str(), 65534, 65534), 0);
  chmod(dir.path().string().c_str(), 0755);
  Child provider({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                  MEDIAIO_PROVIDER_HELPER, dir.path().string(), kUid, "Cam", "64", "32"});
  ASSERT_EQ(provider.read_line(), "ready");
  ServiceClient client(ServiceSettings{dir.path().string()});
  EXPECT_EQ(client.connect(), MediaError::refused);
  EXPECT_TRUE(list_devices(client).empty());
}

}  // namespace
}  // namespace brindlecast_platform::mediaio

namespace brindlecast_platform::mediaio {
namespace {

// A raw connection to the service that reads nothing after the device table.
struct RawPeer {
  brindlecast_base::UniqueFd fd;
  explicit RawPeer(const std::string& path, bool read_table = true)
      : fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (!fd || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      ADD_FAILURE() << "connect";
    if (read_table) {
      char buf[65536];
      if (recv(fd.get(), buf, sizeof buf, 0) <= 0) ADD_FAILURE() << "no device table";
    }
  }
  // True when the service closed the connection within `limit` (everything else read is skipped).
  bool closed_within(std::chrono::milliseconds limit) {
    const std::uint64_t deadline = dispatch::deadline_after(limit);
    char buf[65536];
    while (dispatch::now_ns() < deadline) {
      pollfd p{fd.get(), POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      if (recv(fd.get(), buf, sizeof buf, 0) <= 0) return true;
    }
    return false;
  }
  void send_bytes(const wire::Writer& w) {
    ASSERT_EQ(::send(fd.get(), w.bytes().data(), w.bytes().size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(w.bytes().size()));
  }
};

TEST_F(ServiceTest, ASampleWhoseFormatIsNotItsBufferOrForAStreamNotStartedIsGivenBackUnused) {
  auto dev = find_device(*client, kUid).value();
  auto pool = PixelBufferPool::create(320, 180);
  auto sink = client->sink_queue(dev.sink_stream).value();
  auto push = [&](VideoFormat format) {
    auto b = pool->take();
    EXPECT_TRUE(b);
    auto sample = make_sample(b, Duration{1, 30}, 0).value();
    sample.format = format;
    EXPECT_TRUE(Ok(sink->enqueue(std::move(sample))));
  };
  const VideoFormat real{kPixelFormatBGRA, 320, 180};
  push(real);  // not started: refused by the provider
  ASSERT_TRUE(eventually([&] { return sink->count() == 0 && pool->in_use() == 0; }));
  ASSERT_TRUE(Ok(client->start_stream(dev.id, dev.sink_stream)));
  push(VideoFormat{kPixelFormatBGRA, 16384, 16384});
  push(VideoFormat{kPixelFormatBGRA, 320, 181});
  push(VideoFormat{fourcc("420v"), 320, 180});
  ASSERT_TRUE(eventually([&] { return sink->count() == 0 && pool->in_use() == 0; }));
  EXPECT_EQ(provider->received.load(), 0u);
  push(real);  // a true format goes through
  EXPECT_TRUE(eventually([&] { return provider->received.load() == 1; }));
}

// The service may answer "not mapped" before the sender has finished sending: the pool must
// still be sent again with the next sample, however the two threads meet.
TEST_F(ServiceTest, APoolRefusedBeforeTheStartIsSentAgainOnceStarted) {
  auto dev = find_device(*client, kUid).value();
  auto sink = client->sink_queue(dev.sink_stream).value();
  for (std::uint64_t round = 1; round <= 40; ++round) {
    auto pool = PixelBufferPool::create(320, 180);
    auto push = [&] {
      ASSERT_TRUE(Ok(sink->enqueue(make_sample(pool->take(), Duration{1, 30}, 0).value())));
    };
    push();  // not started: refused, and the pool is not mapped
    ASSERT_TRUE(eventually([&] { return sink->count() == 0 && pool->in_use() == 0; }));
    ASSERT_TRUE(Ok(client->start_stream(dev.id, dev.sink_stream)));
    push();
    ASSERT_TRUE(eventually([&] { return provider->received.load() == round; }))
        << "round " << round;
    ASSERT_TRUE(Ok(client->stop_stream(dev.id, dev.sink_stream)));
  }
}

TEST_F(ServiceTest, AClientSendingEverNewPoolsGetsOnlyItsShareMapped) {
  service.reset();
  ServiceSettings settings{dir.path().string()};
  settings.max_pools_per_connection = 2;
  service = std::move(ServiceProvider::start(host, settings).value());
  auto dev = find_device(*client, kUid).value();
  auto sink = client->sink_queue(dev.sink_stream).value();
  provider->hold_sink = true;  // nothing is consumed: every mapped pool stays mapped
  ASSERT_TRUE(Ok(client->start_stream(dev.id, dev.sink_stream)));
  std::vector<std::shared_ptr<PixelBufferPool>> pools;
  for (int i = 0; i < 3; ++i) {
    pools.push_back(PixelBufferPool::create(320, 180));
    ASSERT_TRUE(Ok(sink->enqueue(make_sample(pools.back()->take(), Duration{1, 30}, 0).value())));
  }
  // The third pool is not mapped: its buffer comes back at once, the first two stay queued.
  EXPECT_TRUE(eventually([&] { return pools[2]->in_use() == 0 && sink->count() == 2; }));
  EXPECT_EQ(pools[0]->in_use(), 1u);
  EXPECT_EQ(pools[1]->in_use(), 1u);
  provider->resume_sink();
  EXPECT_TRUE(eventually([&] { return provider->received.load() == 2; }));
}

TEST_F(ServiceTest, ConnectionsBeyondTheMostAreClosedAtOnce) {
  service.reset();
  ServiceSettings settings{dir.path().string()};
  settings.max_connections = 2;
  service = std::move(ServiceProvider::start(host, settings).value());
  RawPeer a(service->socket_path());
  RawPeer b(service->socket_path());
  RawPeer c(service->socket_path(), false);
  EXPECT_TRUE(c.closed_within(10s));
  EXPECT_EQ(service->turned_away_connections(), 1u);
  EXPECT_EQ(service->connection_count(), 2u);
  { RawPeer gone = std::move(a); }
  EXPECT_TRUE(eventually([&] { return service->connection_count() == 1; }));
  RawPeer d(service->socket_path());  // served again: it got the device table
  EXPECT_EQ(service->connection_count(), 2u);
}

// The /proc statistics of the thread of this process with that name, opened for ticks().
brindlecast_base::UniqueFd open_thread_stat(const std::string& name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string n;
    std::getline(comm, n);
    if (n == name)
      return brindlecast_base::UniqueFd(
          ::open((task.path() / "stat").c_str(), O_RDONLY | O_CLOEXEC));
  }
  return brindlecast_base::UniqueFd();
}

// The CPU time (user and system clock ticks) the thread has used so far: fields 14 and 15 of
// its stat line, counted after the command name's closing parenthesis.
std::uint64_t ticks(const brindlecast_base::UniqueFd& stat) {
  char buf[1024];
  const ssize_t n = pread(stat.get(), buf, sizeof buf - 1, 0);
  if (n <= 0) return 0;
  buf[n] = '\0';
  const char* p = std::strrchr(buf, ')');
  if (p == nullptr) return 0;
  std::uint64_t total = 0;
  int field = 2;
  for (++p; *p != '\0' && field < 15;) {
    while (*p == ' ') ++p;
    ++field;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(p, &end, 10);
    if (field == 14 || field == 15) total += value;
    while (*p != ' ' && *p != '\0') ++p;
  }
  return total;
}

TEST_F(ServiceTest, RunningOutOfDescriptorsTurnsTheWaitingPeerAwayWithoutSpinning) {
#if defined(__SANITIZE_ADDRESS__)
  // The undefined-behaviour checker's dynamic type check opens a pipe to probe memory; with
  // every descriptor taken it cannot and reports each virtual call as a bad type.
  GTEST_SKIP() << "needs a process without the sanitizer runtime: it takes every descriptor";
#endif
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  brindlecast_base::UniqueFd acceptor;
  ASSERT_TRUE(eventually([&] { return (acceptor = open_thread_stat("mediaio-accept")).valid(); }));
  std::size_t open = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) (void)e, ++open;
  rlimit tight = old;
  tight.rlim_cur = open + 16;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  // Every descriptor is taken; each peer below gets the one its own socket needs.
  std::vector<brindlecast_base::UniqueFd> filler;
  for (;;) {
    brindlecast_base::UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!fd) break;
    filler.push_back(std::move(fd));
  }
  ASSERT_GE(filler.size(), 2u);
  // The acceptor waits with a descriptor it took before: the first peer is served, and from
  // then on the process has none left for the acceptor.
  filler.pop_back();
  RawPeer served(service->socket_path());
  filler.pop_back();
  RawPeer waiting(service->socket_path(), false);
  const bool closed = waiting.closed_within(10s);
  const std::uint64_t before = ticks(acceptor);
  std::this_thread::sleep_for(1s);  // the span over which a spinning acceptor would burn a second
  const std::uint64_t spent = ticks(acceptor) - before;
  filler.clear();
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
  EXPECT_TRUE(closed) << "the waiting peer was neither served nor turned away";
  EXPECT_EQ(service->turned_away_connections(), 1u);
  EXPECT_LT(spent, 30u)
      << "clock ticks of the acceptor";  // a spinning acceptor uses about 100 a second
  // With descriptors again, clients are served.
  auto later = std::make_shared<ServiceClient>(ServiceSettings{dir.path().string()});
  EXPECT_TRUE(Ok(later->connect()));
  EXPECT_EQ(list_devices(*later).size(), 1u);
}

TEST_F(ServiceTest, AClientThatNeverReadsDelaysNoOtherClient) {
  // The stalled client starts the source stream and reads nothing more: its socket fills.
  RawPeer stalled(service->socket_path());
  auto dev = find_device(*client, kUid).value();
  {
    wire::Writer w(wire::Type::start);
    w.u32(1);
    w.u32(dev.id);
    w.u32(dev.source_stream);
    stalled.send_bytes(w);
  }
  auto viewer = std::make_shared<ServiceClient>(ServiceSettings{dir.path().string()});
  auto consumer = Consumer::open(viewer, kUid, 64).value();
  ASSERT_TRUE(eventually([&] { return provider->source_starts.load() >= 1; }));
  auto frame = PixelBuffer::create(320, 180);
  // Enough frames to fill the stalled client's socket.
  for (int i = 0; i < 3000; ++i)
    (void)provider->source().send(make_sample(frame, Duration{1, 30}, 0).value(),
                                  dispatch::now_ns());
  while (consumer->next(dispatch::deadline_after(200ms))) {
  }
  constexpr int kFrames = 60;
  int got = 0;
  const std::uint64_t start = dispatch::now_ns();
  for (int i = 0; i < kFrames; ++i) {
    // Device table changes also go to every client, the stalled one included.
    if (i % 10 == 0) {
      auto extra =
          EchoProvider::publish(host, "2B0C5F0E-0D6A-4D8E-9C51-6F3A8E1B2C4D", "Extra", 64, 36, 30);
      ASSERT_TRUE(extra);
      ASSERT_TRUE(Ok(host.remove_device(*extra->device)));
    }
    ASSERT_TRUE(Ok(provider->source().send(make_sample(frame, Duration{1, 30}, 0).value(),
                                           dispatch::now_ns())));
    if (consumer->next(dispatch::deadline_after(5s))) ++got;
  }
  const double seconds = static_cast<double>(dispatch::now_ns() - start) / 1e9;
  EXPECT_EQ(got, kFrames);
  // A fan-out that waited on the stalled client would take 100 ms or more per frame.
  EXPECT_LT(seconds, 3.0);
}

TEST_F(ServiceTest, AClientThatKeepsEveryFrameHoldsOnlyItsShareOfThePool) {
  auto viewer = std::make_shared<ServiceClient>(ServiceSettings{dir.path().string()});
  auto consumer = Consumer::open(viewer, kUid, 64).value();
  ASSERT_TRUE(eventually([&] { return provider->source_starts.load() >= 1; }));
  auto pool = PixelBufferPool::create(320, 180);  // four buffers
  ASSERT_EQ(pool->capacity(), 4u);
  std::vector<SampleBuffer> kept;
  for (int i = 0; i < 12; ++i) {
    auto b = pool->take();
    ASSERT_TRUE(b) << "the producer's pool ran out at frame " << i;
    fill(*b, i);
    ASSERT_TRUE(Ok(provider->source().send(make_sample(std::move(b), Duration{1, 30}, 0).value(),
                                           dispatch::now_ns())));
    // The first frames arrive; later ones are not lent while the client holds its share.
    while (auto f = consumer->next(dispatch::deadline_after(i < 3 ? 10s : 100ms)))
      kept.push_back(std::move(*f));
  }
  EXPECT_EQ(kept.size(), 3u);
  kept.clear();
  EXPECT_TRUE(eventually([&] { return pool->in_use() == 0; }));
}

TEST_F(ServiceTest, BlocksAPoolGrewByAndGaveBackLeaveNoDescriptorOrMappingOnEitherSide) {
  auto open_descriptors = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                         std::filesystem::directory_iterator());
  };
  auto dev = find_device(*client, kUid).value();
  auto sink = client->sink_queue(dev.sink_stream).value();
  ASSERT_TRUE(Ok(client->start_stream(dev.id, dev.sink_stream)));
  auto pool = PixelBufferPool::create(320, 180, 4, PoolGrowth{12, 4, 2});
  ASSERT_TRUE(pool);
  auto send = [&](std::shared_ptr<PixelBuffer> b) {
    const std::uint64_t received = provider->received;
    ASSERT_TRUE(Ok(sink->enqueue(make_sample(std::move(b), Duration{1, 30}, 0).value())));
    ASSERT_TRUE(eventually([&] { return provider->received > received; }));
  };
  send(pool->take());  // the provider has the first block mapped from here on
  const auto before = open_descriptors();
  std::vector<std::shared_ptr<PixelBuffer>> held;
  while (auto b = pool->take()) held.push_back(b);
  ASSERT_EQ(pool->capacity(), 12u);
  // One buffer of each grown block goes to the provider, which maps that block too.
  std::vector<std::shared_ptr<PixelBuffer>> grown = {held[4], held.back()};
  held.clear();
  for (auto& b : grown) send(std::move(b));
  grown.clear();
  EXPECT_EQ(open_descriptors(), before + 4);  // each grown block: ours and the provider's
  {
    std::lock_guard lk(provider->m);
    provider->newest.reset();
  }
  ASSERT_TRUE(eventually([&] { return pool->in_use() == 0; }));
  for (int i = 0; i < 8 && pool->capacity() > 4; ++i) ASSERT_NE(pool->take(), nullptr);
  EXPECT_EQ(pool->capacity(), 4u);
  // The provider was told to forget both blocks and closed them.
  EXPECT_TRUE(eventually([&] { return open_descriptors() == before; }));
}

}  // namespace
}  // namespace brindlecast_platform::mediaio
