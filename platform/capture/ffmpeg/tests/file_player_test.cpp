// Playback of clips: pacing on a manual clock, looping, pause, restart and the end of the file,
// the status texts, files that cannot be played, and stop.
#include "ffmpeg/file_player.h"

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/testing/manual_clock.h"
#include "clips.h"

namespace brindlecast_platform::capture::ffmpeg {
namespace {

using namespace std::chrono_literals;
using testing::Clips;

// The clips are built on the first call and then shared by the tests of this file. The object is
// never deleted, so its destructor does not run at exit.
const Clips& clips() {
  static const Clips* c = new Clips;
  return *c;
}

struct Delivered {
  long index;  // picture number in the clip (from its time, 30 per second)
  std::uint64_t ts_ns;
};

class Recorder final : public FrameSink {
 public:
  // Stores the picture under the lock, then wakes waiters and calls the hook with the count so
  // far. The hook runs after the lock is released because it may command the player, and a
  // status() call arriving on the same thread would otherwise lock `m` twice.
  void frame(const Picture& p, std::uint64_t ts_ns) override {
    std::size_t n;
    {
      std::lock_guard lk(m);
      // Rounding absorbs small errors in the time: a picture at 0.3333 s gives 9.999 and becomes
      // index 10.
      frames.push_back({std::lround(p.time_s * 30.0), ts_ns});
      n = frames.size();
    }
    cv.notify_all();
    if (on_frame) on_frame(n);
  }
  void status(const std::string& text) override {
    {
      std::lock_guard lk(m);
      statuses.push_back(text);
      status_threads.push_back(std::this_thread::get_id());
    }
    cv.notify_all();
  }
  template <class P>
  bool wait(P pred, std::chrono::milliseconds bound = 20s) {
    std::unique_lock lk(m);
    return cv.wait_for(lk, bound, [&] { return pred(); });
  }
  std::vector<std::string> texts() {
    std::lock_guard lk(m);
    return statuses;
  }
  std::vector<Delivered> seen() {
    std::lock_guard lk(m);
    return frames;
  }

  std::mutex m;
  std::condition_variable cv;
  std::vector<Delivered> frames;
  std::vector<std::string> statuses;
  std::vector<std::thread::id> status_threads;
  std::function<void(std::size_t)> on_frame;  // on the playback thread, outside `m`
};

// A manual clock that the player's waits move forward; `on_wait` sees every wait.
struct Stepper {
  brindlecast_base::testing::ManualClock clock;
  std::mutex m;
  std::vector<std::chrono::nanoseconds> waits;
  std::function<void(std::chrono::nanoseconds)> on_wait;

  PlayerSettings settings() {
    PlayerSettings s;
    s.clock = &clock;
    // Replaces real sleeping: the wait is logged, the clock jumps by exactly `d`, and the hook
    // runs last, so it sees the time after the wait. A second of clip therefore passes without a
    // second of real time.
    s.sleep = [this](std::chrono::nanoseconds d) {
      {
        std::lock_guard lk(m);
        waits.push_back(d);
      }
      clock.advance(d);
      if (on_wait) on_wait(d);
    };
    return s;
  }
};

class FilePlayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!clips().ok) GTEST_SKIP() << "the ffmpeg command could not make the test clips";
  }
  // A failed start records the failure and returns null, so callers wrap the call in ASSERT_TRUE
  // to leave the test before using the player.
  std::shared_ptr<FilePlayer> start(const std::filesystem::path& clip, PlayerSettings settings) {
    auto p = FilePlayer::start(clip.string(), rec, std::move(settings));
    if (!p) {
      ADD_FAILURE() << p.error();
      return nullptr;
    }
    player = *p;
    return player;
  }
  void TearDown() override {
    // Null when the start failed or when the test itself let go of the player.
    if (player) player->stop();
  }

  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
  std::shared_ptr<FilePlayer> player;
};

// About 33,333,333 ns. The gap checks allow 1,000 ns either way, which covers rounding to whole
// nanoseconds.
constexpr double kFrameNs = 1e9 / 30.0;

TEST_F(FilePlayerTest, PicturesComeAtTheirTimesAndTheFileStartsOverAtOnce) {
  Stepper step;
  rec->on_frame = [this](std::size_t n) {
    // Picture 45 is the middle of the second pass (30 + 15). The hook runs inside the delivery of
    // that picture, so the exact count checked below shows that nothing is delivered after a stop
    // from within the sink.
    if (n == 45) player->stop();  // a sink may stop its player
  };
  ASSERT_TRUE(start(clips().h264, step.settings()));
  ASSERT_TRUE(rec->wait([&] { return rec->frames.size() >= 45; }));
  const auto f = rec->seen();
  ASSERT_EQ(f.size(), 45u);
  // Position 29 is the last picture of the first pass and position 30 is index 0 again.
  for (std::size_t i = 0; i < f.size(); ++i) EXPECT_EQ(f[i].index, static_cast<long>(i % 30)) << i;
  for (std::size_t i = 1; i < f.size(); ++i) {
    const double gap = static_cast<double>(f[i].ts_ns - f[i - 1].ts_ns);
    EXPECT_NEAR(gap, i == 30 ? 0.0 : kFrameNs, 1e3) << i;  // the second pass starts at once
  }
  EXPECT_EQ(rec->texts(), std::vector<std::string>{"running"});
}

