// The extension executable in a process of its own, reached over the real socket service by
// clients in this process and in helper processes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <filesystem>
#include <fstream>
#include <algorithm>
#include <thread>

#include "base/testing/temp_dir.h"
#include "dispatch/clock.h"
#include "dispatch/semaphore.h"
#include "extension/log.h"
#include "extension_config/camera_config.h"
#include "camera_fixtures.h"
#include "extension_process.h"
#include "mediaio/consumer.h"
#include "mediaio/service.h"
#include "mediaio/system_extension.h"
#include "mediaio/wire.h"

namespace brindlecast_extension {
namespace {

using namespace std::chrono_literals;
namespace mediaio = brindlecast_platform::mediaio;
namespace dispatch = brindlecast_platform::dispatch;
using testing::Process;

using testing::cam;
using testing::eventually;
using testing::kBaseUid;
using testing::kControl;
using testing::kUidA;
using testing::kUidB;
using testing::kUidC;
using testing::list;
using testing::median_gap;

// Every pixel of `b` is (b, g, r, 255).
bool solid(const mediaio::PixelBuffer& b, std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
  for (std::int32_t y = 0; y < b.height(); ++y) {
    // Steps by bytes_per_row, because a row may carry padding behind its pixels.
    const std::uint8_t* row = b.data() + static_cast<std::size_t>(y) * b.bytes_per_row();
    for (std::int32_t x = 0; x < b.width(); ++x) {
      if (row[x * 4] != blue || row[x * 4 + 1] != green || row[x * 4 + 2] != red ||
          row[x * 4 + 3] != 255)
        return false;
    }
  }
  return true;
}

// Copies the width * 4 pixel bytes of each row and leaves the padding out, so buffers with
// different row lengths still compare equal when they show the same picture.
std::vector<std::uint8_t> pixels(const mediaio::PixelBuffer& b) {
  std::vector<std::uint8_t> out;
  for (std::int32_t y = 0; y < b.height(); ++y) {
    const std::uint8_t* row = b.data() + static_cast<std::size_t>(y) * b.bytes_per_row();
    out.insert(out.end(), row, row + b.width() * 4);
  }
  return out;
}

// A client feeding one device's sink stream from a pool of its own.
struct Producer {
  // Declared first and so destroyed last, after the queue and the pool that are used with it.
  std::shared_ptr<mediaio::ServiceClient> client;
  mediaio::DeviceEntry device;
  std::shared_ptr<mediaio::SinkQueue> queue;
  std::shared_ptr<mediaio::PixelBufferPool> pool;

  // Gives null at the first step that fails. `w` and `h` size the producer's own buffers and are
  // not compared with the device's format, which lets a test feed a device frames of the wrong
  // size.
  static std::unique_ptr<Producer> open(const std::string& dir, const std::string& uid, int w,
                                        int h) {
    auto p = std::make_unique<Producer>();
    p->client = std::make_shared<mediaio::ServiceClient>(mediaio::ServiceSettings{dir});
    auto d = mediaio::find_device(*p->client, uid);
    if (!d.ok()) return nullptr;
    p->device = d.value();
    auto q = p->client->sink_queue(d.value().sink_stream);
    if (!q.ok() || !p->client->start_stream(d.value().id, d.value().sink_stream).ok())
      return nullptr;
    p->queue = q.value();
    p->pool = mediaio::PixelBufferPool::create(w, h, 8);
    // Without std::move the conditional would try to copy `p`, which a unique_ptr does not allow.
    return p->pool ? std::move(p) : nullptr;
  }

