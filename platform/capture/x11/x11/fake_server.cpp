/*
 * Stands in for a display server by keeping a script and a call log in one shared State behind one
 * mutex. The setters write the script; sessions and sources read it at the moment of each call, so
 * a change reaches streams that are already open. A connect hands out a session, an open on that
 * session passes hang, error and logging in that order, and the resulting source paints
 * single-colour pictures. Sessions and sources hold State by shared pointer, so they may outlive
 * the server object. The mutex is not recursive: no method may call another locking one while
 * holding it.
 */
#include "x11/fake_server.h"

#include <algorithm>
#include <atomic>

#include "dispatch/clock.h"

namespace brindlecast_platform::capture::x11 {

using brindlecast_base::Err;

namespace {

using State = FakeServer::State;

// Shared by a session and the sources it opened, so one interrupt reaches them all. Nothing resets
// the flag: an interrupted session stays unusable and the caller has to connect again, which
// creates fresh flags.
struct SessionFlags {
  std::atomic<bool> interrupted{false};
};

// Waits while `hanging` holds and the session is not interrupted. Caller holds `lk`.
bool wait_unless_interrupted(std::unique_lock<std::mutex>& lk, State& st, const SessionFlags& flags,
                             bool State::*hanging) {
  // Interruption ends the wait even while the hang is still set, and the return value reports it
  // even when both changed together, so an interrupted call does not go on as if released.
  st.cv.wait(lk, [&] { return !(st.*hanging) || flags.interrupted.load(); });
  return !flags.interrupted.load();
}

// The mutex covers State but not this object's own size and pixel buffer, so grab() and
// set_output_size() of one source must not overlap.
class FakeSource final : public Source {
 public:
  FakeSource(std::shared_ptr<State> st, std::shared_ptr<SessionFlags> flags, bool window,
             std::uint32_t id, const SourceOptions& options)
      : st_(std::move(st)),
        flags_(std::move(flags)),
        window_(window),
        id_(id),
        width_(options.width),
        height_(options.height) {
    std::lock_guard lk(st_->m);
    ++st_->live_sources;
    // Starting from the current generation means a source opened after a display change does not
    // report that old change.
    generation_ = st_->display_generation;
  }
  ~FakeSource() override {
    std::lock_guard lk(st_->m);
    --st_->live_sources;
  }

  Result<Grab> grab() override {
    if (flags_->interrupted) return Err("interrupted");
    std::uint32_t color = 0xFF000000u;
    Grab g;
    {
      std::lock_guard lk(st_->m);
      // An id without a scripted colour keeps opaque black.
      if (auto it = st_->colors.find(id_); it != st_->colors.end()) color = it->second;
      if (window_) {
        const auto& ws = st_->content.windows;
        const auto w =
            std::find_if(ws.begin(), ws.end(), [&](const WindowDesc& d) { return d.id == id_; });
        // A missing window is an error, whereas a missing display below gives a successful but
        // incomplete grab without pixels.
        if (w == ws.end()) return Err("window closed");
        g.complete = w->on_screen;
        g.content_width = w->width, g.content_height = w->height, g.scale = w->scale;
      } else {
        const auto& ds = st_->content.displays;
        const auto d =
            std::find_if(ds.begin(), ds.end(), [&](const DisplayDesc& x) { return x.id == id_; });
        g.complete = d != ds.end();
        if (d != ds.end())
          g.content_width = d->width, g.content_height = d->height, g.scale = d->scale;
      }
    }
    g.ts_ns = dispatch::now_ns();
    if (!g.complete) return g;
    // The alpha byte is forced on, so a scripted 0x00FF0000 becomes 0xFFFF0000. The cast widens
    // the product before it can overflow 32 bits. The returned pointer leads into this buffer and
    // is good until the next grab or the end of the source.
    pixels_.assign(static_cast<std::size_t>(width_) * height_, color | 0xFF000000u);
    g.data = reinterpret_cast<const std::uint8_t*>(pixels_.data());
    g.width = width_, g.height = height_, g.bytes_per_row = static_cast<std::int64_t>(width_) * 4;
    return g;
  }

  void set_output_size(std::uint32_t width, std::uint32_t height) override {
    width_ = width, height_ = height;
  }

  bool take_display_change() override {
    std::lock_guard lk(st_->m);
    // Several changes between two calls are reported once: going from generation 3 to 5 gives
    // true, then false. Windows do not follow display changes.
    if (window_ || generation_ == st_->display_generation) return false;
    generation_ = st_->display_generation;
    return true;
  }

 private:
  std::shared_ptr<State> st_;
  std::shared_ptr<SessionFlags> flags_;
  bool window_;
  std::uint32_t id_;
  std::uint32_t width_, height_;
  std::uint64_t generation_ = 0;
  std::vector<std::uint32_t> pixels_;
};

class FakeSession final : public Session {
 public:
  explicit FakeSession(std::shared_ptr<State> st)
      : st_(std::move(st)), flags_(std::make_shared<SessionFlags>()) {}

  Result<Content> content() override {
    std::unique_lock lk(st_->m);
    if (!wait_unless_interrupted(lk, *st_, *flags_, &State::hang_content) || flags_->interrupted)
      return Err("interrupted");
    if (st_->content_error) return Err(*st_->content_error);
    return st_->content;
  }

