// A callback receiver for capture tests: counts frames and status texts, checks that callbacks
// of one capture never overlap and that none arrives after the test marked the capture stopped.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BrindleCastKit.h"

namespace brindlecast_kit::testing {

struct Receiver {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> statuses;  // guarded by mu
  std::uint64_t frames = 0;           // guarded by mu
  std::uint32_t width = 0, height = 0;
  std::int64_t bytes_per_row = 0;
  std::vector<std::uint8_t> first_row;  // the last frame's first row (width * 4 bytes)
  std::uint64_t ts_ns = 0;
  std::thread::id status_thread;  // the thread of the last status callback

  std::atomic<bool> inside{false};
  std::atomic<int> overlaps{0};
  std::atomic<bool> stopped{false};  // set by the test once vc_capture_stop has returned
  std::atomic<int> late{0};          // callbacks that came after `stopped`
  // Runs inside every frame callback, with the frame number (1-based), outside `mu`.
  std::function<void(std::uint64_t)> frame_hook;

  template <class Pred>
  bool wait(Pred pred, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, bound, [&] { return pred(*this); });
  }
  std::uint64_t frame_count() {
    std::lock_guard lock(mu);
    return frames;
  }
  std::vector<std::string> status_texts() {
    std::lock_guard lock(mu);
    return statuses;
  }

  static void on_frame(void* ctx, std::uint32_t w, std::uint32_t h, std::int64_t bpr,
                       const std::uint8_t* px, std::uint64_t ts) {
    auto* r = static_cast<Receiver*>(ctx);
    r->enter();
    std::uint64_t n;
    {
      std::lock_guard lock(r->mu);
      n = ++r->frames;
      r->width = w;
      r->height = h;
      r->bytes_per_row = bpr;
      r->first_row.assign(px, px + std::size_t{w} * 4);
      r->ts_ns = ts;
    }
    r->cv.notify_all();
    if (r->frame_hook) r->frame_hook(n);
    r->leave();
  }
  static void on_status(void* ctx, const char* text) {
    auto* r = static_cast<Receiver*>(ctx);
    r->enter();
    {
      std::lock_guard lock(r->mu);
      r->statuses.emplace_back(text);
      r->status_thread = std::this_thread::get_id();
    }
    r->cv.notify_all();
    r->leave();
  }

 private:
  void enter() {
    if (stopped.load()) late.fetch_add(1);
    if (inside.exchange(true)) overlaps.fetch_add(1);
  }
  void leave() { inside.store(false); }
};

}  // namespace brindlecast_kit::testing
