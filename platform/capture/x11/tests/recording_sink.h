#pragma once
// A FrameSink that keeps what it was given, for tests to wait on.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "x11/screen_capture.h"

namespace brindlecast_platform::capture::x11::testing {

class RecordingSink final : public FrameSink {
 public:
  void frame(const Grab& g) override {
    std::lock_guard lk(m);
    ++frames;
    width = g.width, height = g.height;
    pixels.resize(static_cast<std::size_t>(g.width) * g.height);
    for (std::uint32_t row = 0; row < g.height; ++row) {
      std::memcpy(pixels.data() + static_cast<std::size_t>(row) * g.width,
                  g.data + row * g.bytes_per_row, g.width * 4u);
    }
    if (closed) ++late;
    cv.notify_all();
  }
  void status(const std::string& text) override {
    std::lock_guard lk(m);
    statuses.push_back(text);
    if (closed) ++late;
    cv.notify_all();
  }

  // Waits (bounded) until `pred` holds under the sink's lock.
  template <class F>
  bool wait(F pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lk(m);
    return cv.wait_for(lk, limit, [&] { return pred(*this); });
  }
  bool saw(const std::string& text) const {
    for (const auto& s : statuses) {
      if (s == text) return true;
    }
    return false;
  }
  std::uint32_t pixel(std::uint32_t x, std::uint32_t y) const {
    return pixels[static_cast<std::size_t>(y) * width + x];
  }

  std::mutex m;
  std::condition_variable cv;
  int frames = 0;
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint32_t> pixels;
  std::vector<std::string> statuses;
  bool closed = false;  // set by the test once stop() returned: anything later counts in `late`
  int late = 0;
};

}  // namespace brindlecast_platform::capture::x11::testing
