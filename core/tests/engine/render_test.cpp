// The camera render thread: idling, pacing, pushes, render skipping, previews and counters,
// driven step by step through the manual clock.

#include <gtest/gtest.h>
#include <pthread.h>

#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "compositor/compositor.h"
#include "engine/fixture.h"
#include "log/log.h"

namespace brindlecast_core::engine::testing {
namespace {

using backend::testing::Op;
using error::CameraError;
using namespace std::chrono_literals;
using TimePoint = brindlecast_base::Clock::time_point;

// One call of the preview sink. Only the byte count and the first pixel of the picture are kept;
// `first` stays zero when the buffer holds fewer than four bytes, and `at` is the manual clock's
// time during the call.
struct PreviewCall {
  std::string id;
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  std::size_t bytes = 0;
  std::array<std::uint8_t, 4> first{};
  TimePoint at;
};

// Swaps the base engine for one that counts its renders and records its previews. The helpers work
// in lockstep with the render thread: the test acts only while the thread is parked on the manual
// clock, then waits for it to park again, so counts read afterwards are settled.
class RenderTest : public EngineTest {
 protected:
  // Atomic because compose runs on render threads while the test reads it.
  std::atomic<int> renders{0};

  void SetUp() override {
    EngineOptions o = options();
    o.compose = [this](const config::Composition& c, std::span<std::uint8_t> canvas,
                       std::uint32_t w, std::uint32_t h, const compositor::FrameLookup& lookup) {
      renders.fetch_add(1);
      compositor::render(c, canvas, w, h, lookup);
    };
    // The compose hook goes in through the options at creation, so the engine built by the base
    // class, which has no cameras yet, is replaced.
    engine = Engine::create(backend, provider, std::nullopt, o);
    engine->set_preview_sink([this](std::string_view id, std::uint32_t w, std::uint32_t h,
                                    std::vector<std::uint8_t> rgba) {
      // The sink is called off the test's thread, so `previews` is shared and needs the lock.
      std::lock_guard lock(mu);
      PreviewCall p{std::string(id), w, h, rgba.size(), {}, clock->now()};
      if (rgba.size() >= 4) std::copy_n(rgba.begin(), 4, p.first.begin());
      previews.push_back(p);
    });
  }

  // Creates the camera and waits until its thread idles.
  void create(config::CameraSpec spec) {
    ASSERT_TRUE(engine->create_camera_spec(spec));
    // An idle thread sleeps 40 ms at a time, so this deadline marks it as idle. It works only
    // because the clock stands still between the creation and the park. A failed ASSERT leaves
    // just this helper, not the calling test.
    ASSERT_TRUE(clock->wait_for_sleeper(clock->now() + 40ms));
  }
  // Runs `action` (which wakes the parked thread) and waits until the thread parks again.
  template <class F>
  void then_park(F&& action) {
    // The count is taken before the action. Taken after it, the thread might already have woken
    // and parked again, and the wait would look for a further sleep that never comes. Sleeps of
    // all threads are counted together, so only one thread may be on the move here.
    const auto n = clock->sleeps();
    action();
    ASSERT_TRUE(clock->wait_for_sleep_after(n));
  }
  // Lets the parked thread go at its deadline and waits until it parks again; returns the
  // deadline.
  TimePoint step() {
    const auto n = clock->sleeps();
    const auto d = clock->next_sleeper();
    // Moves exactly to the earliest deadline and no further, so the thread wakes on time and no
    // slot counts as late.
    clock->advance_to(d);
    EXPECT_TRUE(clock->wait_for_sleep_after(n));
    return d;
  }
  // Returns a copy, so the test can inspect it without holding the lock.
  std::vector<PreviewCall> preview_calls() {
    std::lock_guard lock(mu);
    return previews;
  }

