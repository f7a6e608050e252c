#pragma once
// RecordingBackend: a VirtualCameraBackend for tests. It accepts every call unless a test scripts
// a failure, records the calls in order, counts and keeps the pushed frames per camera, and lets
// a test wait for a number of pushes without sleeping. Safe for calls from several threads.
//
//   auto backend = std::make_shared<backend::testing::RecordingBackend>();
//   backend->fail(Op::Start, CameraError::backend("no device"));       // every start fails
//   backend->fail(Op::Push, CameraError::transport("full"), "cam", 2);  // the next 2 pushes of
//   "cam" ASSERT_TRUE(backend->wait_for_pushes("cam", 3)); EXPECT_EQ(backend->count(Op::Stop,
//   "cam"), 1u);

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/backend.h"

namespace brindlecast_core::backend::testing {

enum class Op { Create, Remove, Start, Stop, Push, Status };

inline const char* op_name(Op op) {
  switch (op) {
    case Op::Create:
      return "create_camera";
    case Op::Remove:
      return "remove_camera";
    case Op::Start:
      return "start_camera";
    case Op::Stop:
      return "stop_camera";
    case Op::Push:
      return "push_frame";
    case Op::Status:
      return "status";
  }
  return "?";
}

// One recorded call other than push_frame, with its outcome.
struct Call {
  Op op;
  std::string id;
  std::optional<config::VirtualCameraConfig> config;  // create_camera only
  bool ok = true;

  bool operator==(const Call&) const = default;
};

// One push_frame attempt.
struct Push {
  std::uint64_t pts_ns = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t bytes_per_row = 0;
  std::size_t bytes = 0;  // pixels.size()
  bool ok = true;
};

class RecordingBackend final : public VirtualCameraBackend {
 public:
  static constexpr std::size_t kAlways = std::numeric_limits<std::size_t>::max();
  using PushHook = std::function<void(std::string_view id, const OutputFrame& frame)>;

  // Scripts a failure: the next `times` calls of `op` (for camera `id`, or for any camera when
  // `id` is empty) return `error`. Failures are matched in the order they were scripted.
  void fail(Op op, error::CameraError error, std::string id = {}, std::size_t times = kAlways) {
    std::lock_guard lock(mu_);
    failures_.push_back({op, std::move(id), std::move(error), times});
  }
  void clear_failures() {
    std::lock_guard lock(mu_);
    failures_.clear();
  }
  // Strict mode: every operation but create_camera on a camera that was never created or has
  // been removed fails with NotFound (the id), like a device that is gone.
  void set_strict(bool strict) {
    std::lock_guard lock(mu_);
    strict_ = strict;
  }
  // Runs `hook` inside every push_frame, before the push is recorded and without the double's
  // lock (a test can block there or advance a clock).
  void on_push(PushHook hook) {
    std::lock_guard lock(mu_);
    hook_ = std::make_shared<PushHook>(std::move(hook));
  }

