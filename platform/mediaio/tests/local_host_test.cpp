/*
 * Exercises an in-process media host and its pixel buffer pool through the calls that clients and
 * providers make. The fixture publishes an echo device, connects one client and looks up the
 * object ids; a buffer then travels from the pool through a sample and the sink queue to the
 * provider, and back out on the source stream to clients that started it. Work queued on the
 * host's client queue finishes asynchronously, so tests drain it with flush() before they read
 * results that depend on it. The pool tests at the end need no host and follow capacity, reuse,
 * growth and shrinking.
 */
#include "mediaio/local_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <thread>

#include "base/testing/manual_clock.h"
#include "dispatch/semaphore.h"
#include "echo_provider.h"
#include "media_assert.h"
#include "support/faulty_host.h"
#include "support/provider_restart.h"

namespace brindlecast_platform::mediaio {
namespace {

using namespace std::chrono_literals;
using testing::EchoProvider;
using testing::FaultyHost;
using testing::kControlSelector;

// The uid is the stable name of the device: it stays the same when the device is published again
// or the provider restarts, while the object ids change.
constexpr const char* kUid = "8068CC6B-4E07-4652-B209-09CA6B99AAE5";

// A field left at kNoObject means that the lookup did not find that object, which some tests
// expect.
struct Found {
  ObjectId device = kNoObject, source = kNoObject, sink = kNoObject;
};

// Walks from the system object to the devices and then to the streams of the matching one. It
// takes any Host, so the same lookup works on a plain client and on a FaultyHost that hides
// streams. The results are unwrapped without a check, so call it only where the queries themselves
// must succeed.
Found find(Host& host, const std::string& uid) {
  Found f;
  auto devs = host.get_ids(kSystemObject, selector::kDevices);
  for (ObjectId d : devs.value()) {
    if (host.get_string(d, selector::kDeviceUID).value() != uid) continue;
    f.device = d;
    for (ObjectId s : host.get_ids(d, selector::kStreams).value()) {
      // Any direction other than sink is filed as the source; with two streams of one direction
      // the last one listed would win.
      const auto dir = host.get_u32(s, selector::kDirection).value();
      (dir == static_cast<std::uint32_t>(Direction::sink) ? f.sink : f.source) = s;
    }
  }
  return f;
}

// Returns null when the pool has no free buffer. Otherwise byte i is seed + 7 * i modulo 256, so
// seed 9 gives 9, 16, 23 and so on. Two different seeds differ at every position, so a stale or
// mixed-up frame cannot compare equal.
std::shared_ptr<PixelBuffer> filled(PixelBufferPool& pool, std::uint8_t seed) {
  auto b = pool.take();
  if (!b) return b;
  for (std::size_t i = 0; i < b->data_size(); ++i)
    b->mutable_data()[i] = static_cast<std::uint8_t>(seed + i * 7);
  return b;
}

// Unwraps the result of make_sample directly, so a failure there is not reported as a test error
// of its own. The duration matches the 30 frames per second the fixture publishes.
SampleBuffer sample_of(std::shared_ptr<PixelBuffer> b) {
  return make_sample(std::move(b), Duration{1, 30}, dispatch::now_ns()).value();
}

class LocalHostTest : public ::testing::Test {
 protected:
  // A fatal assertion here keeps the test body from running, so tests may use client, ids and pool
  // without checking them again.
  void SetUp() override {
    provider = EchoProvider::publish(host, kUid, "BrindleCast Camera", 64, 32, 30);
    ASSERT_TRUE(provider);
    client = host.connect();
    ids = find(*client, kUid);
    ASSERT_NE(ids.device, kNoObject);
    pool = PixelBufferPool::create(64, 32);
    ASSERT_TRUE(pool);
  }
  // Waits until every item queued on the client queue so far has run.
  void flush() {
    // The empty block runs only after the items ahead of it. Work that one of those items queues
    // in turn can land behind it, which is why some tests flush several times in a row.
    host.client_queue()->sync([] {});
  }

