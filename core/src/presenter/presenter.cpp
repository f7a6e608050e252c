/*
 * Runs a detached thread that turns new frames into packets while pulls keep coming, and hands out
 * the newest one. run calls Worker::turn in a loop and sleeps for the time it returns. turn checks
 * the demand, reads settings and slot from the engine, sends a new frame through the Pipeline and
 * publishes the packet. pull closes the circle: it fetches that packet and renews the demand that
 * keeps turn working.
 */
#include "presenter/presenter.h"

#include <system_error>
#include <thread>
#include <utility>

#include "base/thread.h"

namespace brindlecast_core::presenter {
namespace {

void run(std::weak_ptr<Presenter> weak, std::shared_ptr<EngineView> engine,
         Presenter::SegmenterFactory factory, Presenter::ClockPtr clock, std::promise<void> done) {
  brindlecast_base::name_current_thread(kThreadName);
  {
    std::unique_ptr<Segment> segmenter = factory ? factory() : nullptr;
    // Emptying the factory releases whatever it captured now, not when the thread ends.
    factory = nullptr;
    Worker worker(std::move(engine), std::move(segmenter), std::move(clock));
    for (;;) {
      std::chrono::milliseconds nap{0};
      {
        // The strong reference lasts for one turn and is gone before the sleep, so this thread
        // does not keep the Presenter alive while it naps.
        std::shared_ptr<Presenter> presenter = weak.lock();
        if (!presenter) break;
        nap = worker.turn(*presenter);
      }
      if (nap.count() > 0) std::this_thread::sleep_for(nap);
    }
  }  // the segmenter and the engine go before the thread reports its end
  done.set_value();
}

}  // namespace

void json_write(json::ObjectWriter& w, const PresenterStats& s) {
  w.add("status", s.status)
      .add("fps", s.fps)
      .add("seg_ms", s.seg_ms)
      .add("post_ms", s.post_ms)
      .add("frame_ms", s.frame_ms)
      .add("errors_total", s.errors_total)
      .add("last_error", s.last_error);
}

Presenter::Presenter(ClockPtr clock)
    : clock_(clock ? std::move(clock) : brindlecast_base::shared_system_clock()), created_(now()) {}

std::uint64_t Presenter::ms_since_created_plus_1(TimePoint t) const {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - created_).count();
  // The added 1 keeps 0 free to mean "never pulled": 0 ms gives 1 and 250 ms gives 251. A time
  // before creation also gives 1.
  return ms <= 0 ? 1 : static_cast<std::uint64_t>(ms) + 1;
}

Result<std::shared_ptr<Presenter>> Presenter::spawn(std::shared_ptr<EngineView> engine,
                                                    SegmenterFactory factory, ClockPtr clock) {
  auto presenter = std::make_shared<Presenter>(std::move(clock));
  std::promise<void> done;
  // The future has to be taken before the promise moves into the thread. As the thread is
  // detached, this is what a caller can wait on for its end.
  presenter->finished_ = done.get_future().share();
  try {
    std::thread(run, std::weak_ptr<Presenter>(presenter), std::move(engine), std::move(factory),
                presenter->clock(), std::move(done))
        .detach();
  } catch (const std::system_error& e) {
    return Err(std::string("spawn presenter thread: ") + e.what());
  }
  return presenter;
}

PacketBytes Presenter::pull(std::uint64_t since) {
  // Stored before the early return, so a page that already has the latest packet still keeps the
  // thread working.
  demand_.store(ms_since_created_plus_1(now()));
  if (latest_sequence_.load() <= since) return nullptr;
  std::lock_guard lock(packet_mu_);
  // Compared again under the mutex, where publish sets bytes and sequence together, so the bytes
  // returned are newer than `since`.
  return latest_sequence_.load() > since ? latest_ : nullptr;
}

PresenterStats Presenter::stats() const {
  std::lock_guard lock(stats_mu_);
  return stats_;
}

void Presenter::publish(const Packet& packet) {
  std::lock_guard lock(packet_mu_);
  latest_ = packet.bytes;
  latest_sequence_.store(packet.sequence);
}

Worker::Worker(std::shared_ptr<EngineView> engine, std::unique_ptr<Segment> segmenter,
               Presenter::ClockPtr clock)
    : engine_(std::move(engine)),
      clock_(clock ? std::move(clock) : brindlecast_base::shared_system_clock()),
      pipeline_(std::move(segmenter), clock_) {}

std::chrono::milliseconds Worker::turn(Presenter& p) {
  const Presenter::TimePoint now = p.now();
  if (!window_start_) window_start_ = now;
  const std::uint64_t demand = p.demand();
  const std::uint64_t now_ms = p.ms_since_created_plus_1(now);
  // A pull can land after now was read and make demand the larger value; the first comparison
  // keeps the unsigned subtraction from wrapping. With demand 3001, a now_ms of 5001 still works
  // and 5002 idles.
  if (demand == 0 || (now_ms > demand && now_ms - demand > kDemandWindowMs)) return kIdleNap;

  const keying::KeyingSettings settings = engine_ ? engine_->keying() : keying::KeyingSettings{};
  const std::shared_ptr<frame::FrameSlot> slot = engine_ ? engine_->presenter_slot() : nullptr;

  const std::optional<std::uint64_t> age = slot ? slot->age_ms() : std::nullopt;
  if (slot && age && *age < kLostAgeMs) {
    // A live frame ends the lost or no-source state, so the next loss is published again.
    last_header_status_.reset();
    const std::uint64_t seq = slot->seq();
    // The slot still holds the frame already handled, so it is not keyed twice; the short wait
    // keeps the delay to the next one small.
    if (seen_seq_ && *seen_seq_ == seq) return kFrameWait;
    seen_seq_ = seq;
    const frame::SharedFrame f = slot->latest();
    if (f) {
      const auto t0 = clock_->now();
      const Packet packet = pipeline_.process(*f, settings, now);
      const double sample = std::chrono::duration<double, std::milli>(clock_->now() - t0).count();
      p.publish(packet);
      // Locked only after segmentation and publishing, so stats() does not wait for a frame's
      // processing.
      std::lock_guard lock(p.stats_mu_);
      PresenterStats& st = p.stats_;
      st.status = packet.status;
      st.errors_total = pipeline_.errors_total();
      st.seg_ms = pipeline_.seg_ms();
      st.post_ms = pipeline_.post_ms();
      st.last_error = pipeline_.last_error();
      st.frame_ms = st.frame_ms == 0.0 ? sample : 0.1 * sample + 0.9 * st.frame_ms;
      window_frames_ += 1;
      const double elapsed = std::chrono::duration<double>(now - *window_start_).count();
      // The rate is renewed once at least a second has passed, over the real elapsed time: 30
      // frames in 1.2 s give 25.
      if (elapsed >= 1.0) {
        st.fps = static_cast<double>(window_frames_) / elapsed;
        window_start_ = now;
        window_frames_ = 0;
      }
    }
    return std::chrono::milliseconds{0};
  }

  const Status status = slot ? Status::Lost : Status::NoSource;
  // One header-only packet goes out per change of state, not one per idle turn; an empty
  // last_header_status_ differs from both states.
  if (last_header_status_ != status) {
    p.publish(pipeline_.pack(nullptr, nullptr, status, settings));
    {
      std::lock_guard lock(p.stats_mu_);
      p.stats_.status = status;
    }
    // Forgetting the sequence lets the next live frame through even if its number equals the last
    // one seen before the loss.
    seen_seq_.reset();
    last_header_status_ = status;
  }
  return kIdleNap;
}

}  // namespace brindlecast_core::presenter
