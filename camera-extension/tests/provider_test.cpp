// The provider, its devices and streams over the in-process host.
#include "extension/provider.h"

#include <gtest/gtest.h>

#include <set>
#include <algorithm>
#include <thread>

#include "camera_fixtures.h"
#include "dispatch/clock.h"
#include "dispatch/semaphore.h"
#include "extension/log.h"
#include "mediaio/consumer.h"

namespace brindlecast_extension {
namespace {

using namespace std::chrono_literals;
namespace log = brindlecast_core::log;

using testing::cam;
using testing::eventually;
using testing::kBaseUid;
using testing::kControl;
using testing::kUidA;
using testing::kUidB;
using testing::list;
using testing::median_gap;

// Every test gets its own log capture, main queue, provider and connected client. Tests act as an
// outside program would: they write a camera list as text to the default device's control
// property, then read the published devices back through the client. They reach into the provider
// itself only for state a client can't see, such as tick counts or the stored config.
class ProviderTest : public ::testing::Test {
 protected:
  // Writes the control property of the default device and lets the main queue run.
  mediaio::MediaStatus write_value(const mediaio::PropertyValue& value) {
    // The lookup is repeated for every write because a replaced default device keeps its UID but
    // gets a new id, so an id kept from an earlier write could be stale.
    auto d = mediaio::find_device(*client, kBaseUid);
    EXPECT_TRUE(d.ok());
    const auto st = client->set_property(d.value().id, kControl, value);
    // The queue is serial, so this empty block runs only after any replacement the write has
    // queued. Without it, a test could read the devices before the new default device exists.
    main->sync([] {});
    return st;
  }
  mediaio::MediaStatus write(const std::string& text) {
    return write_value(mediaio::PropertyValue(text));
  }

  std::string control() { return testing::control_text(*client); }
  std::map<std::string, mediaio::DeviceEntry> devices() { return testing::devices_by_uid(*client); }

  // Stream starts and received frames also log, at other levels. Keeping only errors, in order,
  // lets tests compare the whole vector and so catch an extra or repeated error.
  std::vector<std::string> errors() {
    std::vector<std::string> out;
    for (const auto& e : cap->events()) {
      if (e.level == log::Level::Error) out.push_back(e.message);
    }
    return out;
  }