  // Members are destroyed in reverse order, so the pool, the client and the provider handle go
  // before the host they were used with.
  LocalHost host{ProviderInfo{"BrindleCast", "BrindleCast"}};
  std::shared_ptr<EchoProvider> provider;
  std::shared_ptr<Host> client;
  Found ids;
  std::shared_ptr<PixelBufferPool> pool;
};

TEST_F(LocalHostTest, PublishesDevicesStreamsAndTheirProperties) {
  auto devs = client->get_ids(kSystemObject, selector::kDevices);
  ASSERT_TRUE(devs.ok());
  ASSERT_EQ(devs.value().size(), 1u);
  // The property is an array of object ids: one device, four bytes.
  EXPECT_EQ(client->property_data_size(kSystemObject, PropertyAddress{selector::kDevices}).value(),
            4u);
  EXPECT_EQ(client->get_string(ids.device, selector::kName).value(), "BrindleCast Camera");
  EXPECT_EQ(client->get_string(ids.device, selector::kManufacturer).value(), "BrindleCast");
  EXPECT_EQ(client->get_string(ids.device, selector::kModelUID).value(), "Echo Camera");
  EXPECT_EQ(client->get_u32(ids.device, selector::kTransportType).value(), kTransportVirtual);
  EXPECT_EQ(client->get_string(ids.source, selector::kName).value(), "BrindleCast Camera Video");
  EXPECT_EQ(client->get_string(ids.sink, selector::kName).value(), "BrindleCast Camera Sink");
  const auto format = client->get_format(ids.sink);
  ASSERT_TRUE(format.ok());
  EXPECT_EQ(format.value(), (StreamFormat{VideoFormat{kPixelFormatBGRA, 64, 32}, Duration{1, 30}}));
  EXPECT_EQ(client->get_u32(ids.sink, selector::kQueueCapacity).value(), 3u);

  struct Case {
    ObjectId object;
    std::uint32_t sel;
    MediaError expected;
  };
  // An unknown object is reported as such even for a selector that exists elsewhere. On a known
  // object the selector must belong to that kind of object: the sink has a queue capacity but the
  // source does not, and devices and streams have a name but the system object does not.
  const Case cases[] = {
      {9999, selector::kName, MediaError::bad_object},
      {ids.device, fourcc("zzzz"), MediaError::unknown_property},
      {ids.source, selector::kQueueCapacity, MediaError::unknown_property},
      {kSystemObject, selector::kName, MediaError::unknown_property},
  };
  for (const auto& c : cases)
    EXPECT_EQ(client->get_property(c.object, PropertyAddress{c.sel}), c.expected);
}

TEST_F(LocalHostTest, CustomPropertyIsReadAndWrittenThroughTheProvider) {
  const PropertyAddress control{kControlSelector};
  EXPECT_EQ(client->get_string(ids.device, kControlSelector).value(), "[]");
  EXPECT_TRUE(Ok(
      client->set_property(ids.device, control, PropertyValue(std::string("[{\"id\":\"a\"}]")))));
  EXPECT_EQ(provider->control(), "[{\"id\":\"a\"}]");
  EXPECT_EQ(client->get_string(ids.device, kControlSelector).value(), "[{\"id\":\"a\"}]");
  // The property holds text, so a number is turned down for its type, not for being read-only.
  EXPECT_EQ(client->set_property(ids.device, control, PropertyValue(std::uint32_t{3})),
            MediaError::bad_value);
  // The name can be read but not written, even with a value of the right type.
  EXPECT_EQ(client->set_property(ids.device, PropertyAddress{selector::kName},
                                 PropertyValue(std::string("x"))),
            MediaError::not_settable);
  // The injected fault fails exactly the next write.
  auto faulty = std::make_shared<FaultyHost>(client);
  faulty->refuse_property_writes(1);
  EXPECT_EQ(faulty->set_property(ids.device, control, PropertyValue(std::string("[]"))),
            MediaError::refused);
  // The older text is still there, so the refused write never reached the provider.
  EXPECT_EQ(provider->control(), "[{\"id\":\"a\"}]");
  EXPECT_TRUE(Ok(faulty->set_property(ids.device, control, PropertyValue(std::string("[]")))));
  EXPECT_EQ(provider->control(), "[]");
}

TEST_F(LocalHostTest, ObjectIdsAreNeverReused) {
  // Starts with the fixture's three ids and gains three per round, twelve in the end. Each id is
  // checked before it is added, so duplicates within one round are caught too.
  std::vector<ObjectId> seen = {ids.device, ids.source, ids.sink};
  for (int round = 0; round < 3; ++round) {
    // The old device has to go before the same uid is published again, or the lookup by uid would
    // find two devices.
    ASSERT_TRUE(Ok(host.remove_device(*provider->device)));
    // The provider still holds its device object after the removal; only the id is withdrawn.
    EXPECT_EQ(provider->device->id(), kNoObject);
    provider = EchoProvider::publish(host, kUid, "BrindleCast Camera", 64, 32, 30);
    const Found f = find(*client, kUid);
    for (ObjectId id : {f.device, f.source, f.sink}) {
      EXPECT_EQ(std::count(seen.begin(), seen.end(), id), 0) << id;
      seen.push_back(id);
    }
  }
}

TEST_F(LocalHostTest, FullSinkQueueAnswersAtOnceAndConsumingMakesRoom) {
  auto q = client->sink_queue(ids.sink);
  ASSERT_TRUE(q.ok());
  EXPECT_EQ(q.value()->capacity(), 3u);
  // Started, but the provider does not consume yet: the queue fills.
  provider->hold_sink = true;
  // The hold is set before the start, since a started sink without it would begin to drain the
  // queue at once.
  ASSERT_TRUE(Ok(client->start_stream(ids.device, ids.sink)));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(Ok(q.value()->enqueue(sample_of(filled(*pool, 1)))));
  EXPECT_EQ(q.value()->count(), 3u);
  // A pool has at least four buffers, so this fourth take succeeds and the refusal comes from the
  // queue, not from an empty pool.
  EXPECT_EQ(q.value()->enqueue(sample_of(filled(*pool, 1))), MediaError::queue_full);
  // Consuming takes all three; the queue empties.
  provider->resume_sink();
  flush();
  flush();
  flush();
  EXPECT_EQ(provider->received.load(), 3u);
  EXPECT_EQ(q.value()->count(), 0u);
  EXPECT_TRUE(Ok(q.value()->enqueue(sample_of(filled(*pool, 1)))));
}

TEST_F(LocalHostTest, ConsumeWaitsForABufferAndHandsOverTheSameBuffer) {
  ClientId me = 0;
  provider->refuse_authorization = false;
  provider->hold_sink = true;  // the provider's own loop does not run: the test consumes by hand
  ASSERT_TRUE(Ok(client->start_stream(ids.device, ids.sink)));
  // The provider notes which client started the sink. Its field begins at 0, so a nonzero id shows
  // that the start reached it; consume needs that id.
  me = provider->client;
  ASSERT_NE(me, 0u);
  flush();
  dispatch::Semaphore got;
  std::optional<SampleBuffer> taken;
  // Starts as an error, so the later success can only come from the callback.
  MediaStatus status = MediaError::refused;
  // The callback writes to locals of this test by reference and signals last, so status and taken
  // may be read only after the wait on got.
  provider->sink().consume(me, [&](MediaResult<SampleBuffer> s) {
    status = status_of(s);
    if (s) taken = std::move(s.value());
    got.signal();
  });
  // Lets a wrongly early answer run first; without this the zero wait below could miss it.
  flush();
  EXPECT_FALSE(got.wait_for(0ns));  // nothing enqueued yet: no answer, never an empty one
  auto q = client->sink_queue(ids.sink).value();
  auto buffer = filled(*pool, 9);
  // Kept only to compare addresses, because the move below gives the owning pointer away.
  const PixelBuffer* raw = buffer.get();
  ASSERT_TRUE(Ok(q->enqueue(sample_of(std::move(buffer)))));
  ASSERT_TRUE(got.wait_for(5s));
  EXPECT_TRUE(Ok(status));
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->image.get(), raw);  // no copy
  EXPECT_EQ(q->count(), 0u);
}

TEST_F(LocalHostTest, SourceFramesGoToEveryClientThatStartedIt) {
  auto second = host.connect();
  // This client opens a queue but never starts the stream, to show that the queue alone brings no
  // frames.
  auto idle = host.connect();
  auto q1 = client->source_queue(ids.source, 4).value();
  auto q2 = second->source_queue(ids.source, 4).value();
  auto q3 = idle->source_queue(ids.source, 4).value();
  ASSERT_TRUE(Ok(client->start_stream(ids.device, ids.source)));
  ASSERT_TRUE(Ok(second->start_stream(ids.device, ids.source)));
  EXPECT_EQ(provider->source_starts.load(), 1);  // started once for both clients
  auto frame = sample_of(filled(*pool, 3));
  // The arbitrary host time 1234 must arrive unchanged at the receiver.
  ASSERT_TRUE(Ok(provider->source().send(frame, 1234)));
  auto a = q1->wait(dispatch::deadline_after(5s));
  auto b = q2->wait(dispatch::deadline_after(5s));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->image.get(), frame.image.get());
  EXPECT_EQ(a->host_time_ns, 1234u);
  EXPECT_EQ(q3->count(), 0u);
  // The second client still uses the stream, so the provider hears nothing yet; only the last stop
  // is passed on.
  ASSERT_TRUE(Ok(client->stop_stream(ids.device, ids.source)));
  EXPECT_EQ(provider->source_stops.load(), 0);
  ASSERT_TRUE(Ok(second->stop_stream(ids.device, ids.source)));
  EXPECT_EQ(provider->source_stops.load(), 1);
}

