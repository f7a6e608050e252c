#include "ingest/ingest.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace brindlecast_core::ingest {
namespace {

// Moving average: the sample itself while the average is exactly 0.
double average(double avg, double sample) { return avg == 0.0 ? sample : 0.1 * sample + 0.9 * avg; }

}  // namespace

void json_write(json::ObjectWriter& w, const IngestStats& s) {
  w.add("accepted", s.accepted)
      .add("rejected", s.rejected)
      .add("dropped", s.dropped)
      .add("fps", s.fps)
      .add("render_ms", s.render_ms)
      .add("readback_ms", s.readback_ms)
      .add("ipc_ms", s.ipc_ms)
      .add("stalled", s.stalled)
      .add("stall_events", s.stall_events)
      .add("last_error", s.last_error);
}

std::shared_ptr<Ingest> Ingest::create(std::shared_ptr<frame::FrameSlot> slot,
                                       std::shared_ptr<sources::SourceStatus> status,
                                       std::shared_ptr<const brindlecast_base::Clock> clock) {
  return std::make_shared<Ingest>(std::move(slot), std::move(status), std::move(clock));
}

Ingest::Ingest(std::shared_ptr<frame::FrameSlot> slot,
               std::shared_ptr<sources::SourceStatus> status,
               std::shared_ptr<const brindlecast_base::Clock> clock)
    : slot_(std::move(slot)),
      status_(std::move(status)),
      clock_(clock ? std::move(clock) : brindlecast_base::shared_system_clock()) {
  state_.window_start = now();
}

Status Ingest::push(std::span<const std::uint8_t> packet, std::uint64_t now_us) {
  std::lock_guard lock(mu_);
  State& st = state_;
  auto parsed = parse(packet);
  if (!parsed) {
    st.stats.rejected += 1;
    st.stats.last_error = parsed.error();
    return Err(parsed.error());
  }
  const RendererFrame& f = *parsed;

  if (st.last_counter && *st.last_counter < f.counter && f.counter - *st.last_counter > 1) {
    st.stats.dropped += f.counter - *st.last_counter - 1;
  }
  st.last_counter = f.counter;

  // Nanoseconds since the epoch; a send time beyond the 64-bit range saturates.
  const std::uint64_t ts_ns = f.send_us > std::numeric_limits<std::uint64_t>::max() / 1000
                                  ? std::numeric_limits<std::uint64_t>::max()
                                  : f.send_us * 1000;
  // parse guarantees exactly width * height * 4 pixel bytes, so the conversion cannot fail; it
  // writes straight into the cell's buffer, one pass over the pixels.
  if (slot_) {
    auto convert = [&](std::span<std::uint8_t> dst) {
      rgba_to_bgra(f.pixels, f.width, f.height, f.bottom_up(), dst);
    };
    slot_->publish_filled(f.width, f.height, ts_ns, convert);
  }

  st.last_width = f.width;
  st.last_height = f.height;
  st.stats.accepted += 1;
  st.window_count += 1;
  const TimePoint t = now();
  const double elapsed = std::chrono::duration<double>(t - st.window_start).count();
  if (elapsed >= 1.0) {
    st.stats.fps = static_cast<double>(st.window_count) / elapsed;
    st.window_start = t;
    st.window_count = 0;
  }

  st.stats.render_ms = average(st.stats.render_ms, f.render_us / 1000.0);
  st.stats.readback_ms = average(st.stats.readback_ms, f.readback_us / 1000.0);
  const std::uint64_t delay_us = now_us > f.send_us ? now_us - f.send_us : 0;
  st.stats.ipc_ms = average(st.stats.ipc_ms, static_cast<double>(delay_us) / 1000.0);

  if (stall_flag_.exchange(false)) {
    st.stats.stalled = false;
    if (status_) status_->set(kStatusRunning);
  }
  return ok();
}

bool Ingest::check_stall(std::uint64_t threshold_ms) {
  // The state lock comes first, so a packet accepted meanwhile cannot slip in between the age
  // test and the fallback frame (which would cover a good frame with black).
  std::lock_guard lock(mu_);
  if (!slot_) return false;
  const std::optional<std::uint64_t> age = slot_->age_ms();
  if (!age) return false;
  if (*age <= threshold_ms) return false;
  if (stall_flag_.exchange(true)) return false;  // one fallback frame per stall

  State& st = state_;
  // Opaque black of the last frame's size.
  auto black = [](std::span<std::uint8_t> dst) {
    for (std::size_t i = 0; i < dst.size(); i += 4) {
      dst[i] = 0;
      dst[i + 1] = 0;
      dst[i + 2] = 0;
      dst[i + 3] = 255;
    }
  };
  slot_->publish_filled(st.last_width, st.last_height, 0, black);

  st.stats.stalled = true;
  st.stats.stall_events += 1;
  st.stats.fps = 0.0;
  if (status_) status_->set(kStatusStalled);
  return true;
}

IngestStats Ingest::stats() const {
  std::lock_guard lock(mu_);
  return state_.stats;
}

}  // namespace brindlecast_core::ingest
