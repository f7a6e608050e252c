// What the capture kinds built over a platform backend share: the backend's pictures handed to
// the gate without a copy, and a capture that closes its gate before it stops its backend.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "capture_core.h"

namespace brindlecast_kit {

// A backend picture in plain memory (`data`, `width`, `height`, `bytes_per_row`) borrowed as a
// gate buffer: the gate's callback reads the backend's pixels in place.
template <typename Picture>
PixelBuffer borrowed_pixels(const Picture& picture) {
  PixelBuffer buffer;
  buffer.width = picture.width;
  buffer.height = picture.height;
  buffer.bytes_per_row = picture.bytes_per_row;
  buffer.base = picture.data;
  return buffer;
}

// A backend sink (`frame(picture, ts_ns)` and `status(text)`) that hands everything to a gate.
template <typename Sink, typename Picture>
class GateSink final : public Sink {
 public:
  explicit GateSink(std::shared_ptr<CallbackGate> gate) : gate_(std::move(gate)) {}
  void frame(const Picture& picture, std::uint64_t ts_ns) override {
    gate_->deliver(borrowed_pixels(picture), ts_ns);
  }
  void status(const std::string& text) override { gate_->report(text); }

 private:
  std::shared_ptr<CallbackGate> gate_;
};

// A running capture over a backend object with `stop()`. Stopping closes the gate first, so that
// no callback runs once stop() returns, even while the backend is still winding down.
template <typename Backend>
class GatedCapture : public Capture {
 public:
  GatedCapture(std::shared_ptr<Backend> backend, std::shared_ptr<CallbackGate> gate)
      : backend_(std::move(backend)), gate_(std::move(gate)) {}
  ~GatedCapture() override { stop(); }
  void stop() final {
    gate_->close();
    backend_->stop();
  }

 protected:
  Backend& backend() { return *backend_; }

 private:
  std::shared_ptr<Backend> backend_;
  std::shared_ptr<CallbackGate> gate_;
};

}  // namespace brindlecast_kit