TEST_F(LocalHostTest, EndToEndFramesArriveByteForByte) {
  auto sink = client->sink_queue(ids.sink).value();
  auto out = client->source_queue(ids.source, 8).value();
  ASSERT_TRUE(Ok(client->start_stream(ids.device, ids.source)));
  ASSERT_TRUE(Ok(client->start_stream(ids.device, ids.sink)));
  // Each frame is awaited before the next is sent, so neither the sink's three places nor the
  // eight of the source queue can run out.
  for (std::uint8_t seed = 0; seed < 10; ++seed) {
    auto b = filled(*pool, seed);
    ASSERT_TRUE(b);
    // The bytes are copied first because the enqueue takes the buffer away.
    std::vector<std::uint8_t> expected(b->data(), b->data() + b->data_size());
    ASSERT_TRUE(Ok(sink->enqueue(sample_of(std::move(b)))));
    auto got = out->wait(dispatch::deadline_after(5s));
    ASSERT_TRUE(got);
    ASSERT_EQ(got->image->data_size(), expected.size());
    EXPECT_EQ(std::memcmp(got->image->data(), expected.data(), expected.size()), 0);
  }
}

TEST_F(LocalHostTest, RefusedAuthorizationAndEnqueueFaults) {
  provider->refuse_authorization = true;
  EXPECT_EQ(client->start_stream(ids.device, ids.sink), MediaError::not_authorized);
  // A refused client does not count as a start for the provider.
  EXPECT_EQ(provider->sink_starts.load(), 0);
  auto faulty = std::make_shared<FaultyHost>(client);
  // The queue comes from the faulty wrapper while the stream is started on the client it wraps;
  // both act for the same session, so that start covers this queue.
  auto q = faulty->sink_queue(ids.sink).value();
  provider->refuse_authorization = false;
  ASSERT_TRUE(Ok(client->start_stream(ids.device, ids.sink)));
  faulty->refuse_enqueues(1);
  EXPECT_EQ(q->enqueue(sample_of(filled(*pool, 1))), MediaError::refused);
  // The refused sample must not take up a place in the queue.
  EXPECT_EQ(q->count(), 0u);
  EXPECT_TRUE(Ok(q->enqueue(sample_of(filled(*pool, 1)))));
  // The first argument has to be the device that owns the stream; a valid id of another kind of
  // object does not do.
  EXPECT_EQ(client->start_stream(ids.source, ids.sink),
            MediaError::bad_object);  // stream of another object
}