  // Declaration order matters. Members are built top to bottom and destroyed in reverse, so the
  // capture covers everything the provider logs, and the queue exists before the provider that
  // takes it and outlives the client.
  log::ScopedCapture cap;
  std::shared_ptr<dispatch::Queue> main = dispatch::Queue::serial("test.main");
  std::shared_ptr<StudioProvider> provider = StudioProvider::create(nullptr, main);
  std::shared_ptr<mediaio::Host> client = provider->provider().connect();
};

TEST_F(ProviderTest, FreshStartPublishesTheDefaultDevice) {
  auto all = devices();
  ASSERT_EQ(all.size(), 1u);
  const auto& d = all.at(kBaseUid);
  EXPECT_EQ(d.name, "BrindleCast Camera");
  EXPECT_EQ(d.manufacturer, "BrindleCast");
  EXPECT_EQ(d.model, "BrindleCast Camera");
  EXPECT_EQ(d.transport, mediaio::fourcc("virt"));
  EXPECT_EQ(d.format, (mediaio::StreamFormat{{mediaio::kPixelFormatBGRA, 1280, 720}, {1, 30}}));
  EXPECT_EQ(client->get_string(d.source_stream, mediaio::selector::kName).value(),
            "BrindleCast Camera Video");
  EXPECT_EQ(client->get_string(d.sink_stream, mediaio::selector::kName).value(),
            "BrindleCast Camera Sink");
  EXPECT_EQ(client->get_u32(d.sink_stream, mediaio::selector::kQueueCapacity).value(), 3u);
  EXPECT_EQ(client->get_format(d.sink_stream).value(), d.format);
  // Before any write the property reads as an empty list, although the default device is already
  // published.
  EXPECT_EQ(control(), "[]");

  auto dev = provider->device("default");
  ASSERT_TRUE(dev);
  EXPECT_EQ(dev->config, baseConfig());
  EXPECT_EQ(dev->ids.source.text(), "8068CC6B-4E07-4652-B209-09CA6B99AAE4");
  EXPECT_EQ(dev->ids.sink.text(), "8068CC6B-4E07-4652-B209-09CA6B99AAE7");
  EXPECT_TRUE(errors().empty());
}

TEST_F(ProviderTest, ListsAddReplaceAndRemoveDevices) {
  // Two cameras, one named by a lower-case UUID.
  std::string lower = kUidB;
  // The cast is needed because std::tolower is undefined for negative values, which a plain char
  // can hold.
  for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  const std::string two =
      list({cam("default", kBaseUid, 1280, 720), cam("a", kUidA), cam("b", lower, 640, 360, 24)});
  EXPECT_TRUE((write(two)).ok());
  auto all = devices();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all.at(kUidA).name, "Cam a");
  // The entry spelt this UUID in lower case, yet the device is found under kUidB, so the published
  // UID doesn't follow the spelling in the list.
  EXPECT_EQ(all.at(kUidB).format,
            (mediaio::StreamFormat{{mediaio::kPixelFormatBGRA, 640, 360}, {1, 24}}));
  EXPECT_EQ(all.at(kUidA).model, "BrindleCast Camera");
  // The property returns the written text exactly, lower-case UUID included, not a list rebuilt
  // from the devices.
  EXPECT_EQ(control(), two);
  // Only the default device carries the control property.
  EXPECT_FALSE(client->get_property(all.at(kUidA).id, kControl).ok());
  EXPECT_FALSE(
      client->set_property(all.at(kUidA).id, kControl, mediaio::PropertyValue(std::string("[]")))
          .ok());
  // Had the refused "[]" been applied, "a" and "b" would be gone and the count would be 1.
  EXPECT_EQ(devices().size(), 3u);

  // The same list again changes no device.
  EXPECT_TRUE((write(two)).ok());
  auto again = devices();
  // A device made again gets a new id, so equal ids show that the same device is still published,
  // which equal names or formats could not.
  for (const auto& [uid, d] : all) EXPECT_EQ(again.at(uid).id, d.id) << uid;

  // The default's size changes: later, on the main queue, a new device with the same UID.
  const std::string bigger =
      list({cam("default", kBaseUid, 1920, 1080), cam("a", kUidA), cam("b", lower, 640, 360, 24)});
  EXPECT_TRUE((write(bigger)).ok());
  auto replaced = devices();
  ASSERT_EQ(replaced.size(), 3u);
  EXPECT_NE(replaced.at(kBaseUid).id, all.at(kBaseUid).id);
  EXPECT_EQ(replaced.at(kBaseUid).format.video,
            (mediaio::VideoFormat{mediaio::kPixelFormatBGRA, 1920, 1080}));
  EXPECT_EQ(control(), bigger);  // the text that caused the replacement
  EXPECT_EQ(replaced.at(kUidA).id, all.at(kUidA).id);

  // "b" changes its rate: removed and made again. "a" is left out: removed.
  const std::string last =
      list({cam("default", kBaseUid, 1920, 1080), cam("b", lower, 640, 360, 30)});
  EXPECT_TRUE((write(last)).ok());
  auto now = devices();
  ASSERT_EQ(now.size(), 2u);
  EXPECT_EQ(now.count(kUidA), 0u);
  // The rate went from 24 to 30 with the same id, UUID and size, so a change of rate alone is
  // enough to replace a device.
  EXPECT_NE(now.at(kUidB).id, all.at(kUidB).id);
  EXPECT_EQ(now.at(kUidB).format.frame_duration, (mediaio::Duration{1, 30}));
  EXPECT_EQ(now.at(kBaseUid).id, replaced.at(kBaseUid).id);

