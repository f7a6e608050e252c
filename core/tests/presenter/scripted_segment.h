#pragma once
// A segmenter for tests that answers from a script: each call takes the next step (a mask or an
// error text); once the script is used up it repeats its last step. It records the frames and
// qualities it was handed. Safe to inspect from another thread.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "presenter/segment.h"

namespace presenter_test {

namespace bc = brindlecast_core;

struct Step {
  std::variant<bc::keying::Mask, std::string> result;
  static Step mask(std::uint32_t w, std::uint32_t h, std::uint8_t value) {
    return Step{bc::keying::Mask{std::vector<std::uint8_t>(std::size_t{w} * h, value), w, h}};
  }
  static Step error(std::string text) { return Step{std::move(text)}; }
};

struct ScriptLog {
  std::mutex mu;
  std::vector<std::uint32_t> frame_widths;  // one per segment call
  std::vector<bc::keying::SegQuality> qualities;
  std::atomic<bool> destroyed{false};

  std::size_t calls() {
    std::lock_guard lock(mu);
    return frame_widths.size();
  }
};

class ScriptedSegment final : public bc::presenter::Segment {
 public:
  ScriptedSegment(std::vector<Step> script, std::shared_ptr<ScriptLog> log)
      : script_(std::move(script)), log_(std::move(log)) {}
  ~ScriptedSegment() override { log_->destroyed = true; }

  bc::Result<bc::keying::Mask> segment(const bc::frame::Frame& frame) override {
    {
      std::lock_guard lock(log_->mu);
      log_->frame_widths.push_back(frame.width);
    }
    const Step& step = script_.empty() ? fallback_ : script_[std::min(next_, script_.size() - 1)];
    ++next_;
    if (const auto* m = std::get_if<bc::keying::Mask>(&step.result)) return *m;
    return bc::Err(std::get<std::string>(step.result));
  }
  void set_quality(bc::keying::SegQuality quality) override {
    std::lock_guard lock(log_->mu);
    log_->qualities.push_back(quality);
  }

 private:
  std::vector<Step> script_;
  std::size_t next_ = 0;
  Step fallback_ = Step::error("empty script");
  std::shared_ptr<ScriptLog> log_;
};

}  // namespace presenter_test