TEST_F(LocalHostTest, ASinkTakesBuffersOnlyFromAClientThatStartedIt) {
  auto q = client->sink_queue(ids.sink).value();
  EXPECT_EQ(q->enqueue(sample_of(filled(*pool, 1))), MediaError::refused) << "never started";
  // Nobody has started the sink, so the id the provider holds belongs to no connected client. That
  // gets a different answer from a connected client that has not started the stream.
  EXPECT_EQ(host.may_enqueue(provider->client, ids.sink), MediaError::client_gone);
  ASSERT_TRUE(Ok(client->start_stream(ids.device, ids.sink)));
  EXPECT_TRUE(Ok(q->enqueue(sample_of(filled(*pool, 1)))));
  // Lets the provider take the accepted buffer before the stop, so that the count at the end is
  // exactly one.
  flush();
  ASSERT_TRUE(Ok(client->stop_stream(ids.device, ids.sink)));
  EXPECT_EQ(q->enqueue(sample_of(filled(*pool, 1))), MediaError::refused) << "stopped again";
  EXPECT_EQ(q->count(), 0u);
  flush();
  EXPECT_EQ(provider->received.load(), 1u);
}

TEST_F(LocalHostTest, ClientThatLeavesIsCleanedUp) {
  ASSERT_TRUE(Ok(client->start_stream(ids.device, ids.sink)));
  flush();
  // The queue is kept past the end of its client, to see what it answers then.
  auto q = client->sink_queue(ids.sink).value();
  EXPECT_EQ(provider->sink_starts.load(), 1);
  client.reset();  // the session ends: streams stop, the waiting consume is answered
  flush();
  flush();
  EXPECT_EQ(provider->sink_stops.load(), 1);
  EXPECT_FALSE(provider->consuming);
  EXPECT_EQ(q->enqueue(sample_of(filled(*pool, 1))), MediaError::client_gone);
}