  std::mutex mu;
  std::vector<PreviewCall> previews;
};

TEST_F(RenderTest, IdlesUntilStartedThenPushesOnePicturePerInterval) {
  const auto t0 = clock->now();
  create(camera_spec("cam", 320, 240, 10));
  EXPECT_EQ(backend->count(Op::Push), 0u);

  // The first picture goes out as soon as the start wakes the thread, before any time passes. That
  // is why four steps make five pushes.
  then_park([&] { ASSERT_TRUE(engine->start_camera("cam")); });
  EXPECT_EQ(clock->next_sleeper(), t0 + 100ms);
  for (int k = 1; k <= 4; ++k) EXPECT_EQ(step(), t0 + k * 100ms);

  const auto pushes = backend->pushes("cam");
  ASSERT_EQ(pushes.size(), 5u);
  for (std::size_t k = 0; k < pushes.size(); ++k) {
    // Timestamps count from zero although the clock itself stands an hour past its epoch: push 4
    // carries 400,000,000 ns.
    EXPECT_EQ(pushes[k].pts_ns, k * 100'000'000ull);
    EXPECT_EQ(pushes[k].width, 320u);
    EXPECT_EQ(pushes[k].height, 240u);
    EXPECT_EQ(pushes[k].bytes_per_row, 320u * 4);
    EXPECT_EQ(pushes[k].bytes, 320u * 240 * 4);
  }
  const auto stats = camera("cam").stats;
  EXPECT_EQ(stats.frames_out, 5u);
  EXPECT_EQ(stats.dropped, 0u);
  EXPECT_EQ(stats.push_errors, 0u);
}

// Checks that a stop takes the thread back to 40 ms idle sleeps, and that a later start sets up a
// new time grid instead of resuming the old one.
TEST_F(RenderTest, StoppedCameraGoesBackToIdleAndPacingRestartsOnTheNextStart) {
  create(camera_spec("cam", 320, 240, 10));
  then_park([&] { ASSERT_TRUE(engine->start_camera("cam")); });
  step();
  ASSERT_TRUE(engine->stop_camera("cam"));
  const auto d = step();  // ends the interval, then idles
  EXPECT_EQ(clock->next_sleeper(), d + 40ms);
  EXPECT_EQ(backend->count(Op::Push), 2u);

  clock->advance(1234ms);  // idle sleeps go by without pushes
  ASSERT_TRUE(clock->wait_for_sleeper(clock->now() + 40ms));
  EXPECT_EQ(backend->count(Op::Push), 2u);

  const auto restart = clock->now();
  then_park([&] { ASSERT_TRUE(engine->start_camera("cam")); });
  // The restart falls 1434 ms after the first start (200 + 1234), so the next deadline is at 1534
  // ms. The old grid would have given 1500 ms.
  EXPECT_EQ(clock->next_sleeper(), restart + 100ms);
  EXPECT_EQ(backend->count(Op::Push), 3u);
}

// Pushes go out at every interval, but the canvas is composed again only after a change or when a
// second has passed. Layer "b" names a source that does not exist, which must not count as a
// change on each pass.
TEST_F(RenderTest, RendersOnlyWhenSomethingChangedOrOncePerSecond) {
  ASSERT_TRUE(engine->add_source(webcam("s")));
  config::CameraSpec spec = camera_spec("cam", 320, 240, 10);
  spec.composition.layers = {full_layer("a", "s"), full_layer("b", "no-such-source")};
  create(spec);
  then_park([&] { ASSERT_TRUE(engine->start_camera("cam")); });
  EXPECT_EQ(renders.load(), 1);
  for (int k = 1; k <= 25; ++k) step();  // 2.5 s without a change
  EXPECT_EQ(renders.load(), 3);          // at 0, 1.0 and 2.0 s
  EXPECT_EQ(backend->count(Op::Push), 26u);

  // The next three steps run at 2.6, 2.7 and 2.8 s, less than a second after the render before
  // them, so the once-per-second render cannot account for the new counts.
  provider->deliver("s", 16, 9, {1, 2, 3, 255});
  step();
  EXPECT_EQ(renders.load(), 4);
  step();
  EXPECT_EQ(renders.load(), 4);
  ASSERT_TRUE(engine->set_composition("cam", spec.composition));  // same layers, new version
  step();
  EXPECT_EQ(renders.load(), 5);
}

// Follows colour order from input to push. The delivered frame is already B, G, R, A and comes out
// unchanged, while the background is given as R, G, B, so {10, 20, 30} is pushed as 30, 20, 10,
// 255.
TEST_F(RenderTest, PushesShowTheComposedSources) {
  ASSERT_TRUE(engine->add_source(webcam("s")));
  provider->deliver("s", 16, 12, {200, 100, 50, 255});
  config::CameraSpec spec = camera_spec("cam", 320, 240, 10);
  spec.composition.background = {10, 20, 30};
  spec.composition.layers = {full_layer("a", "s")};
  create(spec);
  then_park([&] { ASSERT_TRUE(engine->start_camera("cam")); });
  auto px = backend->last_pixels("cam");
  ASSERT_TRUE(px);
  EXPECT_EQ(std::vector<std::uint8_t>(px->begin(), px->begin() + 4),
            (std::vector<std::uint8_t>{200, 100, 50, 255}));

  // Removing the source counts as a change: the background shows on the very next step, 100 ms
  // later, well before the one-second render is due.
  ASSERT_TRUE(engine->remove_source("s"));
  step();
  px = backend->last_pixels("cam");
  EXPECT_EQ(std::vector<std::uint8_t>(px->begin(), px->begin() + 4),
            (std::vector<std::uint8_t>{30, 20, 10, 255}));
}

// The push at the start plus 299 steps make 300 failures. Failures 1 and 301 are logged, so one
// line exists after 300 and the next step adds the second. A failed push still counts in
// frames_out.
TEST_F(RenderTest, EveryFailedPushIsCountedAndEvery300thLogged) {
  log::ScopedCapture cap(log::Level::Warn);
  backend->fail(Op::Push, CameraError::transport("sink full"));
  create(camera_spec("cam", 320, 240, 30));
  then_park([&] { ASSERT_TRUE(engine->start_camera("cam")); });
  for (int k = 1; k < 300; ++k) step();
  auto stats = camera("cam").stats;
  EXPECT_EQ(stats.frames_out, 300u);
  EXPECT_EQ(stats.push_errors, 300u);
  ASSERT_EQ(cap->size(), 1u);
  EXPECT_EQ(cap->lines()[0],
            "WARN brindlecast_core::engine: push_frame failed camera=\"cam\" error=\"transport "
            "error: sink full\"");
  step();
  EXPECT_EQ(cap->size(), 2u);  // the 301st failure
  stats = camera("cam").stats;
  EXPECT_EQ(stats.frames_out, 301u);
  EXPECT_EQ(stats.push_errors, 301u);
}

// The second push, at 100 ms, moves the clock to 450 ms. The slots at 200, 300 and 400 ms have
// passed by then, which gives three drops. The third push goes out at once and the next deadline
// is 450 + 100 = 550 ms, not the old grid's 500 ms.
TEST_F(RenderTest, LateIterationCountsDroppedSlotsAndPacesFromNow) {
  std::atomic<int> n{0};
  backend->on_push([&](std::string_view, const backend::OutputFrame&) {
    if (n.fetch_add(1) == 1) clock->advance(350ms);  // the second iteration ends 2.5 intervals late
  });
  const auto t0 = clock->now();
  create(camera_spec("cam", 320, 240, 10));
  then_park([&] { ASSERT_TRUE(engine->start_camera("cam")); });
  clock->advance_to(t0 + 100ms);
  // Waits for the exact deadline rather than using step(), because the clock also moves inside the
  // push.
  ASSERT_TRUE(clock->wait_for_sleeper(t0 + 550ms));  // the third push went out at once, at 450 ms
  EXPECT_EQ(camera("cam").stats.dropped, 3u);
  const auto pushes = backend->pushes("cam");
  ASSERT_EQ(pushes.size(), 3u);
  EXPECT_EQ(pushes[2].pts_ns, 450'000'000u);
}

// Time moves only inside the push, so the 3000 µs show that the measured pass includes the push.
TEST_F(RenderTest, ProcessingTimeOfTheLastPass) {
  backend->on_push([&](std::string_view, const backend::OutputFrame&) { clock->advance(3ms); });
  create(camera_spec("cam", 320, 240, 10));
  then_park([&] { ASSERT_TRUE(engine->start_camera("cam")); });
  EXPECT_EQ(camera("cam").stats.last_pass_us, 3000u);
}

// The rate is in hundredths of a frame per second and stays 0 until the first window closes. That
// window holds the pushes at both of its ends, 11 in 1.0 s, hence 1100. The next holds those from
// 1.1 to 2.0 s, 10 in 1.0 s, hence 1000.
TEST_F(RenderTest, OutputRateOverWindowsOfAtLeastOneSecond) {
  create(camera_spec("cam", 320, 240, 10));
  then_park([&] { ASSERT_TRUE(engine->start_camera("cam")); });
  for (int k = 1; k <= 9; ++k) step();
  EXPECT_EQ(camera("cam").stats.out_fps_x100, 0u);
  step();  // 1.0 s: 11 pushes (0 to 1000 ms) in the first window
  EXPECT_EQ(camera("cam").stats.out_fps_x100, 1100u);
  for (int k = 1; k <= 10; ++k) step();
  EXPECT_EQ(camera("cam").stats.out_fps_x100, 1000u);
}

// A preview alone makes the thread run at the camera's rate, without pushes. Of the seven
// iterations, numbers 0, 2, 4 and 6 send a preview. The interval is 33,333,333 ns, cut to whole
// nanoseconds, so iteration 6 falls at 199,999,998 ns.
TEST_F(RenderTest, PreviewOfAStoppedCameraEveryOther33msFrame) {
  config::CameraSpec spec = camera_spec("cam", 1280, 720, 30);
  spec.composition.background = {10, 20, 30};
  const auto t0 = clock->now();
  create(spec);
  then_park([&] { ASSERT_TRUE(engine->set_preview("cam", true)); });
  for (int k = 1; k <= 6; ++k) step();  // iterations at 0, 33.3, ..., 200 ms

  const auto calls = preview_calls();
  ASSERT_EQ(calls.size(), 4u);
  const std::vector<std::int64_t> at_ns = {0, 66'666'666, 133'333'332, 199'999'998};
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].id, "cam");
    EXPECT_EQ(calls[i].w, 1280u);
    EXPECT_EQ(calls[i].h, 720u);
    EXPECT_EQ(calls[i].bytes, 1280u * 720 * 4);
    // Previews are R, G, B, A, so the background keeps its order here, unlike in the pushed
    // pictures.
    EXPECT_EQ(calls[i].first, (std::array<std::uint8_t, 4>{10, 20, 30, 255}));  // RGBA
    EXPECT_EQ((calls[i].at - t0).count(), at_ns[i]);
  }
  EXPECT_EQ(backend->count(Op::Push), 0u);
  EXPECT_EQ(camera("cam").stats.frames_out, 0u);
}

