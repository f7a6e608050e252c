#pragma once
// A capture provider for engine tests: starts succeed or fail as scripted per source, every
// start is recorded, handles record the actions they are given and when they are released, and
// the test can write statuses and deliver frames into the cells the engine handed over.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "error/camera_error.h"
#include "frame/frame_slot.h"
#include "sources/capture.h"
#include "sources/test_pattern.h"

namespace brindlecast_core::engine::testing {

class FakeProvider final : public sources::CaptureProvider {
 public:
  struct Control {
    std::string source;
    std::string action;
    std::int64_t value;
    bool operator==(const Control&) const = default;
  };

  // The next `times` starts of `id` fail with `error`.
  void fail_next(const std::string& id, int times, error::CameraError error) {
    std::lock_guard lock(mu_);
    auto& q = scripts_[id].failures;
    for (int i = 0; i < times; ++i) q.push_back(error);
  }
  // Every start of `id` fails with `error` until cleared.
  void fail_always(const std::string& id, std::optional<error::CameraError> error) {
    std::lock_guard lock(mu_);
    scripts_[id].always = std::move(error);
  }
  // Starts of `id` return no handle.
  void no_handle(const std::string& id) {
    std::lock_guard lock(mu_);
    scripts_[id].no_handle = true;
  }
  // Starts of `id` run the built-in test pattern at this size and rate.
  void serve_test_pattern(const std::string& id, std::uint32_t w, std::uint32_t h,
                          std::uint32_t rate) {
    std::lock_guard lock(mu_);
    scripts_[id].pattern = {w, h, rate};
  }
  // Handles of `id` accept `action`.
  void accept(const std::string& id, std::string action) {
    std::lock_guard lock(mu_);
    scripts_[id].accepted.push_back(std::move(action));
  }
  // A successful start of `id` writes `status`.
  void status_on_start(const std::string& id, std::string status) {
    std::lock_guard lock(mu_);
    scripts_[id].status_on_start = std::move(status);
  }

  // Starts of `id` block until release_starts(), as a device or a permission prompt would.
  void block_starts(const std::string& id) {
    std::lock_guard lock(mu_);
    scripts_[id].blocked = true;
  }
  void release_starts() {
    std::lock_guard lock(mu_);
    for (auto& [id, s] : scripts_) s.blocked = false;
    cv_.notify_all();
  }
  // Waits until `n` starts are blocked; false after a generous guard.
  bool wait_for_blocked_start(int n = 1) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return waiting_ >= n; });
  }

  error::CameraResult<std::unique_ptr<sources::CaptureHandle>> start(
      const config::SourceSpec& spec, std::shared_ptr<frame::FrameSlot> slot,
      std::shared_ptr<sources::SourceStatus> status) override {
    std::unique_lock lock(mu_);
    if (scripts_[spec.id].blocked) {
      ++waiting_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return !scripts_[spec.id].blocked; });
      --waiting_;
    }
    auto& s = scripts_[spec.id];
    ++s.starts;
    s.slot = slot;
    s.status = status;
    if (!s.failures.empty()) {
      auto e = s.failures.front();
      s.failures.pop_front();
      return e;
    }
    if (s.always) return *s.always;
    if (s.status_on_start) status->set(*s.status_on_start);
    if (s.no_handle) return std::unique_ptr<sources::CaptureHandle>();
    if (s.pattern) {
      auto pattern = sources::TestPattern::start(slot, status, (*s.pattern)[0], (*s.pattern)[1],
                                                 (*s.pattern)[2]);
      if (!pattern) return std::move(pattern).error();
      return std::unique_ptr<sources::CaptureHandle>(std::move(pattern).value());
    }
    ++s.live;
    return std::unique_ptr<sources::CaptureHandle>(new Handle(this, spec.id));
  }

  // A retry nobody asked for: counted apart, so tests can tell that it could not prompt.
  error::CameraResult<std::unique_ptr<sources::CaptureHandle>> start_without_prompt(
      const config::SourceSpec& spec, std::shared_ptr<frame::FrameSlot> slot,
      std::shared_ptr<sources::SourceStatus> status) override {
    {
      std::lock_guard lock(mu_);
      ++scripts_[spec.id].quiet_starts;
    }
    return start(spec, std::move(slot), std::move(status));
  }
  // Of starts(id), those made through start_without_prompt.
  int quiet_starts(const std::string& id) const {
    std::lock_guard lock(mu_);
    auto it = scripts_.find(id);
    return it == scripts_.end() ? 0 : it->second.quiet_starts;
  }

  int starts(const std::string& id) const {
    std::lock_guard lock(mu_);
    auto it = scripts_.find(id);
    return it == scripts_.end() ? 0 : it->second.starts;
  }
  // Handles of `id` not yet released.
  int live(const std::string& id) const {
    std::lock_guard lock(mu_);
    auto it = scripts_.find(id);
    return it == scripts_.end() ? 0 : it->second.live;
  }
  std::vector<Control> controls() const {
    std::lock_guard lock(mu_);
    return controls_;
  }
  // The cell and status cell of the latest start of `id`.
  std::shared_ptr<frame::FrameSlot> slot(const std::string& id) const {
    std::lock_guard lock(mu_);
    auto it = scripts_.find(id);
    return it == scripts_.end() ? nullptr : it->second.slot.lock();
  }
  std::shared_ptr<sources::SourceStatus> status(const std::string& id) const {
    std::lock_guard lock(mu_);
    auto it = scripts_.find(id);
    return it == scripts_.end() ? nullptr : it->second.status.lock();
  }
  // Publishes a frame of one colour (B, G, R, A) into the cell of `id`.
  void deliver(const std::string& id, std::uint32_t w, std::uint32_t h,
               std::array<std::uint8_t, 4> bgra, std::uint64_t ts_ns = 0) {
    auto cell = slot(id);
    if (!cell) return;
    std::vector<std::uint8_t> px(std::size_t{w} * h * 4);
    for (std::size_t i = 0; i < px.size(); i += 4)
      std::copy(bgra.begin(), bgra.end(), px.begin() + i);
    cell->publish(w, h, std::size_t{w} * 4, px, ts_ns);
  }

 private:
  class Handle final : public sources::CaptureHandle {
   public:
    Handle(FakeProvider* owner, std::string id) : owner_(owner), id_(std::move(id)) {}
    ~Handle() override {
      std::lock_guard lock(owner_->mu_);
      --owner_->scripts_[id_].live;
    }
    bool control(std::string_view action, std::int64_t value) override {
      std::lock_guard lock(owner_->mu_);
      owner_->controls_.push_back({id_, std::string(action), value});
      for (const auto& a : owner_->scripts_[id_].accepted) {
        if (a == action) return true;
      }
      return false;
    }

   private:
    FakeProvider* owner_;
    std::string id_;
  };

  struct Script {
    std::deque<error::CameraError> failures;
    std::optional<error::CameraError> always;
    std::optional<std::string> status_on_start;
    std::vector<std::string> accepted;
    bool no_handle = false;
    bool blocked = false;
    std::optional<std::array<std::uint32_t, 3>> pattern;
    int starts = 0;
    int quiet_starts = 0;
    int live = 0;
    std::weak_ptr<frame::FrameSlot> slot;
    std::weak_ptr<sources::SourceStatus> status;
  };

  mutable std::mutex mu_;
  std::condition_variable cv_;
  int waiting_ = 0;
  std::map<std::string, Script> scripts_;
  std::vector<Control> controls_;
};

}  // namespace brindlecast_core::engine::testing
