#pragma once
// Ingest: takes the studio renderer page's RendererFrame packets, converts them to BGRA and
// publishes them into the renderer source's latest-frame cell, keeps statistics, and puts up
// one black fallback frame when the renderer stops sending.
//
// Locks: the ingest's state mutex is taken first; the cell's mutex and the status mutex are
// taken inside it (both innermost).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/clock.h"
#include "frame/frame_slot.h"
#include "ingest/renderer_frame.h"
#include "json/json.h"
#include "sources/source_status.h"
#include "util/result.h"

namespace brindlecast_core::ingest {

// Status texts the ingest writes into the renderer source's status cell.
inline constexpr const char* kStatusRunning = "running";
inline constexpr const char* kStatusStalled = "renderer stalled (fallback frame)";
// The size of the fallback frame before any packet was accepted.
inline constexpr std::uint32_t kInitialWidth = 1280;
inline constexpr std::uint32_t kInitialHeight = 720;

// The statistics record; compact JSON with the keys in declaration order.
struct IngestStats {
  std::uint64_t accepted = 0;
  std::uint64_t rejected = 0;
  std::uint64_t dropped = 0;  // frames missing between accepted counters
  double fps = 0.0;           // accepted packets per second over the last window of >= 1 s
  double render_ms = 0.0;
  double readback_ms = 0.0;
  double ipc_ms = 0.0;  // page send time to ingest
  bool stalled = false;
  std::uint64_t stall_events = 0;
  std::optional<std::string> last_error;

  friend bool operator==(const IngestStats&, const IngestStats&) = default;
};

void json_write(json::ObjectWriter& w, const IngestStats& s);

class Ingest {
 public:
  using TimePoint = brindlecast_base::Clock::time_point;

  // An ingest for the renderer source's cell and status cell: no packet seen, all counts 0, not
  // stalled, rate window starting now, fallback size 1280 x 720. `clock` times the rate
  // window (tests drive time through it); none: the system clock.
  static std::shared_ptr<Ingest> create(
      std::shared_ptr<frame::FrameSlot> slot, std::shared_ptr<sources::SourceStatus> status,
      std::shared_ptr<const brindlecast_base::Clock> clock = nullptr);

  Ingest(std::shared_ptr<frame::FrameSlot> slot, std::shared_ptr<sources::SourceStatus> status,
         std::shared_ptr<const brindlecast_base::Clock> clock);
  Ingest(const Ingest&) = delete;
  Ingest& operator=(const Ingest&) = delete;

  // Checks, converts and publishes one packet; `now_us` is the wall clock in microseconds since
  // the Unix epoch (0 when it cannot be read). A packet that fails the checks changes nothing
  // but the rejected count and the last error, and its error text is returned.
  Status push(std::span<const std::uint8_t> packet, std::uint64_t now_us);

  // When the cell's newest frame is older than `threshold_ms` and no fallback frame is on show
  // yet, publishes one black frame of the last accepted size, marks the renderer stalled and
  // returns true. Returns false otherwise (also before the first frame).
  bool check_stall(std::uint64_t threshold_ms);

  IngestStats stats() const;

 private:
  struct State {
    std::optional<std::uint64_t> last_counter;
    IngestStats stats;
    TimePoint window_start;
    std::uint64_t window_count = 0;
    std::uint32_t last_width = kInitialWidth;
    std::uint32_t last_height = kInitialHeight;
  };

  TimePoint now() const { return clock_->now(); }

  const std::shared_ptr<frame::FrameSlot> slot_;
  const std::shared_ptr<sources::SourceStatus> status_;
  const std::shared_ptr<const brindlecast_base::Clock> clock_;
  mutable std::mutex mu_;  // guards state_; taken before the cell's and the status's mutex
  State state_;
  std::atomic<bool> stall_flag_{false};  // a fallback frame was published; cleared by a good one
};

}  // namespace brindlecast_core::ingest
