/*
 * Runs one detached playback thread per player: start() opens the file on the caller's thread,
 * reports the first status there and hands the file to run(), which repeats play() until a pass
 * says finished. Each pass decodes a picture, looks at the command flags, waits until the picture
 * is due and passes it to the sink. control() and stop() just set flags under m_ and wake the
 * condition variable; the playback thread acts on them. Sink calls hold deliver_m_ and may come
 * back into control() or stop(), which take m_, so report() and deliver() must not be called with
 * m_ held.
 */
#include "ffmpeg/file_player.h"

#include <algorithm>

#include "base/thread.h"

namespace brindlecast_platform::capture::ffmpeg {

using brindlecast_base::Err;
using Clock = std::chrono::steady_clock;

namespace {

// "/clips/a.mp4" gives "a.mp4"; a path without a slash comes back whole.
std::string file_name(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string unreadable_text(const std::string& path) { return "cannot read file " + path; }
std::string no_video_text(const std::string& path) {
  return "no video track in " + file_name(path);
}
std::string undecodable_text(const std::string& path) {
  return "unsupported video format in " + file_name(path) +
         " (codec not decodable on this computer). Try an H.264 MP4.";
}

FilePlayer::FilePlayer(std::string path, std::shared_ptr<FrameSink> sink, PlayerSettings settings)
    : path_(std::move(path)), sink_(std::move(sink)), settings_(std::move(settings)) {}

// The lambda in start() holds a reference until run() returns, so dropping the last outside handle
// does not end the playback: the owner has to call stop().
FilePlayer::~FilePlayer() { stop(); }

Result<std::shared_ptr<FilePlayer>> FilePlayer::start(const std::string& path,
                                                      std::shared_ptr<FrameSink> sink,
                                                      PlayerSettings settings) {
  auto file = VideoFile::open(path);
  if (!file) {
    switch (file.error().kind) {
      case OpenError::unreadable:
        return Err(unreadable_text(path));
      case OpenError::no_video:
        return Err(no_video_text(path));
      case OpenError::undecodable:
        return Err(undecodable_text(path));
    }
  }
  std::shared_ptr<FilePlayer> self(new FilePlayer(path, std::move(sink), std::move(settings)));
  // "running" comes before the playback thread exists, so it is always the first text.
  self->report("running");
  // Capturing the unique_ptr itself would make the lambda move-only; the shared_ptr around it
  // keeps the lambda copyable.
  auto opened = std::make_shared<std::unique_ptr<VideoFile>>(std::move(*file));
  auto thread = brindlecast_base::start_named_thread(
      self->settings_.thread_name, [self, opened] { self->run(std::move(*opened)); });
  if (!thread) {
    // No thread has recorded its id here, so stop() closes the sink and returns without waiting.
    self->stop();
    return Err("cannot start the playback thread: " + thread.error());
  }
  thread->detach();  // it holds the player until it ends; stop() waits for it a bounded time
  return self;
}

// An unknown command returns before wakes_ changes, so it disturbs no wait. "restart" ignores the
// value and also lifts a pause.
bool FilePlayer::control(std::string_view command, std::int64_t value) {
  std::lock_guard lk(m_);
  if (command == "pause") {
    paused_ = value != 0;
  } else if (command == "loop") {
    looping_ = value != 0;
  } else if (command == "restart") {
    restart_ = true;
    paused_ = false;
  } else {
    return false;
  }
  ++wakes_;
  cv_.notify_all();
  return true;
}

// Closes the sink first, then asks the thread to end. From another thread, taking deliver_m_ waits
// for a sink call in progress however long it lasts; stop_wait limits just the later wait for
// done_. On the playback thread both waits are left out, since it would be waiting for itself.
void FilePlayer::stop() {
  bool own_thread;
  {
    std::lock_guard lk(m_);
    own_thread = thread_id_ == std::this_thread::get_id();
  }
  if (own_thread) {
    closed_ = true;  // inside a sink call: this thread already holds deliver_m_
  } else {
    std::lock_guard lk(deliver_m_);
    closed_ = true;
  }
  std::unique_lock lk(m_);
  stop_ = true;
  ++wakes_;
  cv_.notify_all();
  if (!own_thread && thread_id_ != std::thread::id()) {
    cv_.wait_for(lk, settings_.stop_wait, [&] { return done_; });
  }
}

bool FilePlayer::stopping() {
  std::lock_guard lk(m_);
  return stop_;
}

void FilePlayer::report(const std::string& text) {
  std::lock_guard lk(deliver_m_);
  if (!closed_) sink_->status(text);
}

void FilePlayer::deliver(const Picture& picture) {
  std::lock_guard lk(deliver_m_);
  if (closed_) return;
  // The clock's epoch may lie ahead of now; a negative count becomes 0 instead of a huge unsigned
  // stamp.
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now().time_since_epoch()).count();
  sink_->frame(picture, static_cast<std::uint64_t>(std::max<std::int64_t>(ns, 0)));
}

void FilePlayer::wait(std::chrono::nanoseconds d, bool commands) {
  if (d <= std::chrono::nanoseconds::zero()) return;
  // The hook runs without m_ held, so it may call control() or stop(), but neither shortens it.
  if (settings_.sleep) {
    settings_.sleep(d);
    return;
  }
  std::unique_lock lk(m_);
  // A command that lands between the caller's flag check and this read does not end the wait; the
  // flag is then seen when the poll interval runs out.
  const std::uint64_t seen = wakes_;
  cv_.wait_for(lk, d, [&] { return stop_ || (commands && wakes_ != seen); });
}

void FilePlayer::run(std::unique_ptr<VideoFile> file) {
  {
    std::lock_guard lk(m_);
    // stop() compares against this id to tell a call from inside the sink from an outside one.
    thread_id_ = std::this_thread::get_id();
  }
  bool first = true;
  while (!stopping()) {
    if (play(file, first) == Pass::finished) break;
    first = false;
  }
  // The file is closed before done_ is set, so a stop() that saw done_ returns with the file
  // already released.
  file.reset();
  std::lock_guard lk(m_);
  done_ = true;
  cv_.notify_all();
}

// Plays the file once from its start. "again" makes run() call it with first unset, which is when
// the file has to be rewound or reopened.
FilePlayer::Pass FilePlayer::play(std::unique_ptr<VideoFile>& file, bool first) {
  if (!first && (!file || !file->rewind())) {
    // A file that cannot seek back is opened again; one that has gone ends the playback.
    file.reset();
    auto again = VideoFile::open(path_);
    if (!again) {
      report("error: cannot open file");
      return Pass::finished;
    }
    file = std::move(*again);
  }
  Clock::time_point pass_start = now();
  bool have_origin = false;
  double origin = 0;
  std::uint64_t delivered = 0;
  std::string error;
  bool failed = false;
  for (;;) {
    if (stopping()) return Pass::finished;
    Picture picture;
    const VideoFile::Next got = file->next(picture, error);
    if (got == VideoFile::Next::end) break;
    if (got == VideoFile::Next::failed) {
      failed = true;
      break;
    }
    if (got == VideoFile::Next::unsupported) {
      report("error: unsupported video");
      return Pass::finished;
    }
    // Times count from the first picture, so a file that starts at 10.0 s shows its 10.5 s picture
    // half a second into the pass.
    if (!have_origin) origin = picture.time_s, have_origin = true;
    bool paused, restart;
    {
      std::lock_guard lk(m_);
      paused = paused_;
      // The exchange consumes the request, so one "restart" causes one new pass.
      restart = std::exchange(restart_, false);
    }
    // The picture already decoded is kept during the pause and delivered after it, unless a
    // restart or stop comes first.
    if (paused) {
      report("running \u00b7 paused");
      const Clock::time_point began = now();
      bool stop = false;
      while (paused && !restart && !stop) {
        wait(settings_.poll, true);
        std::lock_guard lk(m_);
        paused = paused_;
        restart = std::exchange(restart_, false);
        stop = stop_;
      }
      // After a 2 s pause at picture time 1.0 s, pass_start has moved by 2 s and the picture is
      // still due at 1.0 s; without this the following pictures would rush out to catch up.
      pass_start += now() - began;  // the time spent paused does not count
      report("running");
      if (stop) return Pass::finished;
      if (restart) return Pass::again;
    } else if (restart) {
      report("running");
      return Pass::again;
    }
    const auto due = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(picture.time_s - origin));
    // A late picture has a negative value here and goes out at once; none is dropped to catch up.
    // With the default settings a picture 5 s ahead is delivered after 1 s. Commands do not end
    // this wait, so a pause given during it takes effect at the next picture.
    const auto ahead = due - (now() - pass_start);
    if (ahead > Clock::duration::zero()) {
      wait(std::min<std::chrono::nanoseconds>(ahead, settings_.longest_wait), false);
    }
    deliver(picture);
    ++delivered;
  }
  if (stopping()) return Pass::finished;
  if (failed) {
    report("error: cannot decode (" + (error.empty() ? std::string("read failed") : error) + ")");
    return Pass::finished;
  }
  if (delivered == 0) {
    // Nothing in the file decodes: reading it again would only spin.
    report("error: cannot decode (no picture could be decoded)");
    return Pass::finished;
  }
  return end_of_file();
}

// Starts the next pass at once when looping. Otherwise the thread stays alive and polls, so that
// switching "loop" on or sending "restart" can still revive a file that has ended.
FilePlayer::Pass FilePlayer::end_of_file() {
  {
    std::lock_guard lk(m_);
    restart_ = false;
    if (looping_) return Pass::again;
  }
  report("running \u00b7 ended");
  for (;;) {
    wait(settings_.poll, true);
    bool looping, restart;
    {
      std::lock_guard lk(m_);
      if (stop_) return Pass::finished;
      looping = looping_;
      restart = std::exchange(restart_, false);
    }
    if (looping || restart) {
      report("running");
      return Pass::again;
    }
  }
}

}  // namespace brindlecast_platform::capture::ffmpeg
