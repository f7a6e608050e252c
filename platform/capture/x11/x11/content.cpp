/*
 * Reads the available displays and windows through a session under a time limit, and turns
 * failures into the texts shown to users. fetch_shareable_content opens a session and hands it to
 * fetch_content, which arms a Watchdog around the blocking read. The watchdog's timer runs on the
 * global dispatch queue and shares a mutex-guarded state with the guard object. Separate helpers
 * compute capture sizes and filter and sort the windows offered.
 */
#include "x11/content.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "dispatch/queue.h"

namespace brindlecast_platform::capture::x11 {

using brindlecast_base::Err;

std::pair<std::uint32_t, std::uint32_t> fitted(std::int64_t width, std::int64_t height) {
  constexpr std::int64_t kLongest = 2560;
  width = std::max<std::int64_t>(width, 2);
  height = std::max<std::int64_t>(height, 2);
  const std::int64_t longest = std::max(width, height);
  // 3840 x 2160 becomes 2560 x 1440. A very thin source such as 10000 x 3 scales to a height of 0,
  // which is why the minimum of 2 is applied again at the end.
  if (longest > kLongest) {
    width = width * kLongest / longest;
    height = height * kLongest / longest;
  }
  width -= width % 2;
  height -= height % 2;
  return {static_cast<std::uint32_t>(std::max<std::int64_t>(width, 2)),
          static_cast<std::uint32_t>(std::max<std::int64_t>(height, 2))};
}

// Held by both the guard and the queued timer, so a timer that runs after the guard is gone still
// finds a valid mutex and flag. The session is weak so that a pending timer does not keep it
// alive.
struct Watchdog::State {
  std::mutex m;
  bool armed = true;
  bool fired = false;
  std::weak_ptr<Session> session;
};

Watchdog::Watchdog(const std::shared_ptr<Session>& session, std::chrono::milliseconds timeout)
    : state_(std::make_shared<State>()) {
  state_->session = session;
  dispatch::global_queue()->after(std::chrono::duration_cast<std::chrono::nanoseconds>(timeout),
                                  [st = state_] {
                                    std::shared_ptr<Session> s;
                                    {
                                      std::lock_guard lk(st->m);
                                      if (!st->armed) return;
                                      st->armed = false;
                                      st->fired = true;
                                      s = st->session.lock();
                                    }
                                    // Called after the lock is released, so fired() and the
                                    // destructor are not blocked while the interrupt runs.
                                    if (s) s->interrupt();
                                  });
}

Watchdog::~Watchdog() {
  std::lock_guard lk(state_->m);
  state_->armed = false;
}

bool Watchdog::fired() const {
  std::lock_guard lk(state_->m);
  return state_->fired;
}

namespace {

brindlecast_base::Err<std::string> enumeration_failed(const std::string& why,
                                                      const PermissionCheck& permitted) {
  if (permitted && !permitted()) return Err(std::string(kContentPermissionError));
  return Err("cannot enumerate windows: " + why);
}

}  // namespace

Result<Content> fetch_content(const std::shared_ptr<Session>& session,
                              std::chrono::milliseconds timeout, const PermissionCheck& permitted) {
  Watchdog guard(session, timeout);
  auto content = session->content();
  // Checked before the result, because an interrupted read may come back as an ordinary error and
  // would get the wrong text. A read that succeeds after the deadline also counts as timed out.
  if (guard.fired())
    return Err("timed out enumerating windows (screen recording permission dialog pending?)");
  if (!content) return enumeration_failed(content.error(), permitted);
  return content;
}

Result<Content> fetch_shareable_content(Server& server, std::chrono::milliseconds timeout,
                                        const PermissionCheck& permitted) {
  auto session = server.connect();
  if (!session) return enumeration_failed(session.error(), permitted);
  return fetch_content(*session, timeout, permitted);
}

std::vector<WindowDesc> listed_windows(const std::vector<WindowDesc>& windows, pid_t own_pid) {
  std::vector<WindowDesc> out;
  for (const WindowDesc& w : windows) {
    if (w.layer != 0 || !w.on_screen || w.width < 80 || w.height < 60) continue;
    // An own_pid of 0 turns this filter off, so windows whose process id is 0 are not dropped by
    // it.
    if (own_pid != 0 && w.pid == own_pid) continue;
    if (w.app.empty()) continue;
    out.push_back(w);
  }
  std::stable_sort(out.begin(), out.end(), [](const WindowDesc& a, const WindowDesc& b) {
    if (a.app != b.app) return a.app < b.app;
    return a.title < b.title;
  });
  return out;
}

}  // namespace brindlecast_platform::capture::x11