// Twice the allowed width is halved in both directions, which keeps the aspect ratio. The clock
// stands still, so there is just the one preview.
TEST_F(RenderTest, PreviewsAreAtMost1920Wide) {
  create(camera_spec("cam", 3840, 2160, 30));
  then_park([&] { ASSERT_TRUE(engine->set_preview("cam", true)); });
  const auto calls = preview_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].w, 1920u);
  EXPECT_EQ(calls[0].h, 1080u);
  EXPECT_EQ(calls[0].bytes, 1920u * 1080 * 4);
}

TEST_F(RenderTest, ALaterSinkReplacesTheFirst) {
  std::atomic<int> second{0};
  create(camera_spec("cam", 320, 240, 10));
  then_park([&] { ASSERT_TRUE(engine->set_preview("cam", true)); });
  // The thread is parked, so the sink changes between two passes: the first preview went to the
  // fixture's sink, the next goes only to this one.
  engine->set_preview_sink([&](std::string_view, std::uint32_t, std::uint32_t,
                               std::vector<std::uint8_t>) { second.fetch_add(1); });
  step();  // 100 ms after the first preview
  EXPECT_EQ(preview_calls().size(), 1u);
  EXPECT_EQ(second.load(), 1);
}

TEST_F(RenderTest, UpdatedCameraGetsANewThreadWithTheNewSize) {
  create(camera_spec("cam", 320, 240, 10));
  ASSERT_TRUE(engine->update_camera(camera_config("cam", 640, 480, 20)));
  const auto t = clock->now();
  ASSERT_TRUE(clock->wait_for_sleeper(t + 40ms));
  // The old thread idled towards the same deadline, since the clock has not moved, so the wait
  // above cannot tell the two apart. The count of one does.
  EXPECT_EQ(clock->sleeping(), 1u);  // the old thread has ended
  then_park([&] { ASSERT_TRUE(engine->start_camera("cam")); });
  EXPECT_EQ(clock->next_sleeper(), t + 50ms);
  const auto pushes = backend->pushes("cam");
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_EQ(pushes[0].width, 640u);
  EXPECT_EQ(pushes[0].height, 480u);
}