TEST_F(FilePlayerTest, RunningIsReportedBeforeThePlaybackThreadStarts) {
  Stepper step;
  ASSERT_TRUE(start(clips().h264, step.settings()));
  ASSERT_TRUE(rec->wait([&] { return !rec->frames.empty(); }));
  player->stop();
  // The vectors are read directly under this lock; texts() would try to take it a second time.
  std::lock_guard lk(rec->m);
  ASSERT_FALSE(rec->statuses.empty());
  EXPECT_EQ(rec->statuses[0], "running");
  // start() was called on this thread, so equal ids show that the first status was reported from
  // inside that call.
  EXPECT_EQ(rec->status_threads[0], std::this_thread::get_id());
}

TEST_F(FilePlayerTest, APauseHoldsThePicturesAndItsTimeDoesNotCount) {
  Stepper step;
  int polls = 0;
  step.on_wait = [&](std::chrono::nanoseconds d) {
    // A paused player waits in steps of 50 ms, while the waits between pictures are about 33.3 ms,
    // so the length tells them apart. The count goes up only for the 50 ms ones, and the fifth
    // ends the pause after 5 x 50 = 250 ms of manual time.
    if (d == 50ms && ++polls == 5) {
      EXPECT_TRUE(player->control("pause", 0));
    }
  };
  rec->on_frame = [this](std::size_t n) {
    if (n == 10) {
      EXPECT_TRUE(player->control("pause", 1));
    }
  };
  ASSERT_TRUE(start(clips().h264, step.settings()));
  // Ten pictures before the pause and four after it, enough to see the long gap and three normal
  // ones.
  ASSERT_TRUE(rec->wait([&] { return rec->frames.size() >= 14; }));
  player->stop();
  const auto f = rec->seen();
  // The count is changed from inside the player's waits without a lock, so it is read only after
  // stop().
  EXPECT_EQ(polls, 5);
  for (std::size_t i = 0; i < 14; ++i) EXPECT_EQ(f[i].index, static_cast<long>(i));
  // Frame 11 comes one frame after the pause ended, later ones at the usual pace (no catching up).
  EXPECT_NEAR(static_cast<double>(f[10].ts_ns - f[9].ts_ns), 250e6 + kFrameNs, 1e3);
  for (std::size_t i = 11; i < 14; ++i)
    EXPECT_NEAR(static_cast<double>(f[i].ts_ns - f[i - 1].ts_ns), kFrameNs, 1e3);
  EXPECT_EQ(rec->texts(),
            (std::vector<std::string>{"running", "running \u00b7 paused", "running"}));
}

TEST_F(FilePlayerTest, ARestartWhilePausedPlaysFromTheBeginning) {
  Stepper step;
  int polls = 0;
  step.on_wait = [&](std::chrono::nanoseconds d) {
    if (d == 50ms && ++polls == 2) {
      // Nothing sends "pause" with 0 here: the restart alone has to end the pause, which the last
      // "running" text confirms.
      EXPECT_TRUE(player->control("restart", 0));
    }
  };
  rec->on_frame = [this](std::size_t n) {
    if (n == 10) {
      EXPECT_TRUE(player->control("pause", 1));
    }
  };
  ASSERT_TRUE(start(clips().h264, step.settings()));
  ASSERT_TRUE(rec->wait([&] { return rec->frames.size() >= 13; }));
  player->stop();
  const auto f = rec->seen();
  // Positions 0 to 9 came before the pause. Had playback merely resumed, position 10 would hold
  // index 10 instead of 0.
  for (std::size_t i = 10; i < 13; ++i) EXPECT_EQ(f[i].index, static_cast<long>(i - 10));
  EXPECT_EQ(rec->texts(),
            (std::vector<std::string>{"running", "running \u00b7 paused", "running"}));
}

TEST_F(FilePlayerTest, WithoutLoopingTheEndHoldsUntilARestart) {
  Stepper step;
  int polls = 0;
  step.on_wait = [&](std::chrono::nanoseconds d) {
    if (d == 50ms && ++polls == 3) {
      // The player polls in 50 ms steps at the end of the file as it does in a pause, so the third
      // such wait happens while it is ended.
      EXPECT_TRUE(player->control("restart", 0));
    }
  };
  rec->on_frame = [this](std::size_t n) {
    if (n == 1) {
      EXPECT_TRUE(player->control("loop", 0));
    }
  };
  ASSERT_TRUE(start(clips().h264, step.settings()));
  // One full pass of 30 pictures and five more after the restart.
  ASSERT_TRUE(rec->wait([&] { return rec->frames.size() >= 35; }));
  player->stop();
  const auto f = rec->seen();
  EXPECT_EQ(polls, 3);  // no picture while ended
  for (std::size_t i = 0; i < 35; ++i) EXPECT_EQ(f[i].index, static_cast<long>(i % 30));
  EXPECT_EQ(rec->texts(), (std::vector<std::string>{"running", "running \u00b7 ended", "running"}));
}