  Result<std::unique_ptr<Source>> open_display(const DisplayDesc& display,
                                               const SourceOptions& options) override {
    if (auto e = opening(display.id, options, false)) return Err(*e);
    // The source is built after opening() has released the mutex, because its constructor locks
    // the same one.
    return std::unique_ptr<Source>(
        std::make_unique<FakeSource>(st_, flags_, false, display.id, options));
  }

  Result<std::unique_ptr<Source>> open_window(const WindowDesc& window,
                                              const SourceOptions& options) override {
    if (auto e = opening(window.id, options, true)) return Err(*e);
    return std::unique_ptr<Source>(
        std::make_unique<FakeSource>(st_, flags_, true, window.id, options));
  }

  void interrupt() override {
    {
      std::lock_guard lk(st_->m);
      ++st_->interrupts;
      // Set under the mutex so that a waiter cannot check the flag, miss the change and then sleep
      // through the notification.
      flags_->interrupted = true;
    }
    st_->cv.notify_all();
  }

 private:
  // Returns the error text, or nothing on success. The attempt is counted before the wait, so a
  // hanging or failing open shows in opens(), while the id is logged only once the open has
  // succeeded.
  std::optional<std::string> opening(std::uint32_t id, const SourceOptions& options, bool window) {
    std::unique_lock lk(st_->m);
    ++st_->opens;
    if (!wait_unless_interrupted(lk, *st_, *flags_, &State::hang_open)) return "interrupted";
    if (st_->open_error) return st_->open_error;
    st_->opened.push_back(id);
    // Windows add no entry here, so the two logs do not line up by index: opening display 1,
    // window 7 and display 2 logs three ids but two pids.
    if (!window) st_->excluded.push_back(options.exclude_pid);
    return std::nullopt;
  }

  std::shared_ptr<State> st_;
  std::shared_ptr<SessionFlags> flags_;
};

}  // namespace

Result<std::shared_ptr<Session>> FakeServer::connect() {
  std::lock_guard lk(state_->m);
  // Counted before the scripted error, so failed attempts are included.
  ++state_->connects;
  if (state_->connect_error) return Err(*state_->connect_error);
  return std::shared_ptr<Session>(std::make_shared<FakeSession>(state_));
}

// Replaces displays too, but without raising the generation; open display sources are told of a
// change only by set_displays().
void FakeServer::set_content(Content content) {
  std::lock_guard lk(state_->m);
  state_->content = std::move(content);
}

Content FakeServer::content() const {
  std::lock_guard lk(state_->m);
  return state_->content;
}

void FakeServer::put_window(const WindowDesc& window) {
  std::lock_guard lk(state_->m);
  auto& ws = state_->content.windows;
  const auto it =
      std::find_if(ws.begin(), ws.end(), [&](const WindowDesc& w) { return w.id == window.id; });
  // A replaced window keeps its place in the list, which matters to callers that take the first
  // match.
  if (it == ws.end())
    ws.push_back(window);
  else
    *it = window;
}

void FakeServer::close_window(std::uint32_t id) {
  std::lock_guard lk(state_->m);
  auto& ws = state_->content.windows;
  ws.erase(std::remove_if(ws.begin(), ws.end(), [&](const WindowDesc& w) { return w.id == id; }),
           ws.end());
}

void FakeServer::set_displays(std::vector<DisplayDesc> displays) {
  std::lock_guard lk(state_->m);
  state_->content.displays = std::move(displays);
  ++state_->display_generation;
}

// Displays and windows share this map, so equal ids share a colour. The entry stays when a window
// closes.
void FakeServer::set_color(std::uint32_t id, std::uint32_t argb) {
  std::lock_guard lk(state_->m);
  state_->colors[id] = argb;
}

// An empty optional clears the failure; the same holds for the two setters below.
void FakeServer::fail_connect(std::optional<std::string> error) {
  std::lock_guard lk(state_->m);
  state_->connect_error = std::move(error);
}
void FakeServer::fail_content(std::optional<std::string> error) {
  std::lock_guard lk(state_->m);
  state_->content_error = std::move(error);
}
void FakeServer::fail_open(std::optional<std::string> error) {
  std::lock_guard lk(state_->m);
  state_->open_error = std::move(error);
}
void FakeServer::hang_content(bool hang) {
  {
    std::lock_guard lk(state_->m);
    state_->hang_content = hang;
  }
  // Waiters recheck their own flag, so releasing this hang leaves blocked opens asleep.
  state_->cv.notify_all();
}
void FakeServer::hang_open(bool hang) {
  {
    std::lock_guard lk(state_->m);
    state_->hang_open = hang;
  }
  state_->cv.notify_all();
}

int FakeServer::connects() const {
  std::lock_guard lk(state_->m);
  return state_->connects;
}
int FakeServer::opens() const {
  std::lock_guard lk(state_->m);
  return state_->opens;
}
int FakeServer::interrupts() const {
  std::lock_guard lk(state_->m);
  return state_->interrupts;
}
int FakeServer::live_sources() const {
  std::lock_guard lk(state_->m);
  return state_->live_sources;
}
std::vector<std::uint32_t> FakeServer::opened_ids() const {
  std::lock_guard lk(state_->m);
  return state_->opened;
}
std::vector<pid_t> FakeServer::excluded_pids() const {
  std::lock_guard lk(state_->m);
  return state_->excluded;
}

}  // namespace brindlecast_platform::capture::x11