  // What a test can still check about a frame once its buffer has been handed over.
  struct Pushed {
    std::vector<std::uint8_t> pixels;  // empty when the push failed
    std::uint64_t pool_id = 0;         // the shared block the frame lives in
    std::uint32_t index = 0;           // its buffer in that block
    std::uint64_t before_ns = 0;       // host clock just before the enqueue
  };
  // Pushes a frame whose bytes follow `seed`.
  Pushed push(int seed) {
    std::shared_ptr<mediaio::PixelBuffer> b;
    // Waits for room in the queue and for a free buffer. The queue is asked first, so no buffer is
    // taken while there is no room for it. At the time limit the result has empty pixels, which
    // callers treat as a failed push.
    if (!eventually(
            [&] { return queue->count() < queue->capacity() && (b = pool->take()) != nullptr; }))
      return {};
    // Bytes wrap at 256: seed 1 starts with 1, 8, 15, 22. The next seed changes every byte, so
    // consecutive frames cannot be confused, and the first pixel's fourth byte is 21 + seed, so
    // with the small seeds used here solid() never takes such a frame for a placeholder.
    for (std::size_t k = 0; k < b->data_size(); ++k)
      b->mutable_data()[k] = static_cast<std::uint8_t>(k * 7 + seed);
    // Recorded before the buffer is moved into the sample. Braced initialisers run from left to
    // right, so the clock is read last, after the pixels have been copied.
    Pushed out{pixels(*b), b->surface()->geometry().pool_id, b->index(), dispatch::now_ns()};
    if (!queue->enqueue(mediaio::make_sample(std::move(b), {1, 60}, dispatch::now_ns()).value())
             .ok()) {
      return {};
    }
    return out;
  }
};

// Gives each test its own folder, extension process and client, so devices and log lines of one
// test cannot reach another.
class ExtensionProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ext =
        std::make_unique<Process>(std::vector<std::string>{BC_EXTENSION_EXE}, dir.path().string());
    ASSERT_TRUE(ext->started());
    client =
        std::make_shared<mediaio::ServiceClient>(mediaio::ServiceSettings{dir.path().string()});
    // A started process does not yet serve anything, so the tests begin once the default device
    // can be found.
    ASSERT_TRUE(eventually([&] { return mediaio::find_device(*client, kBaseUid).ok(); }))
        << "no default device";
  }

  void TearDown() override {
    client.reset();
    // SIGTERM makes the extension leave its main queue, shut its provider down and return 0. A
    // crash would show up here as 128 plus the signal number.
    ext->signal(SIGTERM);
    EXPECT_EQ(ext->wait(), 0);  // a clean end (and, under ASan, no leak)
  }

  // Looks the default device up on each call, because a list that changes the default gives it a
  // new object id and a remembered one would be out of date. Success means that the text was taken
  // as the property's value, not that it was a valid list.
  mediaio::MediaStatus write(const std::string& text) {
    auto d = mediaio::find_device(*client, kBaseUid);
    if (!d.ok()) return d.error();
    return client->set_property(d.value().id, kControl, mediaio::PropertyValue(text));
  }

  std::string control() { return testing::control_text(*client); }
  std::map<std::string, mediaio::DeviceEntry> devices() { return testing::devices_by_uid(*client); }

  std::string exe_dir() const { return dir.path().string(); }

  // Declared before the process and the client, so the folder is removed after both are gone.
  brindlecast_base::testing::TempDir dir;
  std::unique_ptr<Process> ext;
  std::shared_ptr<mediaio::ServiceClient> client;
};

TEST_F(ExtensionProcessTest, StartsWithTheDefaultDeviceAndAnEmptyList) {
  EXPECT_EQ(control(), "[]");
  auto all = devices();
  ASSERT_EQ(all.size(), 1u);
  const auto& d = all.at(kBaseUid);
  EXPECT_EQ(d.name, "BrindleCast Camera");
  EXPECT_EQ(d.model, "BrindleCast Camera");
  EXPECT_EQ(d.manufacturer, "BrindleCast");
  EXPECT_EQ(d.transport, mediaio::kTransportVirtual);
  EXPECT_EQ(d.format, (mediaio::StreamFormat{{mediaio::kPixelFormatBGRA, 1280, 720}, {1, 30}}));
  EXPECT_EQ(client->get_string(d.source_stream, mediaio::selector::kName).value(),
            "BrindleCast Camera Video");
  EXPECT_EQ(client->get_string(d.sink_stream, mediaio::selector::kName).value(),
            "BrindleCast Camera Sink");
  EXPECT_EQ(client->get_u32(d.sink_stream, mediaio::selector::kQueueCapacity).value(), 3u);
}

