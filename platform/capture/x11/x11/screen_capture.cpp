/*
 * Drives a capture from two timers on one serial queue: the frame timer grabs, delivers and
 * follows size changes, and the supervisor timer restarts a stream that is gone. A null source_ is
 * the sign of a stopped stream, which frame ticks skip and supervisor ticks act upon. Starting
 * connects, lists the content, picks the target and opens a source; every failure after the first
 * start becomes a status text and another try on a later tick. stop() may come from another
 * thread, so stopped_ is checked again under the delivery lock before each sink call.
 */
#include "x11/screen_capture.h"

#include <algorithm>

#include "dispatch/clock.h"
#include "dispatch/queue.h"
#include "dispatch/timer.h"
#include "x11/content.h"

namespace brindlecast_platform::capture::x11 {

using brindlecast_base::Err;
using brindlecast_base::Status;

namespace {

std::uint64_t to_ns(std::chrono::milliseconds ms) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(ms).count());
}

// Distance between unsigned values; plain subtraction would wrap when the second is larger.
std::uint32_t differ(std::uint32_t a, std::uint32_t b) { return a > b ? a - b : b - a; }

}  // namespace

ScreenCapture::ScreenCapture(std::shared_ptr<Server> server, ScreenTarget target, int fps,
                             std::shared_ptr<FrameSink> sink, CaptureSettings settings)
    : server_(std::move(server)),
      target_(std::move(target)),
      fps_(std::clamp(fps, 1, 60)),
      sink_(std::move(sink)),
      settings_(std::move(settings)),
      queue_(dispatch::Queue::serial(settings_.queue_label)) {}

Result<std::shared_ptr<ScreenCapture>> ScreenCapture::start(std::shared_ptr<Server> server,
                                                            ScreenTarget target, int fps,
                                                            std::shared_ptr<FrameSink> sink,
                                                            CaptureSettings settings) {
  std::shared_ptr<ScreenCapture> self(new ScreenCapture(std::move(server), std::move(target), fps,
                                                        std::move(sink), std::move(settings)));
  // The first stream starts on the caller's thread before any timer exists, so nothing else uses
  // session_ and source_ yet.
  if (auto s = self->start_stream(); !s) {
    self->stop();
    return Err(s.error());
  }
  // The timers belong to the capture, so a strong pointer in their handlers would keep it alive
  // forever.
  const std::weak_ptr<ScreenCapture> weak = self;
  self->frames_ = dispatch::Timer::create(self->queue_, [weak] {
    if (auto c = weak.lock()) c->frame_tick();
  });
  // Integer division: 60 frames a second gives 16666666 ns. The clamp in the constructor rules out
  // a zero divisor.
  const std::uint64_t frame_ns = 1000000000ull / static_cast<std::uint64_t>(self->fps_);
  self->frames_->schedule(dispatch::now_ns() + frame_ns, frame_ns, 0);
  self->frames_->resume();
  self->supervisor_ = dispatch::Timer::create(self->queue_, [weak] {
    if (auto c = weak.lock()) c->supervisor_tick();
  });
  const std::uint64_t every = to_ns(self->settings_.supervisor_interval);
  self->supervisor_->schedule(dispatch::now_ns() + every, every, 0);
  self->supervisor_->resume();
  return self;
}

ScreenCapture::~ScreenCapture() { stop(); }

void ScreenCapture::stop() {
  // The first caller does the work; later calls, including the one from the destructor, return at
  // once without waiting.
  if (stopped_.exchange(true)) return;
  std::shared_ptr<Session> live;
  {
    std::lock_guard lk(m_);
    // Taken out under the lock but interrupted after it, so no foreign call runs while m_ is held.
    live = std::move(live_session_);
  }
  if (frames_) frames_->cancel();
  if (supervisor_) supervisor_->cancel();
  // A start or grab blocked on the server returns at once; the queue then drops the stream.
  if (live) live->interrupt();
  // From another thread, wait for a sink call in progress; from our own queue (a sink that stops
  // its capture) the call in progress is the caller's own.
  if (!queue_->is_current()) std::lock_guard wait_for_callback(deliver_m_);
  // The source is used on the queue, so it is dropped there too. When the destructor got here, the
  // weak pointer is already empty and the members themselves release the stream.
  queue_->async([self = weak_from_this()] {
    if (auto c = self.lock()) c->stop_stream();
  });
}

