#pragma once
// Capture of one display or one window at a given rate, kept alive on its own: a supervisor
// restarts a stream that stopped and notices a window that went away, a display capture restarts
// when the display arrangement changes, and a window capture follows the window's size.
//
// Threads: start() blocks its caller while the first stream starts. Afterwards everything runs
// on the capture's serial queue (grabs, supervisor, restarts); the sink is called there, one call
// at a time. stop() may be called from any thread, also from inside a sink call; it never waits
// for a start or a grab in progress, and no sink call begins after it returns (from another
// thread: a sink call in progress has finished by then).

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "x11/server.h"

namespace brindlecast_platform::dispatch {
class Queue;
class Timer;
}  // namespace brindlecast_platform::dispatch

namespace brindlecast_platform::capture::x11 {

struct ScreenTarget {
  enum class Kind { display, window };
  Kind kind = Kind::display;
  std::uint32_t id = 0;
  std::string app;  // windows: found again by application and title when the id is gone
  std::string title;
};

class FrameSink {
 public:
  virtual ~FrameSink() = default;
  // One picture; its pixels are valid only during the call.
  virtual void frame(const Grab& grab) = 0;
  // A status text: "running..." while frames flow, "unavailable: ..." otherwise.
  virtual void status(const std::string& text) = 0;
};

struct CaptureSettings {
  std::string queue_label = "ruru.screen";
  std::chrono::milliseconds supervisor_interval{2000};
  std::chrono::milliseconds content_timeout{10000};
  std::chrono::milliseconds start_timeout{10000};
  bool show_cursor = true;
  pid_t own_pid = ::getpid();  // a display capture leaves this process's windows out
  // Whether screen capture is permitted, asked when an enumeration fails; empty: it is.
  std::function<bool()> permitted;
};

class ScreenCapture : public std::enable_shared_from_this<ScreenCapture> {
 public:
  // Starts the stream (on return "running" has been reported) or fails with the reason.
  // `fps` is used clamped to 1..60.
  static Result<std::shared_ptr<ScreenCapture>> start(std::shared_ptr<Server> server,
                                                      ScreenTarget target, int fps,
                                                      std::shared_ptr<FrameSink> sink,
                                                      CaptureSettings settings = {});
  ~ScreenCapture();
  ScreenCapture(const ScreenCapture&) = delete;
  ScreenCapture& operator=(const ScreenCapture&) = delete;

  void stop();

  // The size frames are delivered at now (for tests and status).
  std::pair<std::uint32_t, std::uint32_t> output_size() const;

 private:
  ScreenCapture(std::shared_ptr<Server> server, ScreenTarget target, int fps,
                std::shared_ptr<FrameSink> sink, CaptureSettings settings);

  brindlecast_base::Status start_stream();
  void stop_stream();
  void frame_tick();
  void supervisor_tick();
  void display_restart();
  void resize_if_needed(const Grab& grab);
  bool window_present(const Content& content) const;
  void set_session(std::shared_ptr<Session> session);
  void report(const std::string& text);
  void deliver(const Grab& grab);

  const std::shared_ptr<Server> server_;
  const ScreenTarget target_;
  const int fps_;
  const std::shared_ptr<FrameSink> sink_;
  const CaptureSettings settings_;
  std::shared_ptr<dispatch::Queue> queue_;
  std::shared_ptr<dispatch::Timer> frames_;
  std::shared_ptr<dispatch::Timer> supervisor_;

  // Used by the thread that runs start() and then only on queue_.
  std::shared_ptr<Session> session_;
  std::unique_ptr<Source> source_;

  std::atomic<bool> stopped_{false};
  std::mutex deliver_m_;                   // held during every sink call
  mutable std::mutex m_;                   // guards the fields below
  std::shared_ptr<Session> live_session_;  // what stop() interrupts
  std::uint32_t width_ = 0, height_ = 0;   // output size of the running stream
};

}  // namespace brindlecast_platform::capture::x11