TEST_F(FilePlayerTest, LoopingAgainAfterTheEndStartsOver) {
  Stepper step;
  int polls = 0;
  step.on_wait = [&](std::chrono::nanoseconds d) {
    if (d == 50ms && ++polls == 1) {
      // Switching looping back on is enough to leave the ended state; no restart is sent.
      EXPECT_TRUE(player->control("loop", 1));
    }
  };
  rec->on_frame = [this](std::size_t n) {
    if (n == 1) {
      EXPECT_TRUE(player->control("loop", 0));
    }
  };
  ASSERT_TRUE(start(clips().h264, step.settings()));
  ASSERT_TRUE(rec->wait([&] { return rec->frames.size() >= 31; }));
  player->stop();
  // Position 30 is the first picture after the end, so index 0 shows that the file began again.
  EXPECT_EQ(rec->seen()[30].index, 0);
  EXPECT_EQ(rec->texts(), (std::vector<std::string>{"running", "running \u00b7 ended", "running"}));
}

TEST_F(FilePlayerTest, OnlyTheThreeCommandsAreHandled) {
  Stepper step;
  ASSERT_TRUE(start(clips().h264, step.settings()));
  struct Case {
    const char* command;
    bool handled;
  };
  // Names must match exactly, including case: "Pause" and the empty name are refused just like an
  // unknown command.
  for (const Case& c : {Case{"pause", true}, Case{"loop", true}, Case{"restart", true},
                        Case{"Pause", false}, Case{"seek", false}, Case{"", false}}) {
    EXPECT_EQ(player->control(c.command, 0), c.handled) << c.command;
  }
}

TEST_F(FilePlayerTest, FilesThatCannotBePlayedFailTheStart) {
  const auto missing = clips().dir.path() / "missing.mp4";
  struct Case {
    std::filesystem::path path;
    std::string text;
  };
  // An unreadable file is reported with its whole path, a file without a video track by its name
  // alone. Text under an .mp4 name and a clip with a cut index count as having no video track, not
  // as unreadable.
  const Case cases[] = {
      {missing, "cannot read file " + missing.string()},
      {clips().audio_only, "no video track in audio.m4a"},
      {clips().text, "no video track in notes.mp4"},
      {clips().cut_index, "no video track in cut-index.mp4"},
  };
  for (const Case& c : cases) {
    auto p = FilePlayer::start(c.path.string(), rec, {});
    ASSERT_FALSE(p) << c.path;
    EXPECT_EQ(p.error(), c.text);
  }
  // A failed start is told through the returned error only; the sink gets no status, not even
  // "running".
  EXPECT_TRUE(rec->texts().empty());
}

TEST_F(FilePlayerTest, APassWithoutAPictureEndsWithAnError) {
  Stepper step;
  ASSERT_TRUE(start(clips().header_only, step.settings()));
  // This clip opens, so "running" comes first and the error is the second status. Looping is on
  // unless switched off, so the error is also what keeps an empty pass from being repeated.
  ASSERT_TRUE(rec->wait([&] { return rec->statuses.size() >= 2; }));
  EXPECT_EQ(rec->texts(), (std::vector<std::string>{
                              "running", "error: cannot decode (no picture could be decoded)"}));
  EXPECT_TRUE(rec->seen().empty());
}

TEST_F(FilePlayerTest, ATruncatedFilePlaysWhatItHasThenReportsTheReadFailure) {
  Stepper step;
  ASSERT_TRUE(start(clips().cut_half, step.settings()));
  ASSERT_TRUE(rec->wait([&] { return rec->statuses.size() >= 2; }));
  const auto f = rec->seen();
  ASSERT_GE(f.size(), 1u);
  // At least one picture but fewer than the 30 of the whole clip; where exactly the cut falls is
  // left open.
  EXPECT_LT(f.size(), 30u);
  for (std::size_t i = 0; i < f.size(); ++i) EXPECT_EQ(f[i].index, static_cast<long>(i));
  const auto texts = rec->texts();
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0], "running");
  // rfind with position 0 tests for a prefix. The reason between the brackets is not fixed by the
  // test.
  EXPECT_EQ(texts[1].rfind("error: cannot decode (", 0), 0u) << texts[1];
  EXPECT_EQ(texts[1].back(), ')');
}

TEST_F(FilePlayerTest, StopEndsALongWaitAndNoPictureFollows) {
  PlayerSettings s;  // the real clock: a 1 s wait between pictures
  ASSERT_TRUE(start(clips().slow, s));
  ASSERT_TRUE(rec->wait([&] { return !rec->frames.empty(); }));
  const auto t0 = std::chrono::steady_clock::now();
  player->stop();
  // Pictures are 1 s apart and the first has only just arrived, so a stop that sat out the wait
  // would take about 1 s and miss this bound.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 900ms);  // not the rest of the wait
  const std::size_t at_stop = rec->seen().size();
  player.reset();  // the thread has ended: nothing holds the player any more
  EXPECT_EQ(rec->seen().size(), at_stop);
}

}  // namespace
}  // namespace brindlecast_platform::capture::ffmpeg