std::pair<std::uint32_t, std::uint32_t> ScreenCapture::output_size() const {
  std::lock_guard lk(m_);
  return {width_, height_};
}

// Publishing the session before reading stopped_ pairs with stop(), which sets stopped_ before
// taking the session. Whichever comes second sees the other, so a new session cannot escape the
// interrupt. Both may interrupt the same session.
void ScreenCapture::set_session(std::shared_ptr<Session> session) {
  {
    std::lock_guard lk(m_);
    live_session_ = session;
  }
  session_ = std::move(session);
  // A stop that came meanwhile did not see this session: interrupt it here.
  if (stopped_ && session_) session_->interrupt();
}

void ScreenCapture::report(const std::string& text) {
  std::lock_guard lk(deliver_m_);
  if (!stopped_) sink_->status(text);
}

void ScreenCapture::deliver(const Grab& grab) {
  std::lock_guard lk(deliver_m_);
  // Checked while holding the lock that stop() waits for: a call either finishes before stop()
  // passes that lock or finds the flag set.
  if (!stopped_) sink_->frame(grab);
}

Status ScreenCapture::start_stream() {
  auto session = server_->connect();
  if (!session) {
    // A failed connect is reported as a permission problem only if the callback exists and says
    // no.
    if (settings_.permitted && !settings_.permitted())
      return Err(std::string(kContentPermissionError));
    return Err("cannot enumerate windows: " + session.error());
  }
  set_session(*session);
  auto content = fetch_content(session_, settings_.content_timeout, settings_.permitted);
  if (!content) return Err(content.error());

  SourceOptions options;
  options.show_cursor = settings_.show_cursor;
  std::string running = "running";
  // Both point into content, which therefore has to live until the open call below.
  const WindowDesc* window = nullptr;
  const DisplayDesc* display = nullptr;
  if (target_.kind == ScreenTarget::Kind::window) {
    for (const WindowDesc& w : content->windows) {
      // An id match must also be on screen; otherwise the search falls back to application and
      // title, which finds a window that was recreated under a new id. The first match wins. With
      // an empty application name there is no fallback.
      if (w.id == target_.id && w.on_screen) {
        window = &w;
        break;
      }
    }
    if (window == nullptr && !target_.app.empty()) {
      for (const WindowDesc& w : content->windows) {
        if (w.on_screen && w.app == target_.app && w.title == target_.title) {
          window = &w;
          break;
        }
      }
    }
    if (window == nullptr) {
      return Err("window not found, minimized or closed: " + target_.app + " \u2013 " +
                 target_.title);
    }
    // Window sizes are multiplied by their scale first: a width of 800 at scale 2 asks for 1600.
    // resize_if_needed() computes it the same way, so an unchanged window does not trigger a
    // resize.
    std::tie(options.width, options.height) =
        fitted(static_cast<std::int64_t>(window->width * window->scale),
               static_cast<std::int64_t>(window->height * window->scale));
  } else {
    if (content->displays.empty()) return Err("display not found");
    std::size_t index = 0;
    for (std::size_t i = 0; i < content->displays.size(); ++i) {
      if (content->displays[i].id == target_.id) {
        display = &content->displays[i];
        index = i;
        break;
      }
    }
    if (display == nullptr) {
      // The fallback is the first display; index is still 0 here, so the text names Display 1.
      display = &content->displays.front();
      // Say which display is shown instead of the one asked for.
      running = "running \u00b7 display " + std::to_string(target_.id) +
                " is not connected, showing Display " + std::to_string(index + 1);
    }
    options.exclude_pid = settings_.own_pid;
    std::tie(options.width, options.height) = fitted(display->width, display->height);
  }

  Watchdog guard(session_, settings_.start_timeout);
  auto source =
      window ? session_->open_window(*window, options) : session_->open_display(*display, options);
  // Checked before the source's own result, so a timeout is named as such even if the open also
  // returned an error. A source that arrives too late is dropped.
  if (guard.fired()) return Err("capture start timed out");
  if (!source) return Err("capture start failed: " + source.error());
  source_ = std::move(*source);
  {
    std::lock_guard lk(m_);
    width_ = options.width;
    // Stored before the status goes out, so a sink that asks for output_size() on "running" gets
    // the new size. m_ is free again by then, so that call cannot deadlock.
    height_ = options.height;
  }
  report(running);
  return brindlecast_base::ok();
}