TEST_F(LocalHostTest, RemovedDeviceDisappearsForClients) {
  // Fetched while the device still exists: a queue handed out earlier must report the removal
  // itself.
  auto q = client->sink_queue(ids.sink).value();
  ASSERT_TRUE(Ok(host.remove_device(*provider->device)));
  EXPECT_TRUE(client->get_ids(kSystemObject, selector::kDevices).value().empty());
  EXPECT_EQ(q->enqueue(sample_of(filled(*pool, 1))), MediaError::bad_object);
  EXPECT_EQ(provider->source().send(sample_of(filled(*pool, 1)), 0), MediaError::bad_object);
}

TEST_F(LocalHostTest, ProviderRestartChangesObjectIdsAndStopsStreams) {
  ASSERT_TRUE(Ok(client->start_stream(ids.device, ids.sink)));
  testing::restart_provider(host);
  flush();
  EXPECT_EQ(provider->sink_stops.load(), 1);
  // Clients find the device again by its uid, as the ids they remembered no longer lead anywhere.
  const Found after = find(*client, kUid);
  ASSERT_NE(after.device, kNoObject);
  EXPECT_NE(after.device, ids.device);
  EXPECT_NE(after.sink, ids.sink);
  EXPECT_EQ(client->get_property(ids.device, PropertyAddress{selector::kName}),
            MediaError::bad_object);
  EXPECT_EQ(provider->device->id(), after.device);  // the provider's handles follow
  EXPECT_TRUE(Ok(client->start_stream(after.device, after.sink)));
}

