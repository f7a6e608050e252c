// Video-file capture through the C interface: both description types, the commands, the texts
// of files that cannot be played, host-clock stamps, and stop.

#include <gtest/gtest.h>

#include <string>

#include "../capture/receiver.h"
#include "BrindleCastKit.h"
#include "capture_core.h"
#include "clips.h"

namespace brindlecast_kit {
namespace {

using namespace std::chrono_literals;
using testing::Receiver;
namespace clipping = brindlecast_platform::capture::ffmpeg::testing;

// The clips are made once, on first use, and shared by the tests below. The object is never
// deleted, so its destructor does not run at exit.
const clipping::Clips& clips() {
  static const auto* c = new clipping::Clips;
  return *c;
}

// Joins the JSON by hand without escaping, so the path must hold no quote or backslash.
std::string spec(const char* type, const std::filesystem::path& path) {
  return std::string("{\"type\":\"") + type + "\",\"path\":\"" + path.string() + "\"}";
}

class KitFileTest : public ::testing::Test {
 protected:
  // A skip raised in SetUp keeps the test body from running, so the tests may rely on the clips
  // being there.
  void SetUp() override {
    if (!clips().ok) GTEST_SKIP() << "the ffmpeg command could not make the test clips";
  }
  std::int64_t start(const std::string& s, std::string* error = nullptr) {
    char* err = nullptr;
    const std::int64_t id =
        vc_capture_start(s.c_str(), 30, &Receiver::on_frame, &Receiver::on_status, &rx, &err);
    // The error text belongs to the caller: it is copied out first and then given back through
    // vc_free, even when the test did not ask for it.
    if (err != nullptr) {
      if (error) *error = err;
      vc_free(err);
    }
    return id;
  }
  void stop(std::int64_t id) {
    vc_capture_stop(id);
    // Raised only after vc_capture_stop has returned, so callbacks that run during the stop are
    // not yet marked as following it.
    rx.stopped = true;
  }
  Receiver rx;
};

TEST_F(KitFileTest, BothTypesPlayTheFileWithHostClockStamps) {
  for (const char* type : {"video_file", "file"}) {
    SCOPED_TRACE(type);
    // A new receiver for each type keeps the frames and texts of the first round out of the
    // second.
    Receiver fresh;
    const std::string s = spec(type, clips().h264);
    char* err = nullptr;
    // This reading and the one taken after the frames bracket the stamp. A stamp counted from the
    // start of the file would fall below it.
    const std::uint64_t before = host_ns();
    const std::int64_t id =
        vc_capture_start(s.c_str(), 5, &Receiver::on_frame, &Receiver::on_status, &fresh, &err);
    ASSERT_GT(id, 0) << (err ? err : "");
    // Checked without waiting: the status has to be reported before the start returns.
    EXPECT_EQ(fresh.status_texts(), std::vector<std::string>{"running"});
    ASSERT_TRUE(fresh.wait([](Receiver& r) { return r.frames >= 40; }));  // past the end: it loops
    {
      // Frames still arrive at this point, so the fields are read under the receiver's lock.
      std::lock_guard lk(fresh.mu);
      EXPECT_EQ(fresh.width, 160u);
      EXPECT_EQ(fresh.height, 120u);
      EXPECT_GE(fresh.ts_ns, before);
      EXPECT_LE(fresh.ts_ns, host_ns());
    }
    EXPECT_NE(fresh.status_thread, std::thread::id());
    vc_capture_stop(id);
    fresh.stopped = true;
    // The list is still the single text from the start, so stopping reports no status of its own.
    EXPECT_EQ(fresh.status_texts(), std::vector<std::string>{"running"});
    EXPECT_EQ(fresh.overlaps.load(), 0);
  }
}

TEST_F(KitFileTest, PauseAndResumeThroughTheControlEntry) {
  const std::int64_t id = start(spec("video_file", clips().h264));
  ASSERT_GT(id, 0);
  ASSERT_TRUE(rx.wait([](Receiver& r) { return r.frames >= 3; }));
  // Command names are case sensitive: "Pause" is refused with 0, "pause" is taken with 1.
  EXPECT_EQ(vc_capture_control(id, "Pause", 1), 0);
  EXPECT_EQ(vc_capture_control(id, "pause", 1), 1);
  ASSERT_TRUE(rx.wait([](Receiver& r) { return r.statuses.size() >= 2; }));
  // Counted once the paused status is in. After resuming, the count must pass this value, so with
  // 7 held an eighth frame is needed.
  const std::uint64_t held = rx.frame_count();
  EXPECT_EQ(rx.status_texts().back(), "running \u00b7 paused");
  EXPECT_EQ(vc_capture_control(id, "pause", 0), 1);
  ASSERT_TRUE(rx.wait([](Receiver& r) { return r.statuses.size() >= 3; }));
  EXPECT_EQ(rx.status_texts().back(), "running");
  ASSERT_TRUE(rx.wait([&](Receiver& r) { return r.frames > held; }));
  EXPECT_EQ(vc_capture_control(id, "seek", 0), 0);
  stop(id);
  EXPECT_EQ(vc_capture_control(id, "pause", 1), 0);  // no longer in the table
  EXPECT_EQ(rx.late.load(), 0);
}

TEST_F(KitFileTest, FilesThatCannotBePlayedFailTheStart) {
  const auto missing = clips().dir.path() / "gone.mov";
  struct Case {
    std::string spec, error;
  };
  const Case cases[] = {
      {spec("file", missing), "cannot read file " + missing.string()},
      {spec("file", clips().audio_only), "no video track in audio.m4a"},
      {spec("video_file", clips().text), "no video track in notes.mp4"},
      {"{\"type\":\"file\"}", "missing path"},
  };
  for (const Case& c : cases) {
    // Declared inside the loop so that a text left from the case before cannot satisfy this one.
    std::string error;
    EXPECT_EQ(start(c.spec, &error), 0);
    EXPECT_EQ(error, c.error);
  }
  // All four starts shared this receiver, so a failed start calls neither callback.
  EXPECT_TRUE(rx.status_texts().empty());
  EXPECT_EQ(rx.frame_count(), 0u);
}

TEST_F(KitFileTest, StopDuringALongWaitReturnsAtOnceAndNothingFollows) {
  const std::int64_t id = start(spec("file", clips().slow));
  ASSERT_GT(id, 0);
  // The first frame must be out before the clock starts, so that the stop lands in the wait before
  // the next one.
  ASSERT_TRUE(rx.wait([](Receiver& r) { return r.frames >= 1; }));
  const auto t0 = std::chrono::steady_clock::now();
  stop(id);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 900ms);  // not the rest of the 1 s wait
  EXPECT_EQ(rx.late.load(), 0);
}

}  // namespace
}  // namespace brindlecast_kit