// Writes five lists in turn and compares the devices with the snapshot taken after an earlier one.
// The steps build on each other, so their order matters.
TEST_F(ExtensionProcessTest, ListWritesReshapeTheDevices) {
  // Two cameras besides the default.
  const std::string two =
      list({baseConfig(), cam("a", kUidA, 640, 360, 30), cam("b", kUidB, 320, 180, 24)});
  ASSERT_TRUE((write(two)).ok());
  // Polled, because the new devices need not be visible yet when the write returns.
  ASSERT_TRUE(eventually([&] { return devices().size() == 3; }));
  auto first = devices();
  EXPECT_EQ(first.at(kUidA).name, "Cam a");
  EXPECT_EQ(first.at(kUidB).format,
            (mediaio::StreamFormat{{mediaio::kPixelFormatBGRA, 320, 180}, {1, 24}}));
  EXPECT_EQ(control(), two);

  // The default's size changes: the same UID comes back as a new object with the new format.
  const std::string bigger = list({cam("default", kBaseUid, 1920, 1080, 30),
                                   cam("a", kUidA, 640, 360, 30), cam("b", kUidB, 320, 180, 24)});
  ASSERT_TRUE((write(bigger)).ok());
  // The UID stays the same, so only the object id tells the new device from the old. The count
  // comes first because at() throws while the UID is missing between the two.
  ASSERT_TRUE(eventually([&] {
    auto all = devices();
    return all.count(kBaseUid) && all.at(kBaseUid).id != first.at(kBaseUid).id;
  }));
  auto second = devices();
  EXPECT_EQ(second.at(kBaseUid).format.video,
            (mediaio::VideoFormat{mediaio::kPixelFormatBGRA, 1920, 1080}));
  // Camera a has the same entry in both lists, so its device must stay the same object.
  EXPECT_EQ(second.at(kUidA).id, first.at(kUidA).id);
  EXPECT_EQ(control(), bigger);

  // One camera removed.
  const std::string one =
      list({cam("default", kBaseUid, 1920, 1080, 30), cam("a", kUidA, 640, 360, 30)});
  ASSERT_TRUE((write(one)).ok());
  ASSERT_TRUE(eventually([&] { return devices().size() == 2; }));
  EXPECT_EQ(devices().count(kUidB), 0u);

  // An invalid list: logged, nothing changes.
  ASSERT_TRUE(
      (write(R"([{"id":"c","name":"C","uuid":"x","width":"640","height":360,"fps":30}])")).ok());
  // The write succeeds and the refusal appears only in the log. Waiting for that line also makes
  // sure the list has been dealt with before the checks below look for unchanged devices.
  EXPECT_TRUE(ext->wait_for_line(
      "ERROR marrowfieldsoft.brindlecast.cameraextension: control property: invalid JSON"));
  EXPECT_EQ(control(), one);
  EXPECT_EQ(devices().size(), 2u);

  // A default entry that cannot make a device: the old default device stays.
  const std::string bad_default =
      list({cam("default", "no-uuid", 640, 360, 30), cam("a", kUidA, 640, 360, 30)});
  ASSERT_TRUE((write(bad_default)).ok());
  EXPECT_TRUE(ext->wait_for_line("rejecting camera config default"));
  auto third = devices();
  ASSERT_EQ(third.count(kBaseUid), 1u);
  EXPECT_EQ(third.at(kBaseUid).id, second.at(kBaseUid).id);
  EXPECT_EQ(third.at(kBaseUid).format.video.width, 1920);
  // Unlike the invalid text before it, this list decodes, so it becomes the property's value
  // although one of its entries was rejected.
  EXPECT_EQ(control(), bad_default);
}

