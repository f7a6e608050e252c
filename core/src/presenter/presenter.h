#pragma once
// Presenter: the presenter keying thread "ruru-presenter" and the latest PresenterPacket it
// publishes for the studio renderer page. The thread works only while the page keeps pulling
// (at most 2000 ms between pulls), once per new frame of the presenter-role source; it keeps
// only a weak reference to the Presenter and ends when the Presenter is gone.
//
// Locks: the latest packet and the statistics each have their own small mutex (innermost); the
// demand time and the latest sequence are atomics. The thread holds no lock while segmenting.

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.h"
#include "frame/frame_slot.h"
#include "json/json.h"
#include "keying/keying_settings.h"
#include "presenter/packet.h"
#include "presenter/pipeline.h"
#include "presenter/segment.h"
#include "util/result.h"

namespace brindlecast_core::presenter {

inline constexpr const char* kThreadName = "ruru-presenter";
// Without a pull for longer than this the thread idles.
inline constexpr std::uint64_t kDemandWindowMs = 2000;
// A presenter frame this old or older counts as lost.
inline constexpr std::uint64_t kLostAgeMs = 1500;
inline constexpr std::chrono::milliseconds kIdleNap{100};
inline constexpr std::chrono::milliseconds kFrameWait{4};

// The statistics record; compact JSON with the keys in declaration order.
struct PresenterStats {
  std::optional<Status> status;  // null before the first packet
  double fps = 0.0;
  double seg_ms = 0.0;
  double post_ms = 0.0;
  double frame_ms = 0.0;
  std::uint64_t errors_total = 0;
  std::optional<std::string> last_error;

  friend bool operator==(const PresenterStats&, const PresenterStats&) = default;
};

void json_write(json::ObjectWriter& w, const PresenterStats& s);

// What the presenter thread reads from the engine: a copy of the keying settings and the
// presenter-role source's cell (null when none).
class EngineView {
 public:
  virtual ~EngineView() = default;
  virtual keying::KeyingSettings keying() const = 0;
  virtual std::shared_ptr<frame::FrameSlot> presenter_slot() const = 0;
};

// An EngineView over any engine type with keying() and presenter_slot() (the engine itself).
template <class E>
class EngineViewOf final : public EngineView {
 public:
  explicit EngineViewOf(std::shared_ptr<E> engine) : engine_(std::move(engine)) {}
  keying::KeyingSettings keying() const override { return engine_->keying(); }
  std::shared_ptr<frame::FrameSlot> presenter_slot() const override {
    return engine_->presenter_slot();
  }

 private:
  std::shared_ptr<E> engine_;
};

class Presenter {
 public:
  using TimePoint = brindlecast_base::Clock::time_point;
  // `clock` (below) times the demand and staleness; tests drive time through it. None: the
  // system clock.
  using ClockPtr = std::shared_ptr<const brindlecast_base::Clock>;
  // Yields the segmenter; runs once on the presenter thread before its loop. May yield null.
  using SegmenterFactory = std::function<std::unique_ptr<Segment>()>;

  // Creates the presenter and starts its thread, or returns "spawn presenter thread: {reason}".
  static Result<std::shared_ptr<Presenter>> spawn(std::shared_ptr<EngineView> engine,
                                                  SegmenterFactory factory,
                                                  ClockPtr clock = nullptr);
  template <class E>
  requires(!std::derived_from<E, EngineView>) static Result<std::shared_ptr<Presenter>> spawn(
      std::shared_ptr<E> engine, SegmenterFactory factory, ClockPtr clock = nullptr) {
    return spawn(std::make_shared<EngineViewOf<E>>(std::move(engine)), std::move(factory),
                 std::move(clock));
  }

  // A presenter without a thread (a Worker drives it in tests).
  explicit Presenter(ClockPtr clock = nullptr);
  Presenter(const Presenter&) = delete;
  Presenter& operator=(const Presenter&) = delete;

  // Records the demand (always), then returns the latest packet when its sequence is greater
  // than `since`, else null.
  PacketBytes pull(std::uint64_t since);
  PresenterStats stats() const;
  // Stores a packet as the latest.
  void publish(const Packet& packet);

  std::uint64_t latest_sequence() const noexcept { return latest_sequence_.load(); }
  // Whole milliseconds since creation + 1 at the last pull; 0 = never pulled.
  std::uint64_t demand() const noexcept { return demand_.load(); }
  // Becomes ready when the thread has ended and released everything it held (invalid for a
  // presenter without a thread).
  std::shared_future<void> finished() const { return finished_; }

  TimePoint now() const { return clock_->now(); }
  const ClockPtr& clock() const { return clock_; }
  std::uint64_t ms_since_created_plus_1(TimePoint t) const;

 private:
  friend class Worker;

  const ClockPtr clock_;
  const TimePoint created_;
  mutable std::mutex packet_mu_;
  PacketBytes latest_;
  std::atomic<std::uint64_t> latest_sequence_{0};
  std::atomic<std::uint64_t> demand_{0};
  mutable std::mutex stats_mu_;
  PresenterStats stats_;
  std::shared_future<void> finished_;
};

// One presenter loop: the state the thread keeps between turns. The thread calls turn()
// repeatedly and sleeps for what it returns.
class Worker {
 public:
  // `clock` times the work on each frame for the stats (none: the system clock); demand,
  // staleness and the rate window follow the presenter's clock.
  Worker(std::shared_ptr<EngineView> engine, std::unique_ptr<Segment> segmenter,
         Presenter::ClockPtr clock = nullptr);

  // One turn of the loop at the presenter's clock; returns how long to sleep before the next.
  std::chrono::milliseconds turn(Presenter& presenter);

  const Pipeline& pipeline() const noexcept { return pipeline_; }

 private:
  std::shared_ptr<EngineView> engine_;
  Presenter::ClockPtr clock_;
  Pipeline pipeline_;
  std::optional<std::uint64_t> seen_seq_;             // cell sequence of the last processed frame
  std::optional<Status> last_header_status_;          // last header-only NoSource / Lost published
  std::optional<Presenter::TimePoint> window_start_;  // rate window
  std::uint64_t window_frames_ = 0;
};

}  // namespace brindlecast_core::presenter