TEST_F(LocalHostTest, DelayedStreamsAppearLater) {
  constexpr const char* kLate = "AAAAAAAA-0000-4000-8000-000000000001";
  // Time moves only through advance(), so the test hits the exact moment without sleeping.
  brindlecast_base::testing::ManualClock clock;
  FaultyHost view(client, clock);
  // Hidden before the device is published, so there is no instant at which the view shows the
  // streams.
  view.hide_streams(kLate, clock.now() + 200ms);
  auto late = EchoProvider::publish(host, kLate, "Late", 64, 32, 30);
  ASSERT_TRUE(late);
  Found f = find(view, kLate);
  ASSERT_NE(f.device, kNoObject);  // the device is there at once ...
  EXPECT_EQ(f.sink, kNoObject);    // ... its streams are not
  // Taken from the provider's side, which knows the id already, so the view can be asked for a
  // stream it still hides.
  const ObjectId sink = late->sink().id();
  EXPECT_EQ(view.get_property(sink, PropertyAddress{selector::kName}), MediaError::bad_object);
  EXPECT_EQ(view.start_stream(f.device, sink), MediaError::bad_object);
  // One millisecond short of the 200; the next step lands exactly on the limit, and the streams
  // must show at that point, not after it.
  clock.advance(199ms);
  EXPECT_EQ(find(view, kLate).sink, kNoObject);
  clock.advance(1ms);
  f = find(view, kLate);
  EXPECT_EQ(f.sink, sink);
  EXPECT_NE(f.source, kNoObject);
  EXPECT_TRUE(Ok(view.start_stream(f.device, f.sink)));
}

TEST(PixelBufferPool, HoldsAtLeastFourAndRecyclesOnlyReleasedBuffers) {
  auto pool = PixelBufferPool::create(1280, 720, 2);
  ASSERT_TRUE(pool);
  // Two buffers were asked for; the minimum of four applies.
  EXPECT_EQ(pool->capacity(), 4u);
  std::vector<std::shared_ptr<PixelBuffer>> held;
  for (int i = 0; i < 4; ++i) held.push_back(pool->take());
  for (auto& b : held) ASSERT_TRUE(b);
  // 1280 pixels of four bytes make 5120, already a multiple of 64, so the row has no padding.
  EXPECT_EQ(held[0]->bytes_per_row(), 5120u);
  EXPECT_EQ(pool->take(), nullptr);  // exhausted
  EXPECT_EQ(pool->in_use(), 4u);
  // With the other three still held, the buffer released below is the only free one, so the next
  // take must return this address.
  const std::uint8_t* second = held[1]->data();
  held.erase(held.begin() + 1);
  auto again = pool->take();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->data(), second);  // the released buffer is reused, nothing new is allocated
  held.clear();
  again.reset();
  EXPECT_EQ(pool->in_use(), 0u);
  EXPECT_NE(pool->take(), nullptr);
}

