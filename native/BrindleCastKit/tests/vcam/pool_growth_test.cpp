// The virtual-camera client's buffer pool against an in-process provider that echoes every
// frame to a video client which keeps what it is given.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "dispatch/clock.h"
#include "echo_provider.h"
#include "mediaio/local_host.h"
#include "vcam.h"

namespace brindlecast_kit::vcam {
namespace {

using namespace std::chrono_literals;
namespace mediaio = brindlecast_platform::mediaio;
namespace dispatch = brindlecast_platform::dispatch;

constexpr const char* kUid = "B5133290-E838-447A-AF48-4D3494ED3D93";
constexpr int kW = 64, kH = 48;

class ClientPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    provider = mediaio::testing::EchoProvider::publish(host, kUid, "Second", kW, kH, 30);
    ASSERT_TRUE(provider);
    ClientSettings settings;
    settings.release_after = 5;
    client = std::make_unique<Client>(host.connect(), settings);
    ASSERT_EQ(client->start(kUid, kW, kH, 30, 1000), 0);
    // The video client: the device's source stream, read into a queue that keeps every frame.
    viewer = host.connect();
    frames = viewer->source_queue(provider->source().id(), 64).value();
    ASSERT_TRUE(viewer->start_stream(provider->device->id(), provider->source().id()));
  }
  void TearDown() override {
    frames.reset();
    viewer.reset();
    client.reset();
  }

  std::int32_t push(std::uint8_t value) {
    std::vector<std::uint8_t> px(static_cast<std::size_t>(kW) * kH * 4, value);
    return client->push(kUid, kW, kH, kW * 4, px.data());
  }
  // The frame the provider forwarded for the last push.
  std::shared_ptr<mediaio::PixelBuffer> next_frame() {
    auto f = frames->wait(dispatch::deadline_after(5s));
    return f ? f->image : nullptr;
  }

  mediaio::LocalHost host{mediaio::ProviderInfo{"BrindleCast", "BrindleCast"}};
  std::shared_ptr<mediaio::testing::EchoProvider> provider;
  std::unique_ptr<Client> client;
  std::shared_ptr<mediaio::Host> viewer;
  std::shared_ptr<mediaio::SourceQueue> frames;
};

TEST_F(ClientPoolTest, AClientThatKeepsEveryFrameGetsEachOneUntilTheCapThenPushesDrop) {
  // The first pool holds the sink queue's 3, the extension's kept frame and a spare.
  const std::uint32_t cap = pool_cap(ClientSettings{}, kW, kH, 5);
  ASSERT_EQ(cap, 17u);
  std::vector<std::shared_ptr<mediaio::PixelBuffer>> kept;
  for (std::uint32_t i = 0; i < cap; ++i) {
    ASSERT_EQ(push(static_cast<std::uint8_t>(i)), 0) << "push " << i;
    kept.push_back(next_frame());
    ASSERT_TRUE(kept.back()) << "push " << i;
    EXPECT_EQ(kept.back()->data()[0], static_cast<std::uint8_t>(i));
  }
  // Every buffer of the pool is held by the video client now: at the cap a push drops its frame
  // and nothing reaches the provider.
  const std::uint64_t received = provider->received;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(push(0xAA), 1);
  EXPECT_EQ(provider->received.load(), received);
  for (std::uint32_t i = 0; i < cap; ++i) {
    EXPECT_EQ(kept[i]->data()[0], static_cast<std::uint8_t>(i)) << "a kept frame was overwritten";
  }

  // One frame given back is one buffer for the next push, and the pool stays at its cap.
  const std::uint8_t* freed = kept.front()->data();
  kept.erase(kept.begin());
  ASSERT_EQ(push(0x55), 0);
  kept.push_back(next_frame());
  ASSERT_TRUE(kept.back());
  EXPECT_EQ(kept.back()->data(), freed);
  EXPECT_EQ(push(0x56), 1);

  // Once the client lets go, the blocks the pool grew by are unmapped after a few pushes that
  // did not need them.
  const std::shared_ptr<mediaio::Surface> first = kept.back()->surface();
  std::vector<std::weak_ptr<mediaio::Surface>> grown;
  for (const auto& f : kept) {
    if (f->surface() != first) grown.push_back(f->surface());
  }
  ASSERT_FALSE(grown.empty());
  kept.clear();
  for (int i = 0; i < 40; ++i) {
    ASSERT_EQ(push(static_cast<std::uint8_t>(i)), 0);
    ASSERT_TRUE(next_frame());  // read and let go at once
  }
  for (const auto& g : grown) EXPECT_TRUE(g.expired());
}

TEST(ClientPoolCap, SeventeenBuffersAtMostFewerForLargeFramesInWholeStepsNeverBelowTheFirst) {
  struct Case {
    std::int32_t w, h;
    std::uint64_t budget;
    std::uint32_t first, cap;
  };
  const Case cases[] = {
      {1280, 720, 320ull << 20, 5, 17},   // 3.5 MiB a buffer
      {1920, 1080, 320ull << 20, 5, 17},  // 7.9 MiB a buffer: 134 MiB at the cap
      {3840, 2160, 320ull << 20, 5, 9},   // 31.6 MiB a buffer: 10 fit, in whole steps 9
      {1920, 1080, 100ull << 20, 5, 9},   // 12 fit, in whole steps 9
      {3840, 2160, 64ull << 20, 5, 5},    // a budget below the first pool keeps the first pool
      {64, 48, 320ull << 20, 20, 20},
  };
  for (const auto& c : cases) {
    ClientSettings s;
    s.max_pool_bytes = c.budget;
    EXPECT_EQ(pool_cap(s, c.w, c.h, c.first), c.cap) << c.w << "x" << c.h;
  }
}

}  // namespace
}  // namespace brindlecast_kit::vcam