// A throw from compose must end its own render thread, with one log line, and leave the process
// and the other cameras running.
TEST_F(RenderTest, AFailingRenderEndsOnlyThatThread) {
  log::ScopedCapture cap(log::Level::Error);
  std::promise<void> threw;
  std::once_flag once;
  EngineOptions o = options();
  o.compose = [&](const config::Composition& c, std::span<std::uint8_t>, std::uint32_t,
                  std::uint32_t, const compositor::FrameLookup&) {
    if (c.background[0] != 1) return;
    // set_value may be called only once on a promise; a second call would throw a future_error in
    // place of the intended exception.
    std::call_once(once, [&] { threw.set_value(); });
    throw std::runtime_error("bad canvas");
  };
  engine = Engine::create(backend, provider, std::nullopt, o);
  config::CameraSpec broken = camera_spec("broken");
  broken.composition.background = {1, 0, 0};
  ASSERT_TRUE(engine->create_camera_spec(broken));
  ASSERT_TRUE(engine->start_camera("broken"));
  // Waits in real time, because a thread that has died never parks again and then_park would run
  // into its guard.
  ASSERT_EQ(threw.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);

  // The other camera keeps working.
  create(camera_spec("fine"));
  then_park([&] { ASSERT_TRUE(engine->start_camera("fine")); });
  step();
  // The promise is set before the throw, so the error may be logged later than that. Joining the
  // threads makes sure the line is there before it is read.
  engine->shutdown();  // joins both threads
  EXPECT_EQ(backend->count(Op::Push, "broken"), 0u);
  EXPECT_EQ(backend->count(Op::Push, "fine"), 2u);
  ASSERT_EQ(cap->size(), 1u);
  EXPECT_EQ(cap->lines()[0],
            "ERROR brindlecast_core::engine: render thread failed camera=\"broken\" error=\"bad "
            "canvas\"");
}

