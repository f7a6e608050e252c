#pragma once
// Reading what can be captured, with the waits and texts screen capture and the source listing
// share, and the rules that pick the windows the listing offers.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "x11/server.h"

namespace brindlecast_platform::capture::x11 {

// Capture sizes: sides of at least 2, the longer side at most 2560 (scaled down keeping the
// proportions, truncating), both even.
std::pair<std::uint32_t, std::uint32_t> fitted(std::int64_t width, std::int64_t height);

// Answers whether screen capture is permitted now (asked only after a failed enumeration).
using PermissionCheck = std::function<bool()>;

// The text of an enumeration that failed without screen-capture permission.
inline constexpr const char* kContentPermissionError =
    "Screen Recording permission not granted (the desktop's privacy settings)";

// Runs `session.content()` and interrupts the session when it takes longer than `timeout`.
// Texts: "timed out enumerating windows (screen recording permission dialog pending?)";
// otherwise "cannot enumerate windows: " followed by the reason when `permitted` answers yes (or
// is empty), else kContentPermissionError.
Result<Content> fetch_content(const std::shared_ptr<Session>& session,
                              std::chrono::milliseconds timeout,
                              const PermissionCheck& permitted = {});
// The same on a connection of its own (the listing).
Result<Content> fetch_shareable_content(
    Server& server, std::chrono::milliseconds timeout = std::chrono::seconds(10),
    const PermissionCheck& permitted = {});

// The windows a user may pick: ordinary windows (layer 0) that are on screen, at least 80 points
// wide and 60 high, not of the process `own_pid`, with an application name; sorted by
// application, then title (byte order, stable).
std::vector<WindowDesc> listed_windows(const std::vector<WindowDesc>& windows, pid_t own_pid);

// Interrupts a session when a deadline passes before the guard is destroyed.
class Watchdog {
 public:
  Watchdog(const std::shared_ptr<Session>& session, std::chrono::milliseconds timeout);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  bool fired() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace brindlecast_platform::capture::x11