// The source goes before its session. Calling this with no stream is harmless, and the restart
// paths rely on that.
void ScreenCapture::stop_stream() {
  source_.reset();
  set_session(nullptr);
}

void ScreenCapture::frame_tick() {
  if (!source_ || stopped_) return;
  // Asked before grabbing, so no picture is taken from a display arrangement that has already
  // changed.
  if (target_.kind == ScreenTarget::Kind::display && source_->take_display_change()) {
    display_restart();
    return;
  }
  auto grab = source_->grab();
  if (!grab) {
    // The stream stopped by itself; the supervisor restarts it.
    stop_stream();
    report("unavailable: " + grab.error());
    return;
  }
  // An incomplete grab carries no picture to deliver and is not a failure; the stream stays open.
  if (!grab->complete) return;
  deliver(*grab);
  // Done after delivery because this picture still has the old size; the new size applies from the
  // next grab.
  if (target_.kind == ScreenTarget::Kind::window) resize_if_needed(*grab);
}

void ScreenCapture::resize_if_needed(const Grab& grab) {
  if (grab.content_width == 0 || grab.content_height == 0 || grab.scale <= 0) return;
  const auto [w, h] = fitted(static_cast<std::int64_t>(grab.scale * grab.content_width),
                             static_cast<std::int64_t>(grab.scale * grab.content_height));
  std::uint32_t cur_w = 0, cur_h = 0;
  {
    std::lock_guard lk(m_);
    cur_w = width_, cur_h = height_;
  }
  // Small differences are ignored so that rounding does not cause constant resizing: from 1280
  // wide, 1282 keeps the size and 1283 changes it.
  if (differ(w, cur_w) < 3 && differ(h, cur_h) < 3) return;
  // Tiny sizes are refused and the previous output size stays in use.
  if (w <= 16 || h <= 16) return;
  source_->set_output_size(w, h);
  std::lock_guard lk(m_);
  width_ = w, height_ = h;
}

// Must accept the same windows as the search in start_stream(). If it were stricter, the
// supervisor would stop a stream that its next tick opens again.
bool ScreenCapture::window_present(const Content& content) const {
  return std::any_of(content.windows.begin(), content.windows.end(), [&](const WindowDesc& w) {
    return w.on_screen && (w.id == target_.id || (!target_.app.empty() && w.app == target_.app &&
                                                  w.title == target_.title));
  });
}

void ScreenCapture::supervisor_tick() {
  if (stopped_) return;
  if (source_) {
    if (target_.kind == ScreenTarget::Kind::display) return;
    auto content = fetch_content(session_, settings_.content_timeout);
    // A failed listing says nothing about the window, so the running stream is left alone.
    if (!content || window_present(*content)) return;
    stop_stream();
    report("unavailable: window minimized, hidden or closed");
    return;
  }
  // Clears any session left over before connecting anew. With the default interval a lost stream
  // is retried about every two seconds, and each failure is reported.
  stop_stream();
  if (auto s = start_stream(); !s) {
    stop_stream();
    report("unavailable: " + s.error());
  }
}

// Opens a new source at once instead of waiting for the supervisor, since the display's size or id
// may have changed. If that fails, source_ stays null and the supervisor takes over.
void ScreenCapture::display_restart() {
  stop_stream();
  if (auto s = start_stream(); !s) {
    stop_stream();
    report("unavailable: " + s.error());
  }
}

}  // namespace brindlecast_platform::capture::x11