TEST_F(RenderTest, ThreadIsNamedAfterTheCamera) {
  std::mutex names_mu;
  std::vector<std::string> names;
  // Pushes run on the camera's own render thread, so pthread_self() is the thread under test. Two
  // such threads write to `names`, hence the mutex.
  backend->on_push([&](std::string_view, const backend::OutputFrame&) {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    std::lock_guard lock(names_mu);
    names.push_back(name);
  });
  create(camera_spec("cam"));
  then_park([&] { ASSERT_TRUE(engine->start_camera("cam")); });
  create(camera_spec("studio-main-output"));
  ASSERT_TRUE(engine->start_camera("studio-main-output"));
  ASSERT_TRUE(backend->wait_for_pushes("studio-main-output", 1));
  std::lock_guard lock(names_mu);
  // The clock never moves, so each camera pushes exactly once and the names come in start order.
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], "ruru-cam");
  EXPECT_EQ(names[1], "ruru-studio-mai");
}

// Linux allows 15 bytes plus the terminator. The prefix takes 5, which leaves 10 for the id. After
// nine digits a two-byte é would fill bytes 15 and 16, so it is dropped whole; after eight it
// fills 14 and 15 and stays.
TEST(RenderThreadName, CutTo15BytesOnACharacterBoundary) {
  EXPECT_EQ(render_thread_name("default"), "ruru-default");
  EXPECT_EQ(render_thread_name("0123456789"), "ruru-0123456789");
  EXPECT_EQ(render_thread_name("0123456789X"), "ruru-0123456789");
  EXPECT_EQ(render_thread_name("012345678\xC3\xA9"), "ruru-012345678");  // é would end at byte 16
  EXPECT_EQ(render_thread_name("01234567\xC3\xA9xyz"),
            "ruru-01234567\xC3\xA9");  // é ends at byte 15
}