TEST_F(ExtensionProcessTest, ConsumerGetsThePlaceholderColourAtTheConfiguredRate) {
  ASSERT_TRUE((write(list({baseConfig(), cam("g", kUidA, 64, 36, 30, "#00ff00")}))).ok());
  ASSERT_TRUE(eventually([&] { return devices().count(kUidA) == 1; }));
  auto consumer = mediaio::Consumer::open(client, kUidA, 64);
  ASSERT_TRUE(consumer.ok());
  std::vector<std::uint64_t> times;
  while (times.size() < 10) {
    // The deadline turns a stalled stream into a failed test instead of a hang.
    auto f = consumer.value()->next(dispatch::deadline_after(5s));
    ASSERT_TRUE(f);
    ASSERT_EQ(f->format, (mediaio::VideoFormat{mediaio::kPixelFormatBGRA, 64, 36}));
    ASSERT_TRUE(solid(*f->image, 0, 255, 0));
    EXPECT_EQ(f->timing.duration, (mediaio::Duration{1, 30}));
    times.push_back(f->host_time_ns);
  }
  // Ten frames give nine gaps. Their median may be off by a quarter of the 33.3 ms period, so
  // roughly 25 to 41.7 ms passes.
  EXPECT_NEAR(static_cast<double>(median_gap(times)), 33'333'333.0, 33'333'333.0 / 4);
  EXPECT_TRUE(ext->wait_for_line("source startStream g"));
}

