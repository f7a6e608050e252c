#pragma once
// Plays a video file as a live source: its pictures are decoded on a thread of the player's own
// and handed over when their presentation time comes due, so the file plays in real time. By
// default it starts over at the end. Commands: "pause", "loop" and "restart".
//
// Threads: start() blocks while the file is opened. The sink is called only on the playback
// thread, one call at a time. control() and stop() may be called from any thread, also from
// inside a sink call; no sink call begins after stop() returns (from another thread a call in
// progress has finished by then).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"
#include "ffmpeg/video_file.h"

namespace brindlecast_platform::capture::ffmpeg {

class FrameSink {
 public:
  virtual ~FrameSink() = default;
  // One picture; `ts_ns` is the clock's time of the hand-over. Pixels are valid during the call.
  virtual void frame(const Picture& picture, std::uint64_t ts_ns) = 0;
  // "running", "running · paused", "running · ended", or "error: …".
  virtual void status(const std::string& text) = 0;
};

struct PlayerSettings {
  // The clock that paces the pictures and stamps them.
  const brindlecast_base::Clock* clock = &brindlecast_base::system_clock();
  // Waits for the given time on `clock`. Empty: a wait that stop() cuts short (needs `clock` to be
  // the system clock). Tests that drive a manual clock move it here.
  std::function<void(std::chrono::nanoseconds)> sleep;
  std::chrono::milliseconds poll{50};            // while paused or ended
  std::chrono::milliseconds longest_wait{1000};  // one pacing wait at most
  std::chrono::milliseconds stop_wait{3000};     // stop() waits this long for the thread
  std::string thread_name = "ruru.file";
};

// The texts of a file that cannot be played.
std::string unreadable_text(const std::string& path);
std::string no_video_text(const std::string& path);
std::string undecodable_text(const std::string& path);

class FilePlayer : public std::enable_shared_from_this<FilePlayer> {
 public:
  // Opens the file and starts playing ("running" has been reported when it returns), or fails
  // with one of the three texts above.
  static Result<std::shared_ptr<FilePlayer>> start(const std::string& path,
                                                   std::shared_ptr<FrameSink> sink,
                                                   PlayerSettings settings = {});
  ~FilePlayer();
  FilePlayer(const FilePlayer&) = delete;
  FilePlayer& operator=(const FilePlayer&) = delete;

  // "pause" (value non-zero pauses, 0 resumes), "loop" (non-zero loops), "restart"; false for any
  // other command.
  bool control(std::string_view command, std::int64_t value);
  void stop();

 private:
  FilePlayer(std::string path, std::shared_ptr<FrameSink> sink, PlayerSettings settings);

  enum class Pass { again, finished };
  void run(std::unique_ptr<VideoFile> file);
  Pass play(std::unique_ptr<VideoFile>& file, bool first);
  Pass end_of_file();
  // Waits `d`; stop() ends the wait early, and so do commands when `commands` is set.
  void wait(std::chrono::nanoseconds d, bool commands);
  std::chrono::steady_clock::time_point now() const { return settings_.clock->now(); }
  bool stopping();
  void report(const std::string& text);
  void deliver(const Picture& picture);

  const std::string path_;
  const std::shared_ptr<FrameSink> sink_;
  const PlayerSettings settings_;

  std::mutex m_;  // guards the flags below
  std::condition_variable cv_;
  bool stop_ = false, paused_ = false, looping_ = true, restart_ = false;
  bool done_ = false;        // the playback thread has finished
  std::uint64_t wakes_ = 0;  // bumped by every command and by stop, to end a wait early

  std::mutex deliver_m_;             // held during every sink call
  std::atomic<bool> closed_{false};  // set under deliver_m_: no sink call after stop
  std::thread::id thread_id_;        // the playback thread
};

}  // namespace brindlecast_platform::capture::ffmpeg
