// Scripted capture kinds for tests: every kind a description names builds a capture that
// delivers generated BGRA frames on a dispatch queue of its kind ("ruru.screen", "ruru.camera",
// "ruru.file"), as the real kinds do, following a script that tests set per kind.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "capture_core.h"

namespace brindlecast_kit::testing {

// What a scripted capture does.
struct Script {
  std::uint32_t width = 64;
  std::uint32_t height = 48;
  std::int64_t padding = 0;  // bytes after each row's pixels
  std::uint32_t format = kFourccBGRA;
  // Frames delivered after the start (then the capture idles); none means for ever.
  std::optional<std::uint64_t> frames;
  // Status texts reported before the start returns, in order.
  std::vector<std::string> start_status = {"running"};
  // When set, the constructor fails with this text after its queue has delivered
  // `frames_before_failure` frames (a constructor failing half-way).
  std::optional<std::string> fail_with;
  std::uint64_t frames_before_failure = 0;
  // A faulty constructor that does not stop its queue before it fails: the queue keeps
  // delivering into the (closed) gate until ScriptedKinds::end_leaked().
  bool leak_on_failure = false;
  // Commands the capture handles (control answers true for these).
  std::vector<std::string> handled_commands;
};

// One built capture, as the kinds saw it.
struct Built {
  std::string kind;    // "webcam", "display", "window", "file"
  std::string target;  // device id, display id, window id or path as text
  std::string app, title;
  int fps = 0;
  bool prompt = false;
};

class ScriptedKinds final : public CaptureKinds {
 public:
  ScriptedKinds() = default;
  ~ScriptedKinds() override;

  // The script for every capture built from now on.
  void set_script(Script script);
  // Every capture built so far, in order.
  std::vector<Built> built() const;
  // Frames the scripted queues handed to a gate (delivered or dropped by a closed gate).
  std::uint64_t frames_offered() const { return offered_->load(); }
  // Waits (bounded) until at least `n` frames were offered; false on timeout.
  bool wait_offered(std::uint64_t n) const;
  // Ends the queues left running by leak_on_failure.
  void end_leaked();

  std::unique_ptr<Capture> camera(const std::string& device_id, bool prompt,
                                  std::shared_ptr<CallbackGate> gate) const override;
  std::unique_ptr<Capture> display(std::uint32_t display_id, int fps, bool prompt,
                                   std::shared_ptr<CallbackGate> gate) const override;
  std::unique_ptr<Capture> window(std::uint32_t window_id, const std::string& app,
                                  const std::string& title, int fps, bool prompt,
                                  std::shared_ptr<CallbackGate> gate) const override;
  std::unique_ptr<Capture> file(const std::string& path,
                                std::shared_ptr<CallbackGate> gate) const override;

 private:
  std::unique_ptr<Capture> build(Built built, const char* queue_label,
                                 std::shared_ptr<CallbackGate> gate) const;

  mutable std::mutex mu_;
  Script script_;
  mutable std::vector<Built> built_;
  mutable std::vector<std::function<void()>> leaked_;  // stops for leaked queues
  std::shared_ptr<std::atomic<std::uint64_t>> offered_ =
      std::make_shared<std::atomic<std::uint64_t>>(0);
};

// Fills a BGRA picture of frame `n` (each pixel's bytes derived from n, x and y).
void draw_frame(std::vector<std::uint8_t>& pixels, std::uint32_t width, std::uint32_t height,
                std::int64_t bytes_per_row, std::uint64_t n);

}  // namespace brindlecast_kit::testing