// Follows frames from a producer through the extension to a consumer, then stops the producer and
// times the change back to the blue placeholder.
TEST_F(ExtensionProcessTest, ProducerFramesArriveByteForByteThenThePlaceholderAfterOneSecond) {
  ASSERT_TRUE((write(list({baseConfig(), cam("p", kUidA, 64, 36, 60, "#0000ff")}))).ok());
  ASSERT_TRUE(eventually([&] { return devices().count(kUidA) == 1; }));
  auto consumer = mediaio::Consumer::open(client, kUidA, 64);
  ASSERT_TRUE(consumer.ok());
  auto producer = Producer::open(exe_dir(), kUidA, 64, 36);
  ASSERT_TRUE(producer);
  EXPECT_TRUE(ext->wait_for_line("sink authorized p"));
  EXPECT_TRUE(ext->wait_for_line("sink startStream p client=true"));

  Producer::Pushed last;
  for (int n = 0; n < 5; ++n) {
    last = producer->push(n);
    ASSERT_FALSE(last.pixels.empty());
    bool seen = false;
    // Placeholders or repeats of the previous frame may still arrive first, so it reads on until
    // the pushed pixels turn up.
    while (!seen) {
      auto f = consumer.value()->next(dispatch::deadline_after(5s));
      ASSERT_TRUE(f) << "frame " << n;
      seen = pixels(*f->image) == last.pixels;
      // The frame comes out in the producer's own block: nothing copied it on the way.
      if (seen) {
        EXPECT_EQ(f->image->surface()->geometry().pool_id, last.pool_id);
      }
    }
  }
  // Read after the last frame has been seen, so it is later than the moment the extension stored
  // that frame, while before_ns is earlier. The two bracket a moment the test cannot observe: the
  // lower limit below counts from before_ns, the upper one from here.
  const std::uint64_t last_push = dispatch::now_ns();
  EXPECT_TRUE(ext->wait_for_line("sink frames received: 1"));
  // The frame the extension keeps is never handed out again by the producer's pool.
  auto never_recycled = [&] {
    std::vector<std::shared_ptr<mediaio::PixelBuffer>> free;
    // Taken buffers are held in `free`, so take() cannot return the same one twice and the loop
    // ends when the pool has nothing left.
    while (auto b = producer->pool->take()) {
      EXPECT_NE(b->index(), last.index);
      free.push_back(std::move(b));
    }
    // With no free buffer the loop would have checked nothing.
    EXPECT_FALSE(free.empty());
  };
  never_recycled();

  // Stopping the sink stream does not withdraw the last frame; it is still shown until it is one
  // second old.
  ASSERT_TRUE(
      (producer->client->stop_stream(producer->device.id, producer->device.sink_stream)).ok());
  for (;;) {
    auto f = consumer.value()->next(dispatch::deadline_after(5s));
    ASSERT_TRUE(f) << "no placeholder";
    if (solid(*f->image, 0, 0, 255)) {
      EXPECT_GE(f->host_time_ns, last.before_ns + 1'000'000'000ull);
      break;
    }
    // Half a second beyond the limit leaves room for ticks and delivery on a busy machine.
    EXPECT_LT(f->host_time_ns, last_push + 1'500'000'000ull)
        << "the last frame outlived its second";
  }
  never_recycled();  // kept until a newer frame replaces it, also while the placeholder is sent
}

// Receives `count` frames and answers the longest gap between two of them (host clock, ns).
std::uint64_t longest_gap(mediaio::Consumer& consumer, int count) {
  std::uint64_t previous = 0, longest = 0;
  for (int i = 0; i < count; ++i) {
    auto f = consumer.next(dispatch::deadline_after(5s));
    // The largest possible value, so a stream that stops fails whatever upper limit the caller
    // compares with.
    if (!f) return ~0ull;
    // The first frame has no predecessor, so `count` frames give count - 1 gaps and the wait for
    // the first one is not measured.
    if (previous != 0 && f->host_time_ns - previous > longest) longest = f->host_time_ns - previous;
    previous = f->host_time_ns;
  }
  return longest;
}

// A client that speaks the socket protocol itself, to send what the client library never does.
struct RawClient {
  std::shared_ptr<mediaio::wire::Channel> ch;
  // The device table as it was on connecting. It is not updated afterwards, so connect once the
  // wanted devices have been published.
  std::vector<mediaio::DeviceInfo> table;

  static std::unique_ptr<RawClient> connect(const std::string& dir) {
    // This socket type keeps message boundaries, so one send arrives as one message.
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = dir + "/" + mediaio::kSocketName;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      return nullptr;
    auto c = std::make_unique<RawClient>();
    c->ch = std::make_shared<mediaio::wire::Channel>(fd);
    mediaio::wire::Message m;
    // The service speaks first: anything but the device table as the opening message counts as a
    // failed connection.
    if (!c->ch->receive(m) || m.type() != mediaio::wire::Type::table) return nullptr;
    auto r = m.body();
    c->table = r.devices();
    return c;
  }

  // The next message of one of `types`, skipping others; nullopt when the connection ends.
  std::optional<mediaio::wire::Type> next(std::initializer_list<mediaio::wire::Type> types) {
    mediaio::wire::Message m;
    while (ch->receive(m)) {
      for (auto t : types) {
        if (m.type() == t) return t;
      }
    }
    return std::nullopt;
  }
};

// Runs faulty peers in turn: a killed producer on d, a stopped consumer on e, and wrong buffers on
// f. A steady consumer of e shows that the first two do not disturb others, and the descriptor
// count at the end shows that nothing the peers cost is left open.
TEST_F(ExtensionProcessTest, FaultyPeersLeaveTheOthersServedAndNoDescriptorBehind) {
  // The fixture's client is connected now and stays so to the end, so its share is in both counts.
  const int baseline = ext->descriptor_count();
  const std::string at_start = ext->descriptor_list();
  ASSERT_GT(baseline, 0);
  ASSERT_TRUE((write(list({baseConfig(), cam("d", kUidA, 64, 36, 60),
                           cam("e", kUidB, 64, 36, 60, "#ff0000"), cam("f", kUidC, 64, 36, 60)})))
                  .ok());
  ASSERT_TRUE(eventually([&] { return devices().size() == 4; }));
  // A connection apart from the fixture's, so that it can be dropped before the final count.
  auto viewer = std::make_shared<mediaio::ServiceClient>(mediaio::ServiceSettings{exe_dir()});
  auto watching_e = mediaio::Consumer::open(viewer, kUidB, 8);
  ASSERT_TRUE(watching_e.ok());

  // A producer that dies mid-stream.
  {
    auto watching_d = mediaio::Consumer::open(viewer, kUidA, 8);
    ASSERT_TRUE(watching_d.ok());
    Process producer({BC_PEER_HELPER, "produce", exe_dir(), kUidA, "64", "36", "60"}, exe_dir());
    ASSERT_TRUE(producer.wait_for_line("producing"));
    // Camera d has no placeholder colour and idles in black, so any other picture comes from the
    // producer.
    ASSERT_TRUE(eventually([&] {
      auto f = watching_d.value()->next(dispatch::deadline_after(5s));
      return f && !solid(*f->image, 0, 0, 0);
    }));
    // SIGKILL leaves the producer no chance to stop its stream, so the extension has to cope with
    // a connection that just ends.
    producer.signal(SIGKILL);
    EXPECT_EQ(producer.wait(), 128 + SIGKILL);
    // Its device falls back to the placeholder; the others never stop.
    EXPECT_TRUE(eventually([&] {
      auto f = watching_d.value()->next(dispatch::deadline_after(5s));
      return f && solid(*f->image, 0, 0, 0);
    }));
    // Frames normally come about 16.7 ms apart, so half a second is some thirty periods: ordinary
    // lateness passes, a blocked extension does not.
    EXPECT_LT(longest_gap(*watching_e.value(), 30), 500'000'000ull);
  }

  // A consumer that stops reading altogether (stopped while its socket fills up).
  {
    Process watcher({BC_PEER_HELPER, "watch", exe_dir(), kUidB}, exe_dir());
    ASSERT_TRUE(watcher.wait_for_line("watching"));
    // A stopped process keeps its socket open without reading it, which is different from a peer
    // that disconnects.
    watcher.signal(SIGSTOP);
    // Six seconds at 60 per second fill the stopped peer's socket long before the end.
    const std::uint64_t start = dispatch::now_ns();
    const std::uint64_t gap = longest_gap(*watching_e.value(), 360);
    const std::uint64_t took = dispatch::now_ns() - start;
    EXPECT_LT(gap, 500'000'000ull);
    // 360 frames at 60 per second take six seconds; half as much again is allowed.
    EXPECT_LT(took, 9'000'000'000ull) << "the other consumer was slowed down";
    watcher.signal(SIGCONT);
    watcher.signal(SIGKILL);
    EXPECT_EQ(watcher.wait(), 128 + SIGKILL);
  }

  // Buffers of the wrong size and of the wrong format.
  {
    auto watching_f = mediaio::Consumer::open(viewer, kUidC, 8);
    ASSERT_TRUE(watching_f.ok());
    auto wrong_size = Producer::open(exe_dir(), kUidC, 128, 72);
    ASSERT_TRUE(wrong_size);
    // The push succeeds although the device is 64x36, because the size does not matter for
    // entering the queue. The frame is counted, but it must never reach the viewer.
    ASSERT_FALSE(wrong_size->push(1).pixels.empty());
    EXPECT_TRUE(ext->wait_for_line("sink frames received: 1"));  // counted all the same
    for (int i = 0; i < 10; ++i) {
      auto f = watching_f.value()->next(dispatch::deadline_after(5s));
      ASSERT_TRUE(f);
      EXPECT_EQ(f->image->width(), 64);
      EXPECT_TRUE(solid(*f->image, 0, 0, 0));
    }
    wrong_size.reset();

    // A block that says it holds another pixel format is given back at once, unused.
    auto raw = RawClient::connect(exe_dir());
    ASSERT_TRUE(raw);
    mediaio::ObjectId device = 0, sink = 0;
    // Messages name objects by id, so the UID is first turned into the ids of the device and its
    // sink stream.
    for (const auto& d : raw->table) {
      if (d.uid != kUidC) continue;
      device = d.id;
      for (const auto& st : d.streams) {
        if (st.direction == mediaio::Direction::sink) sink = st.id;
      }
    }
    ASSERT_NE(sink, 0u);
    // Fields carry no names on the wire: their order and widths are the format, and they have to
    // match what the service reads.
    mediaio::wire::Writer start(mediaio::wire::Type::start);
    start.u32(1);
    start.u32(device);
    start.u32(sink);
    ASSERT_TRUE((raw->ch->send(start)).ok());
    // The reply shows that the start has been handled, so the enqueue below is not sent too early.
    ASSERT_EQ(raw->next({mediaio::wire::Type::reply}), mediaio::wire::Type::reply);
    // The block has the device's real size, which leaves the declared pixel format as the only
    // thing wrong with it.
    auto block = mediaio::Surface::create(64, 36, 1);
    ASSERT_TRUE(block);
    const auto& g = block->geometry();
    // Describes the shared block first, then the frame in it: format, size, a duration of 1/60
    // second and the host time.
    mediaio::wire::Writer w(mediaio::wire::Type::enqueue);
    w.u32(sink);
    w.u64(g.pool_id);
    w.u32(g.count);
    w.i32(g.width);
    w.i32(g.height);
    w.u32(g.bytes_per_row);
    w.u64(g.stride);
    w.u32(mediaio::fourcc("RGBA"));  // the block's pixel format
    w.u32(0);                        // buffer index
    w.u8(1);                         // the block's descriptor comes with this message
    w.u32(mediaio::fourcc("RGBA"));
    w.i32(64);
    w.i32(36);
    w.i64(1);
    w.i32(60);
    w.u64(dispatch::now_ns());
    w.u64(0);
    // The descriptor travels with the message, as the flag written above announces.
    ASSERT_TRUE((raw->ch->send(w, block->share_fd())).ok());
    // next() throws away what it skips, so these two lines also require the release to come before
    // the consumed message.
    EXPECT_EQ(raw->next({mediaio::wire::Type::release}), mediaio::wire::Type::release);
    EXPECT_EQ(raw->next({mediaio::wire::Type::consumed}), mediaio::wire::Type::consumed);
    raw.reset();
    EXPECT_LT(longest_gap(*watching_f.value(), 30), 500'000'000ull);
  }

  // Every peer has gone and the devices are removed: every descriptor they cost is closed.
  watching_e.value().reset();
  viewer.reset();
  // Removes d, e and f; the default device stays even with an empty list. That is the state in
  // which the baseline was taken.
  ASSERT_TRUE((write("[]")).ok());
  // Polled, because the extension closes its side some time after the peers have gone.
  EXPECT_TRUE(eventually([&] { return ext->descriptor_count() == baseline; }))
      << ext->descriptor_count() << " descriptors, " << baseline << " at the start:\n"
      << ext->descriptor_list() << "at the start:\n"
      << at_start;
  EXPECT_EQ(devices().size(), 1u);
}

// Answers of extension requests, one at a time.
struct Answers final : mediaio::ExtensionRequestDelegate {
  // Guards `seen`, which the callbacks write and the test thread reads.
  std::mutex m;
  std::vector<std::string> seen;
  dispatch::Semaphore got;

  void note(std::string what) {
    {
      std::lock_guard lk(m);
      seen.push_back(std::move(what));
    }
    // Signalled after the text is stored, so a woken next() finds it there.
    got.signal();
  }
  // Agrees to a replacement without noting it, so it does not count as an answer.
  mediaio::ReplacementAction replacing(const std::shared_ptr<mediaio::ExtensionRequest>&,
                                       const mediaio::ExtensionProperties&,
                                       const mediaio::ExtensionProperties&) override {
    return mediaio::ReplacementAction::replace;
  }
  void needs_user_approval(const std::shared_ptr<mediaio::ExtensionRequest>&) override {
    note("approval");
  }
  void finished(const std::shared_ptr<mediaio::ExtensionRequest>&,
                mediaio::RequestResult r) override {
    note("finished " + std::to_string(static_cast<int>(r)));
  }
  void failed(const std::shared_ptr<mediaio::ExtensionRequest>&,
              const mediaio::ExtensionError& e) override {
    note("failed " + e.description);
  }
  void found_properties(const std::shared_ptr<mediaio::ExtensionRequest>&,
                        const std::vector<mediaio::ExtensionProperties>&) override {
    note("found");
  }
  std::string next() {
    if (!got.wait_for(10s)) return "(no answer)";
    std::lock_guard lk(m);
    // Gives the latest answer, not the oldest unread one, so each request's answer has to be
    // fetched before the next request is submitted.
    return seen.back();
  }
};

// The manager works the executable's path out from a root folder and the bundle identifier. If the
// build put it elsewhere, an activation from the build tree would not find it.
TEST(ExtensionBundle, TheBuildTreeHoldsTheExecutableWhereTheManagerLooks) {
  EXPECT_EQ(std::string(BC_EXTENSION_EXE),
            mediaio::ExtensionManager::executable_path(
                mediaio::ExtensionManager::bundle_path(BC_BUILD_ROOT, kBundleIdentifier),
                kBundleIdentifier));
}

TEST(ExtensionBundle, ActivationStartsTheExtensionAndDeactivationEndsIt) {
  brindlecast_base::testing::TempDir root;
  const std::string service_dir = root.dir("run").string();
  chmod(service_dir.c_str(), 0700);
  const std::string app_root = root.dir("app").string();
  // The installed extension: the real executable, told to serve our folder.
  const std::string exe = mediaio::ExtensionManager::executable_path(
      mediaio::ExtensionManager::bundle_path(app_root, kBundleIdentifier), kBundleIdentifier);
  std::filesystem::create_directories(std::filesystem::path(exe).parent_path());
  // The script sets the folder and then uses exec, so the extension takes over the shell's pid.
  // The process the manager started is then the extension itself and not a shell waiting for it.
  std::ofstream(exe) << "#!/bin/sh\nBRINDLECAST_MEDIAIO_DIR='" << service_dir << "' exec '"
                     << BC_EXTENSION_EXE << "' >/dev/null\n";
  // The stream creates a plain file; it needs the execute bit before it can be started.
  chmod(exe.c_str(), 0755);

  mediaio::ExtensionManager manager(mediaio::ManagerSettings{app_root, service_dir, 3000ms});
  auto queue = dispatch::Queue::serial("test.answers");
  auto answers = std::make_shared<Answers>();
  auto activation = mediaio::ExtensionRequest::activation(kBundleIdentifier, queue);
  activation->delegate = answers;
  manager.submit(activation);
  ASSERT_EQ(answers->next(), "finished 0");
  mediaio::ServiceClient client(mediaio::ServiceSettings{service_dir});
  // A finished activation need not mean that the service already answers, so the device is polled
  // for.
  EXPECT_TRUE(eventually([&] { return mediaio::find_device(client, kBaseUid).ok(); }));

  auto deactivation = mediaio::ExtensionRequest::deactivation(kBundleIdentifier, queue);
  deactivation->delegate = answers;
  manager.submit(deactivation);
  ASSERT_EQ(answers->next(), "finished 0");
  EXPECT_FALSE(manager.running_pid(kBundleIdentifier));
  // It ended cleanly: it removed its socket on the way out.
  EXPECT_FALSE(std::filesystem::exists(service_dir + "/" + mediaio::kSocketName));
  // The queue is serial, so this empty block runs after the callbacks queued before it. None of
  // them can then still be using the test's objects when they are destroyed.
  queue->sync([] {});
}

}  // namespace
}  // namespace brindlecast_extension