// The real clock, several cameras, frames arriving and settings changing from other threads at
// once: a check for data races and lock-order faults (run under TSan).
TEST(RenderConcurrency, CamerasSourcesAndCommandsTogether) {
  auto provider = std::make_shared<FakeProvider>();
  auto backend = std::make_shared<backend::testing::RecordingBackend>();
  auto engine = Engine::create(backend, provider, std::nullopt);
  std::atomic<int> previews{0};
  engine->set_preview_sink([&](std::string_view, std::uint32_t, std::uint32_t,
                               std::vector<std::uint8_t>) { previews.fetch_add(1); });
  // Scripted before add_source, which already starts the source.
  provider->serve_test_pattern("bars", 320, 180, 60);
  ASSERT_TRUE(engine->add_source(webcam("s1")));
  ASSERT_TRUE(engine->add_source(display("s2")));
  ASSERT_TRUE(engine->add_source(test_pattern("bars")));
  config::Composition comp;
  comp.layers = {full_layer("a", "s1", config::Fit::Cover),
                 full_layer("b", "s2", config::Fit::Contain),
                 full_layer("c", "bars", config::Fit::Stretch)};
  comp.layers[2].rect = {0.0f, 0.0f, 0.5f, 0.5f};
  comp.layers[1].rect = {0.6f, 0.6f, 0.3f, 0.3f};
  comp.layers[1].opacity = 0.8f;
  for (const char* id : {"c1", "c2", "c3"}) {
    config::CameraSpec spec = camera_spec(id, 320, 180, 60);
    spec.composition = comp;
    ASSERT_TRUE(engine->create_camera_spec(spec));
  }
  ASSERT_TRUE(engine->start_camera("c1"));
  ASSERT_TRUE(engine->start_camera("c2"));
  // c3 is previewed but never started; the last checks rely on that.
  ASSERT_TRUE(engine->set_preview("c3", true));

  std::atomic<bool> done{false};
  // Keeps replacing the frames that the render threads read. `v` wraps from 255 to 0, which is
  // harmless for a colour.
  std::thread feeder([&] {
    std::uint8_t v = 0;
    while (!done.load()) {
      provider->deliver("s1", 64, 36, {v, 0, 0, 255});
      provider->deliver("s2", 48, 48, {0, v, 0, 255});
      ++v;
      std::this_thread::yield();
    }
  });
  // Changes composition, sources, previews and keying while the cameras render. The results are
  // ignored, as only the interleaving matters here. c2 is started, so switching its preview off
  // does not stop its pushes.
  std::thread commander([&] {
    int i = 0;
    while (!done.load()) {
      config::Composition c = comp;
      c.background = {static_cast<std::uint8_t>(i), 0, 0};
      (void)engine->set_composition("c1", c);
      (void)engine->set_preview("c2", i % 2 == 0);
      (void)engine->add_source(window("tmp"));
      (void)engine->remove_source("tmp");
      if (i % 16 == 0) (void)engine->restart_source("bars");
      (void)engine->set_keying(keying::KeyingSettings{});
      (void)engine->camera_states();
      ++i;
    }
  });
  // EXPECT and not ASSERT: an early return would destroy two joinable threads, and that calls
  // std::terminate.
  EXPECT_TRUE(backend->wait_for_pushes("c1", 20));
  EXPECT_TRUE(backend->wait_for_pushes("c2", 20));
  done = true;
  // Both helpers are joined before the shutdown, so no command or frame reaches an engine that is
  // being shut down.
  feeder.join();
  commander.join();
  engine->shutdown();
  EXPECT_GT(previews.load(), 0);
  // The shutdown stops just the two started cameras.
  EXPECT_EQ(backend->count(Op::Stop), 2u);
  EXPECT_EQ(backend->count(Op::Push, "c3"), 0u);
}

}  // namespace
}  // namespace brindlecast_core::engine::testing
