#pragma once
// What the tests that send commands through the router share: a reply sink that records every
// answer, a router host over a test App with pools of its own (no window shell), and the short
// text of an answer.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/app_state.h"
#include "lib/router.h"
#include "shell/reply.h"
#include "shell/task_pool.h"

namespace brindlecast_lib::testing {

// Records every answer a request receives.
class Recorder : public brindlecast_platform::shell::ReplySink {
 public:
  void deliver(brindlecast_platform::shell::ReplyBody body) override {
    std::lock_guard lock(mu_);
    bodies_.push_back(std::move(body));
    cv_.notify_all();
  }
  // Waits for the first answer (the bound only guards against hangs).
  std::optional<brindlecast_platform::shell::ReplyBody> wait() {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, std::chrono::seconds(30), [&] { return !bodies_.empty(); }))
      return std::nullopt;
    return bodies_.front();
  }
  std::size_t count() {
    std::lock_guard lock(mu_);
    return bodies_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<brindlecast_platform::shell::ReplyBody> bodies_;
};

// A router host over `state`, without a window shell, with up to `blocking_threads` threads for
// blocking work.
class TestHost : public router::Host {
 public:
  explicit TestHost(std::size_t blocking_threads = 64)
      : blocking_({0, blocking_threads, std::chrono::milliseconds(1000), {}}) {}

  std::shared_ptr<App> state;
  std::shared_ptr<App> app() const override { return state; }
  brindlecast_platform::shell::TaskPool& async_pool() const override { return async_; }
  brindlecast_platform::shell::TaskPool& blocking_pool() const override { return blocking_; }
  const brindlecast_platform::shell::App* shell() const override { return nullptr; }

 private:
  mutable brindlecast_platform::shell::TaskPool blocking_;
  mutable brindlecast_platform::shell::TaskPool async_{{0, 4, std::chrono::milliseconds(1000), {}}};
};

// "json <text>", "bytes <size>" or "failure <text>".
inline std::string describe(const brindlecast_platform::shell::ReplyBody& b) {
  using Kind = brindlecast_platform::shell::ReplyBody::Kind;
  switch (b.kind) {
    case Kind::Json:
      return "json " + b.text;
    case Kind::Bytes:
      return "bytes " + std::to_string(b.byte_view().size());
    case Kind::Failure:
      return "failure " + b.text;
  }
  return "?";
}

}  // namespace brindlecast_lib::testing