TEST(PixelBufferPool, GrowsByItsStepUpToItsCapWhileEveryBufferIsHeld) {
  struct Case {
    std::uint32_t first, max, step;
    std::vector<std::uint32_t> capacities;  // after each take that needed a new buffer
  };
  // In the first row the sixth take finds the five buffers in use and grows the pool by 4 to 9,
  // the tenth to 13, and the fourteenth to 16, because 17 would pass the cap. In the last row a
  // step of 10 is cut from 14 to 7 in the same way.
  const Case cases[] = {
      {5, 16, 4, {5, 5, 5, 5, 5, 9, 9, 9, 9, 13, 13, 13, 13, 16, 16, 16}},
      {4, 0, 4, {4, 4, 4, 4}},        // no growth asked for: a fixed pool
      {6, 4, 4, {6, 6, 6, 6, 6, 6}},  // a cap below the first block is the first block
      {4, 7, 10, {4, 4, 4, 4, 7, 7, 7}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.first << " up to " << c.max << " by " << c.step);
    // The last growth value is the number of takes after which an unused grown block goes back;
    // 1000 is far beyond what this test makes, so nothing shrinks here.
    auto pool = PixelBufferPool::create(32, 8, c.first, PoolGrowth{c.max, c.step, 1000});
    ASSERT_TRUE(pool);
    // Each list has one entry per successful take, so its length is also the expected cap.
    const std::uint32_t cap = static_cast<std::uint32_t>(c.capacities.size());
    EXPECT_EQ(pool->max_capacity(), cap);
    std::vector<std::shared_ptr<PixelBuffer>> held;
    for (std::uint32_t i = 0; i < cap; ++i) {
      held.push_back(pool->take());
      ASSERT_TRUE(held.back()) << "take " << i;
      EXPECT_EQ(pool->capacity(), c.capacities[i]) << "take " << i;
      // Fills the whole buffer with its own number. The check runs only after all are filled, so
      // an overlap with a later buffer would show in the byte it reads.
      std::memset(held.back()->mutable_data(), static_cast<int>(i), held.back()->data_size());
    }
    EXPECT_EQ(pool->take(), nullptr);  // at the cap nothing more is had
    EXPECT_EQ(pool->in_use(), cap);
    // Every buffer is its own memory: none was written over by a later one.
    for (std::uint32_t i = 0; i < cap; ++i) {
      EXPECT_EQ(held[i]->data()[held[i]->data_size() - 1], static_cast<std::uint8_t>(i));
    }
    held.pop_back();
    EXPECT_NE(pool->take(), nullptr);  // a buffer back is a buffer to take
  }
  // A cap above the limit fails the creation with null instead of being lowered to the limit.
  EXPECT_EQ(PixelBufferPool::create(32, 8, 4, PoolGrowth{kMaxPoolCount + 1}), nullptr);
}

TEST(PixelBufferPool, AGrownBlockGoesBackOnceItStayedUnusedAndTheFirstStays) {
  // Four buffers at first, growing by 4 up to 12, so a full pool is one first block and two grown
  // ones. A grown block goes back after 3 takes that leave it unused.
  auto pool = PixelBufferPool::create(32, 8, 4, PoolGrowth{12, 4, 3});
  ASSERT_TRUE(pool);
  std::vector<std::shared_ptr<PixelBuffer>> held;
  while (auto b = pool->take()) held.push_back(b);
  ASSERT_EQ(held.size(), 12u);
  // Buffers of one block share a surface, which makes the surface the block's identity.
  const std::shared_ptr<Surface> first = held[0]->surface();
  // Weak pointers, because a strong one here would itself keep the grown blocks alive and hide
  // their release.
  std::vector<std::weak_ptr<Surface>> grown;
  for (const auto& b : held) {
    // The buffers are in the order they were taken, so those of one block stand together and
    // comparing with the last block noted is enough.
    if (b->surface() != first && (grown.empty() || grown.back().lock() != b->surface()))
      grown.push_back(b->surface());
  }
  ASSERT_EQ(grown.size(), 2u);
  // One buffer of the newest block is still out: nothing goes back, however long.
  held.erase(held.begin(), held.end() - 1);
  for (int i = 0; i < 10; ++i) ASSERT_NE(pool->take(), nullptr);
  EXPECT_EQ(pool->capacity(), 12u);
  EXPECT_FALSE(grown[1].expired());
  held.clear();
  // Takes are served by the first block; the newest grown block goes after 3 of them, then the
  // one before it after 3 more.
  std::vector<std::uint32_t> capacities;
  for (int i = 0; i < 7; ++i) {
    auto b = pool->take();
    ASSERT_TRUE(b);
    EXPECT_EQ(b->surface(), first);
    capacities.push_back(pool->capacity());
  }
  // The third take drops the newest block and the sixth the other one. The two leading 12s also
  // show that the ten takes made while one of its buffers was out did not count towards the 3.
  EXPECT_EQ(capacities, (std::vector<std::uint32_t>{12, 12, 8, 8, 8, 4, 4}));
  EXPECT_TRUE(grown[0].expired());  // unmapped: no memory of the grown blocks is left
  EXPECT_TRUE(grown[1].expired());
  EXPECT_EQ(pool->in_use(), 0u);
  // And the pool grows again when the demand comes back.
  while (auto b = pool->take()) held.push_back(b);
  EXPECT_EQ(held.size(), 12u);
}