  // Holds every start_camera until release_starts(), as a device that takes its time to come
  // up (the call is recorded once it goes on).
  void hold_starts() {
    std::lock_guard lock(mu_);
    hold_starts_ = true;
  }
  void release_starts() {
    std::lock_guard lock(mu_);
    hold_starts_ = false;
    cv_.notify_all();
  }
  // Waits until `n` start_camera calls are held; false after a generous guard.
  bool wait_for_held_starts(std::size_t n = 1) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return held_ >= n; });
  }

  // --- what happened ---
  std::vector<Call> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Calls of `op` (for `id`, or for any camera when empty); push_frame attempts included.
  std::size_t count(Op op, std::string_view id = {}) const {
    std::lock_guard lock(mu_);
    if (op == Op::Push) {
      std::size_t n = 0;
      for (const auto& [cam, state] : cameras_) {
        if (id.empty() || cam == id) n += state.pushes.size();
      }
      return n;
    }
    std::size_t n = 0;
    for (const auto& c : calls_) {
      if (c.op == op && (id.empty() || c.id == id)) ++n;
    }
    return n;
  }
  std::vector<Push> pushes(std::string_view id) const {
    std::lock_guard lock(mu_);
    auto it = cameras_.find(id);
    return it == cameras_.end() ? std::vector<Push>{} : it->second.pushes;
  }
  // The pixels of the last successful push to `id`.
  std::optional<std::vector<std::uint8_t>> last_pixels(std::string_view id) const {
    std::lock_guard lock(mu_);
    auto it = cameras_.find(id);
    if (it == cameras_.end() || !it->second.has_pixels) return std::nullopt;
    return it->second.last_pixels;
  }
  bool known(std::string_view id) const {
    std::lock_guard lock(mu_);
    auto it = cameras_.find(id);
    return it != cameras_.end() && it->second.known;
  }
  bool started(std::string_view id) const {
    std::lock_guard lock(mu_);
    auto it = cameras_.find(id);
    return it != cameras_.end() && it->second.started;
  }
  // Waits until `id` has had at least `n` push_frame attempts; false after `timeout` (a failure
  // guard for tests, not a timing).
  bool wait_for_pushes(std::string_view id, std::size_t n,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      auto it = cameras_.find(id);
      return it != cameras_.end() && it->second.pushes.size() >= n;
    });
  }

  // --- VirtualCameraBackend ---
  error::CameraResult<std::string> create_camera(
      const config::VirtualCameraConfig& config) override {
    std::lock_guard lock(mu_);
    if (auto err = take_failure(Op::Create, config.id)) {
      calls_.push_back({Op::Create, config.id, config, false});
      return std::move(*err);
    }
    calls_.push_back({Op::Create, config.id, config, true});
    Camera& cam = camera(config.id);
    cam.known = true;
    cam.started = false;
    cam.config = config;
    return "recorded:" + config.id;
  }

  error::CameraResult<> remove_camera(std::string_view id) override {
    std::lock_guard lock(mu_);
    if (auto err = refuse(Op::Remove, id)) return std::move(*err);
    Camera& cam = camera(id);
    cam.known = false;
    cam.started = false;
    return {};
  }

  error::CameraResult<> start_camera(std::string_view id) override {
    std::unique_lock lock(mu_);
    if (hold_starts_) {
      ++held_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return !hold_starts_; });
      --held_;
    }
    if (auto err = refuse(Op::Start, id)) return std::move(*err);
    camera(id).started = true;
    return {};
  }

  error::CameraResult<> stop_camera(std::string_view id) override {
    std::lock_guard lock(mu_);
    if (auto err = refuse(Op::Stop, id)) return std::move(*err);
    camera(id).started = false;
    return {};
  }

  error::CameraResult<> push_frame(std::string_view id, const OutputFrame& frame) override {
    std::shared_ptr<PushHook> hook;
    {
      std::lock_guard lock(mu_);
      hook = hook_;
    }
    if (hook && *hook) (*hook)(id, frame);
    std::lock_guard lock(mu_);
    Push push{frame.pts_ns,        frame.width,         frame.height,
              frame.bytes_per_row, frame.pixels.size(), true};
    std::optional<error::CameraError> err = take_failure(Op::Push, id);
    if (!err) err = unknown(id);
    Camera& cam = camera(id);
    if (err) {
      push.ok = false;
      ++cam.dropped;
    } else {
      ++cam.pushed;
      cam.last_pixels.assign(frame.pixels.begin(), frame.pixels.end());
      cam.has_pixels = true;
    }
    cam.pushes.push_back(push);
    cv_.notify_all();
    if (err) return std::move(*err);
    return {};
  }

  error::CameraResult<BackendStatus> status(std::string_view id) override {
    std::lock_guard lock(mu_);
    if (auto err = refuse(Op::Status, id)) return std::move(*err);
    const Camera& cam = camera(id);
    BackendStatus s;
    s.state = cam.started ? ConnectionState::Connected : ConnectionState::Stopped;
    s.detail = cam.started ? "recording" : "stopped";
    s.frames_pushed = cam.pushed;
    s.frames_dropped = cam.dropped;
    return s;
  }

 private:
  struct Failure {
    Op op;
    std::string id;
    error::CameraError error;
    std::size_t remaining;
  };
  struct Camera {
    bool known = false;
    bool started = false;
    config::VirtualCameraConfig config;
    std::uint64_t pushed = 0;
    std::uint64_t dropped = 0;
    std::vector<Push> pushes;
    std::vector<std::uint8_t> last_pixels;
    bool has_pixels = false;
  };

  Camera& camera(std::string_view id) {
    auto it = cameras_.find(id);
    if (it == cameras_.end()) it = cameras_.emplace(std::string(id), Camera{}).first;
    return it->second;
  }

  // A scripted failure for (op, id), used up by one; or none.
  std::optional<error::CameraError> take_failure(Op op, std::string_view id) {
    for (auto it = failures_.begin(); it != failures_.end(); ++it) {
      if (it->op != op || (!it->id.empty() && it->id != id)) continue;
      error::CameraError err = it->error;
      if (it->remaining != kAlways && --it->remaining == 0) failures_.erase(it);
      return err;
    }
    return std::nullopt;
  }

  std::optional<error::CameraError> unknown(std::string_view id) const {
    if (!strict_) return std::nullopt;
    auto it = cameras_.find(id);
    if (it != cameras_.end() && it->second.known) return std::nullopt;
    return error::CameraError::not_found(std::string(id));
  }

  // Scripted failure or strict-mode refusal for one of remove/start/stop/status, recorded.
  std::optional<error::CameraError> refuse(Op op, std::string_view id) {
    std::optional<error::CameraError> err = take_failure(op, id);
    if (!err) err = unknown(id);
    calls_.push_back({op, std::string(id), std::nullopt, !err});
    return err;
  }

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Failure> failures_;
  bool strict_ = false;
  bool hold_starts_ = false;
  std::size_t held_ = 0;
  std::shared_ptr<PushHook> hook_;
  std::vector<Call> calls_;
  std::map<std::string, Camera, std::less<>> cameras_;
};

}  // namespace brindlecast_core::backend::testing