  // A list without "default" leaves the default device and drops every other one.
  EXPECT_TRUE((write("[]")).ok());
  auto empty = devices();
  ASSERT_EQ(empty.size(), 1u);
  // The default stays at 1920x1080 here. An empty list does not bring back the base configuration.
  EXPECT_EQ(empty.at(kBaseUid).id, replaced.at(kBaseUid).id);
  EXPECT_TRUE(errors().empty());
}

TEST_F(ProviderTest, DefaultEntryChanges) {
  struct Case {
    const char* what;
    CameraConfig entry;
    bool replaced;
    const char* error;  // logged, or null
  };
  CameraConfig renamed = cam("default", kBaseUid, 1280, 720);
  renamed.name = "Studio";
  // Each row is one "default" entry applied to the base device. The third is replaced for its
  // 640x360 size, while its UUID is overridden. Width 4000 and fps 0 are ignored without a
  // message, but a UUID that does not parse logs an error.
  const Case cases[] = {
      {"only the name differs", renamed, true, nullptr},
      {"base UID in lower case", cam("default", "8068cc6b-4e07-4652-b209-09ca6b99aae5", 1280, 720),
       false, nullptr},
      {"another UUID keeps the base UID", cam("default", kUidA, 640, 360), true, nullptr},
      {"width 4000", cam("default", kBaseUid, 4000, 720), false, nullptr},
      {"fps 0", cam("default", kBaseUid, 1280, 720, 0), false, nullptr},
      {"a UUID that does not parse", cam("default", "not-a-uuid", 640, 360), false,
       "rejecting camera config default"},
      {"a placeholder colour", cam("default", kBaseUid, 1280, 720, 30, "#00ff00"), true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    cap->clear();
    // The empty list drops the "a" left by the previous row, so its presence later proves that
    // this row's list created it.
    ASSERT_TRUE((write("[]")).ok());
    ASSERT_TRUE((write(list({baseConfig()}))).ok());  // back to the base device
    const auto before = devices().at(kBaseUid);
    // "a" comes after the default entry, so it also shows that a refused default does not stop the
    // entries behind it.
    const std::string text = list({c.entry, cam("a", kUidA)});
    ASSERT_TRUE((write(text)).ok());
    auto after = devices();
    ASSERT_EQ(after.count(kBaseUid), 1u);
    EXPECT_EQ(after.count(kUidA), 1u);  // the other entries are applied in every case
    EXPECT_EQ(after.at(kBaseUid).id != before.id, c.replaced);
    // The whole text is kept even when its default entry was ignored or rejected, so the property
    // can describe a default that differs from the published one.
    EXPECT_EQ(control(), text);
    auto dev = provider->device("default");
    ASSERT_TRUE(dev);
    EXPECT_EQ(dev->config.uuid, kBaseUid);
    if (c.replaced) {
      // The expected config is the entry with only its UUID put back. In the third row kUidA
      // becomes kBaseUid, which also leaves kUidA free for the "a" in the same list.
      CameraConfig want = c.entry;
      want.uuid = kBaseUid;
      EXPECT_EQ(dev->config, want);
      EXPECT_EQ(after.at(kBaseUid).name, c.entry.name);
    }
    EXPECT_EQ(errors(), c.error ? std::vector<std::string>{c.error} : std::vector<std::string>{});
  }
}

TEST_F(ProviderTest, EntriesThatMakeNoDevice) {
  // The first UUID has 10 digits in its last group where 12 are needed, the next entry has a rate
  // of 0, and the third is 2161 high. With the second "b" ignored, five entries give one device
  // beside the default.
  const std::string text =
      list({cam("bad-uuid", "11111111-2222-4333-8444-5555555555"), cam("fps0", kUidA, 320, 180, 0),
            cam("tall", kUidA, 320, 2161), cam("b", kUidB, 320, 180), cam("b", kUidB, 640, 360)});
  EXPECT_TRUE((write(text)).ok());
  auto all = devices();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all.at(kUidB).format.video.width, 320);  // the first entry of an id wins
  EXPECT_TRUE(errors().empty());                     // skipped without a message
}

TEST_F(ProviderTest, RefusedWritesChangeNothing) {
  const std::string good = list({baseConfig(), cam("a", kUidA)});
  ASSERT_TRUE((write(good)).ok());
  const auto before = devices();
  struct Case {
    const char* what;
    mediaio::PropertyValue value;
    bool logged;
  };
  // A refusal covers the whole list. In the UTF-8 row, byte C3 opens a two-byte sequence but a
  // quote mark follows it, so the text is malformed. A value that is not a string is dropped
  // before any parsing error could be logged.
  const Case cases[] = {
      {"not JSON", mediaio::PropertyValue(std::string("[{")), true},
      {"a string width",
       mediaio::PropertyValue(
           std::string(R"([{"id":"a","name":"n","uuid":"u","width":"1","height":1,"fps":1}])")),
       true},
      {"an object", mediaio::PropertyValue(std::string("{}")), true},
      {"not valid UTF-8", mediaio::PropertyValue(std::string("[\"\xc3\"]")), true},
      {"not a string", mediaio::PropertyValue(std::uint32_t{7}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    cap->clear();
    EXPECT_TRUE((write_value(c.value)).ok());  // the writer always hears success
    EXPECT_EQ(control(), good);
    auto after = devices();
    ASSERT_EQ(after.size(), before.size());
    // With the sizes already equal, finding every earlier UID with its old id means the set of
    // devices is exactly as it was.
    for (const auto& [uid, d] : before) EXPECT_EQ(after.at(uid).id, d.id);
    EXPECT_EQ(errors(), c.logged ? std::vector<std::string>{"control property: invalid JSON"}
                                 : std::vector<std::string>{});
  }
  for (const auto& e : cap->events()) {
    EXPECT_EQ(e.target, kBundleIdentifier);
    ASSERT_NE(e.field("category"), nullptr);
    EXPECT_EQ(log::debug_text(*e.field("category")), "\"extension\"");
  }
}

TEST_F(ProviderTest, ReplacementsQueuedBeforeTheMainQueueRunsCollapseIntoTheNewest) {
  const auto before = devices().at(kBaseUid);
  // Parks the main queue on a semaphore, so replacements queued by later writes pile up behind it
  // until the test signals. The block and the caller share ownership, so the semaphore lives until
  // both are done with it.
  auto hold = [&] {
    auto gate = std::make_shared<dispatch::Semaphore>(0);
    main->async([gate] { gate->wait(); });
    return gate;
  };
  // The fixture's write() can't be used here: its sync would wait behind the parked block, and the
  // signal that frees it would never be reached.
  auto raw_write = [&](const std::string& text) {
    auto d = mediaio::find_device(*client, kBaseUid);
    ASSERT_TRUE((client->set_property(d.value().id, kControl, mediaio::PropertyValue(text))).ok());
  };

  // Two changes: only the newest is made.
  auto gate = hold();
  raw_write(list({cam("default", kBaseUid, 640, 360)}));
  raw_write(list({cam("default", kBaseUid, 800, 600)}));
  gate->signal();
  main->sync([] {});
  auto after = devices().at(kBaseUid);
  EXPECT_EQ(after.format.video.width, 800);
  // Making both devices would have used six ids instead of three, so the difference also rules out
  // a short-lived 640x360 device.
  EXPECT_EQ(after.id, before.id + 3);  // one new device (and its two streams) was published

  // A change, then a list asking for what exists: nothing is replaced.
  gate = hold();
  raw_write(list({cam("default", kBaseUid, 1280, 720)}));
  // The device is already 800x600, so this entry needs no work of its own, yet it must still
  // cancel the pending change to 1280x720.
  raw_write(list({cam("default", kBaseUid, 800, 600)}));
  gate->signal();
  main->sync([] {});
  EXPECT_EQ(devices().at(kBaseUid).id, after.id);
}

TEST_F(ProviderTest, SourceStreamSendsThePlaceholderAtTheConfiguredRate) {
  ASSERT_TRUE((write(list({baseConfig(), cam("a", kUidA, 64, 36, 60, "#00ff00")}))).ok());
  auto consumer = mediaio::Consumer::open(client, kUidA, 64);
  ASSERT_TRUE(consumer.ok());
  std::vector<std::uint64_t> times;
  // Kept so that each frame's image can be compared by pointer.
  std::shared_ptr<mediaio::PixelBuffer> placeholder = provider->device("a")->hub->placeholder();
  // Thirteen times give twelve gaps, and their median is hardly moved by a few late ticks.
  while (times.size() < 13) {
    auto f = consumer.value()->next(dispatch::deadline_after(5s));
    ASSERT_TRUE(f);
    EXPECT_EQ(f->image, placeholder);  // the one placeholder, never a copy
    EXPECT_EQ(f->format, (mediaio::VideoFormat{mediaio::kPixelFormatBGRA, 64, 36}));
    EXPECT_EQ(f->timing.duration, (mediaio::Duration{1, 60}));
    EXPECT_EQ(f->timing.pts_ns, f->host_time_ns);
    times.push_back(f->host_time_ns);
  }
  // The timer's rate, told apart from half or twice it; closer bounds would measure the load of
  // the machine running the test rather than the timer.
  const std::uint64_t p = tick_interval_ns(60);
  // The tolerance is 0.4 of the interval. At 60 fps the interval is about 16.7 ms, so medians from
  // 10 to 23.3 ms pass, while twice the rate (8.3 ms) and half of it (33.3 ms) fail.
  EXPECT_NEAR(static_cast<double>(median_gap(times)), static_cast<double>(p),
              static_cast<double>(p) / 2.5);
  // Being the first captured line, it also shows that applying the list logged nothing before the
  // stream started.
  EXPECT_EQ(cap->lines().front(),
            "INFO marrowfieldsoft.brindlecast.cameraextension: source startStream a "
            "category=\"extension\"");

  // Starting twice keeps one timer; after a stop the next start ticks at once.
  auto dev = provider->device("a");
  EXPECT_TRUE(dev->source->running());
  EXPECT_TRUE((dev->source->startStream()).ok());
  consumer.value().reset();
  // The stream was started twice but dropping the one consumer stops it, so starts are not
  // counted. The stop may come a little later, hence the polling.
  EXPECT_TRUE(eventually([&] { return !dev->source->running(); }));
  // Read after the stop, when no timer is running, so a higher value later can only come from the
  // restarted stream.
  const std::uint64_t ticks = dev->source->ticks();
  auto reopened = mediaio::Consumer::open(client, kUidA, 4);
  ASSERT_TRUE(reopened.ok());
  EXPECT_TRUE(reopened.value()->next(dispatch::deadline_after(5s)));
  EXPECT_GT(dev->source->ticks(), ticks);
}

TEST_F(ProviderTest, SinkFramesReachTheSourceByReferenceAndTheSizeIsChecked) {
  ASSERT_TRUE((write(list({baseConfig(), cam("a", kUidA, 64, 36, 60)}))).ok());
  auto entry = mediaio::find_device(*client, kUidA).value();
  auto consumer = mediaio::Consumer::open(client, kUidA, 64);
  ASSERT_TRUE(consumer.ok());
  auto queue = client->sink_queue(entry.sink_stream);
  ASSERT_TRUE(queue.ok());
  // Starting through the client is what authorises the sink. Calling startStream on the sink
  // directly would not make it consume.
  ASSERT_TRUE((client->start_stream(entry.id, entry.sink_stream)).ok());
  auto dev = provider->device("a");
  EXPECT_TRUE(dev->sink->consuming());

  auto pool = mediaio::PixelBufferPool::create(64, 36, 8);
  auto frame = pool->take();
  ASSERT_TRUE(frame);
  // The frame is moved into the sample below, so its address is kept for comparison. Seeing it at
  // the consumer proves the pixels were not copied.
  const mediaio::PixelBuffer* pushed = frame.get();
  auto sample = mediaio::make_sample(std::move(frame), {1, 60}, dispatch::now_ns());
  ASSERT_TRUE((queue.value()->enqueue(std::move(sample.value()))).ok());
  bool seen = false;
  // Placeholders sent before the pushed frame may still arrive first, so the loop looks through up
  // to 200 frames instead of expecting it at once.
  for (int i = 0; i < 200 && !seen; ++i) {
    auto f = consumer.value()->next(dispatch::deadline_after(5s));
    ASSERT_TRUE(f);
    seen = f->image.get() == pushed;
  }
  EXPECT_TRUE(seen);
  EXPECT_EQ(dev->sink->received(), 1);

  // A frame of another size is counted and never sent.
  auto wrong = mediaio::PixelBuffer::create(128, 72);
  const mediaio::PixelBuffer* wrong_ptr = wrong.get();
  ASSERT_TRUE(
      (queue.value()->enqueue(mediaio::make_sample(std::move(wrong), {1, 60}, 0).value())).ok());
  // Waits until the sink has taken the 128x72 frame. Otherwise the five reads below could finish
  // before it was even looked at and prove nothing.
  EXPECT_TRUE(eventually([&] { return dev->sink->received() == 2; }));
  for (int i = 0; i < 5; ++i) {
    auto f = consumer.value()->next(dispatch::deadline_after(5s));
    ASSERT_TRUE(f);
    EXPECT_NE(f->image.get(), wrong_ptr);
  }

  ASSERT_TRUE((client->stop_stream(entry.id, entry.sink_stream)).ok());
  EXPECT_FALSE(dev->sink->consuming());
  std::vector<std::string> lines;
  for (const auto& e : cap->events()) lines.push_back(e.message);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "sink authorized a"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "sink startStream a client=true"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "sink frames received: 1"), lines.end());
  // Two frames were received but only the first count is logged, as the next line is not due until
  // frame 121.
  EXPECT_EQ(std::find(lines.begin(), lines.end(), "sink frames received: 2"), lines.end());
}

TEST_F(ProviderTest, ReceivedBuffersAreLoggedAtTheFirstAndEvery120th) {
  ASSERT_TRUE((write(list({baseConfig(), cam("a", kUidA, 16, 16, 60)}))).ok());
  auto entry = mediaio::find_device(*client, kUidA).value();
  auto queue = client->sink_queue(entry.sink_stream);
  ASSERT_TRUE(queue.ok());
  ASSERT_TRUE((client->start_stream(entry.id, entry.sink_stream)).ok());
  auto dev = provider->device("a");
  auto pool = mediaio::PixelBufferPool::create(16, 16, 8);
  // Stopping at 242, one past the third logged count, shows that the frame after a logged one
  // stays quiet.
  for (int n = 1; n <= 242; ++n) {
    std::shared_ptr<mediaio::PixelBuffer> b;
    ASSERT_TRUE(eventually([&] {
      // Room in the queue is checked before a buffer is taken, so none is taken without a place to
      // go. The pool can also run dry while frames are in use, and then the attempt is repeated.
      return queue.value()->count() < queue.value()->capacity() && (b = pool->take()) != nullptr;
    }));
    ASSERT_TRUE(
        (queue.value()->enqueue(mediaio::make_sample(std::move(b), {1, 60}, 0).value())).ok());
  }
  // The sink takes frames asynchronously, so the log is read only once the last one is counted.
  ASSERT_TRUE(eventually([&] { return dev->sink->received() == 242; }));
  std::vector<std::string> counts;
  for (const auto& e : cap->events()) {
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    if (e.message.rfind("sink frames received: ", 0) == 0) counts.push_back(e.message);
  }
  // A count is logged when one less than it divides by 120: 0, 120 and 240 give 1, 121 and 241.
  // Frames 120 and 240 are not logged.
  EXPECT_EQ(counts,
            (std::vector<std::string>{"sink frames received: 1", "sink frames received: 121",
                                      "sink frames received: 241"}));
}

TEST_F(ProviderTest, SinkStartWithoutAuthorisationDoesNotConsume) {
  auto dev = provider->device("default");
  // The start still reports success, so the status alone does not tell a caller whether the sink
  // is consuming.
  EXPECT_TRUE((dev->sink->startStream()).ok());
  EXPECT_FALSE(dev->sink->consuming());
  std::vector<std::string> lines;
  for (const auto& e : cap->events()) lines.push_back(e.message);
  // Comparing the whole list also shows that no "sink authorized" line was logged, and
  // client=false records that no client was known at the start.
  EXPECT_EQ(lines, std::vector<std::string>{"sink startStream default client=false"});
}

}  // namespace
}  // namespace brindlecast_extension