TEST(PixelBufferPool, BuffersComeBackOnOtherThreadsWhileThePoolGrowsAndShrinks) {
  auto pool = PixelBufferPool::create(16, 4, 4, PoolGrowth{16, 4, 2});
  ASSERT_TRUE(pool);
  // Guards handed and done, which both threads use; kept and the counters belong to one thread
  // each.
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::shared_ptr<PixelBuffer>> handed;
  bool done = false;
  // The holder keeps a changing number of buffers (0 to 11), so the pool keeps growing and
  // giving blocks back while buffers come back on this other thread.
  std::thread holder([&] {
    std::deque<std::shared_ptr<PixelBuffer>> kept;
    std::size_t n = 0;
    for (;;) {
      std::unique_lock lk(m);
      cv.wait(lk, [&] { return done || !handed.empty(); });
      // Reached with an empty queue only when done is set, so buffers handed over before the end
      // are still taken in.
      if (handed.empty()) return;
      kept.push_back(std::move(handed.front()));
      handed.pop_front();
      // The lock is dropped before buffers are let go, so they return to the pool while the main
      // thread may be inside take().
      lk.unlock();
      // The number kept rises by one every 16 buffers: none for the first 16, one for the next 16,
      // up to 11, and from the 193rd buffer it falls back to none, which frees many at once.
      const std::size_t keep = (n++ / 16) % 12;
      while (kept.size() > keep) kept.pop_front();
    }
  });
  std::uint32_t most = 0;
  int had = 0;
  for (int i = 0; i < 4000; ++i) {
    auto b = pool->take();
    most = std::max(most, pool->capacity());
    // Null is a normal result here, when the holder and the queue have the whole cap of 16 in use.
    if (!b) continue;
    ++had;
    b->mutable_data()[0] = static_cast<std::uint8_t>(i);
    std::lock_guard lk(m);
    handed.push_back(std::move(b));
    cv.notify_one();
  }
  {
    // Set under the mutex so the holder cannot check the condition, miss the change and then sleep
    // through the notification.
    std::lock_guard lk(m);
    done = true;
  }
  cv.notify_one();
  // The buffers still kept are released as the holder's function returns, so only after the join
  // must in_use() be zero.
  holder.join();
  EXPECT_GT(had, 0);
  EXPECT_GT(most, 4u);  // it grew
  EXPECT_LE(most, 16u);
  EXPECT_EQ(pool->in_use(), 0u);
}

TEST(PixelBufferPool, RowsAreAlignedAndSizesChecked) {
  struct Case {
    std::int32_t w, h;
    bool ok;
    std::uint32_t bpr;
  };
  // Rows are four bytes a pixel, rounded up to a multiple of 64: 1 pixel gives 4 and so 64, 1000
  // give 4000 and so 4032, and 1920 give 7680, which already fits. A zero side or a width of 16385
  // yields no pool.
  const Case cases[] = {{1, 1, true, 64},  {1000, 10, true, 4032}, {0, 10, false, 0},
                        {10, 0, false, 0}, {16385, 1, false, 0},   {1920, 1080, true, 7680}};
  for (const auto& c : cases) {
    auto p = PixelBufferPool::create(c.w, c.h);
    EXPECT_EQ(static_cast<bool>(p), c.ok) << c.w << "x" << c.h;
    if (p) {
      EXPECT_EQ(p->take()->bytes_per_row(), c.bpr);
    }
  }
}

}  // namespace
}  // namespace brindlecast_platform::mediaio
