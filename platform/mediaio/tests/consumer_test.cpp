/*
 * Tests Consumer inside one process, with a LocalHost standing between an echo provider and the
 * client side. Frames are sent straight into the provider's source stream and read from the
 * consumer's queue. The cases cover device lookup, the drop of old frames, the release of unread
 * frames on closing, and the handler that announces new ones.
 */
#include "mediaio/consumer.h"

#include <gtest/gtest.h>

#include <atomic>

#include "dispatch/clock.h"
#include "dispatch/queue.h"
#include "dispatch/semaphore.h"
#include "echo_provider.h"
#include "media_assert.h"

namespace brindlecast_platform::mediaio {
namespace {

using namespace std::chrono_literals;

TEST(Consumer, ListsDevicesAndReadsTheOutputStream) {
  LocalHost host(ProviderInfo{"BrindleCast", "BrindleCast"});
  auto a = testing::EchoProvider::publish(host, "AAAAAAAA-0000-4000-8000-000000000001", "One", 64,
                                          32, 30);
  auto b = testing::EchoProvider::publish(host, "BBBBBBBB-0000-4000-8000-000000000002", "Two", 32,
                                          16, 24);
  std::shared_ptr<Host> client = host.connect();
  auto all = list_devices(*client);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].name, "One");
  EXPECT_EQ(all[1].name, "Two");
  EXPECT_EQ(all[1].format.frame_duration, (Duration{1, 24}));
  EXPECT_NE(all[0].sink_stream, kNoObject);
  // The device was published with an upper-case uid, so this also checks that the lookup ignores
  // case.
  EXPECT_EQ(find_device(*client, "bbbbbbbb-0000-4000-8000-000000000002").value().id, all[1].id);
  EXPECT_EQ(find_device(*client, "CCCCCCCC-0000-4000-8000-000000000003"), MediaError::bad_object);

  {
    auto consumer = Consumer::open(client, "BBBBBBBB-0000-4000-8000-000000000002", 2);
    ASSERT_TRUE(consumer.ok());
    // Opening the consumer is enough to start the stream; no separate start call is made.
    EXPECT_EQ(b->source_starts.load(), 1);
    auto frame = PixelBuffer::create(32, 16);
    // The three sends carry pts 0, 1, 2 and host times 100, 101, 102. With room for two, the frame
    // at 100 goes, so the first one read has host time 101 and pts 1.
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(Ok(b->source().send(
          make_sample(frame, Duration{1, 24}, static_cast<std::uint64_t>(i)).value(), 100u + i)));
    }
    // Capacity 2: the oldest of the three was dropped.
    EXPECT_EQ(consumer.value()->queue().dropped(), 1u);
    auto first = consumer.value()->next(dispatch::deadline_after(5s));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->host_time_ns, 101u);
    EXPECT_EQ(first->timing.pts_ns, 1u);
  }
  EXPECT_EQ(b->source_stops.load(), 1);  // closing the consumer stops the stream
  EXPECT_EQ(Consumer::open(client, "CCCCCCCC-0000-4000-8000-000000000003"), MediaError::bad_object);
}

TEST(Consumer, ClosedConsumerKeepsNoFrame) {
  LocalHost host(ProviderInfo{"BrindleCast", "BrindleCast"});
  auto p = testing::EchoProvider::publish(host, "AAAAAAAA-0000-4000-8000-000000000001", "One", 16,
                                          16, 30);
  std::shared_ptr<Host> client = host.connect();
  auto frame = PixelBuffer::create(16, 16);
  // A weak reference sees the buffer's lifetime without extending it. After the frame is left
  // unread and the local reference is reset, only a leftover reference elsewhere could keep it
  // alive.
  std::weak_ptr<PixelBuffer> sent = frame;
  {
    auto consumer = Consumer::open(client, "AAAAAAAA-0000-4000-8000-000000000001", 4).value();
    ASSERT_TRUE(Ok(p->source().send(make_sample(frame, Duration{1, 30}, 0).value(), 1)));
    EXPECT_EQ(consumer->queue().count(), 1u);
  }
  frame.reset();
  EXPECT_TRUE(sent.expired());  // the closed consumer's unread frame went with its queue
}

TEST(Consumer, AlteredHandlerHandsFramesToTheReadersQueue) {
  LocalHost host(ProviderInfo{"BrindleCast", "BrindleCast"});
  auto p = testing::EchoProvider::publish(host, "AAAAAAAA-0000-4000-8000-000000000001", "One", 16,
                                          16, 30);
  auto consumer = Consumer::open(host.connect(), "AAAAAAAA-0000-4000-8000-000000000001").value();
  auto reader = dispatch::Queue::serial("ruru.camera");
  dispatch::Semaphore got;
  std::atomic<bool> on_reader{false};
  // The handler only posts work to the reader's queue; the dequeue itself happens there, which
  // is_current confirms.
  consumer->queue().set_altered_handler([&] {
    reader->async([&] {
      if (auto f = consumer->queue().dequeue()) {
        on_reader = reader->is_current() && f->image->width() == 16;
        got.signal();
      }
    });
  });
  ASSERT_TRUE(Ok(
      p->source().send(make_sample(PixelBuffer::create(16, 16), Duration{1, 30}, 0).value(), 1)));
  ASSERT_TRUE(got.wait_for(5s));
  EXPECT_TRUE(on_reader);
  // The handler and the posted block refer to this test's locals. Clearing the handler first stops
  // new posts, and the empty sync then waits for blocks already on the serial queue, so none runs
  // after those locals are gone.
  consumer->queue().set_altered_handler({});
  reader->sync([] {});
}

}  // namespace
}  // namespace brindlecast_platform::mediaio
