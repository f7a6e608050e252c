#pragma once
// The real application live, as a user and a video application meet it: a private data folder
// and media service folder, the camera extension activated the way the system would, brindlecast
// started with VC_RENDERER (the hidden renderer on the watchdog's ticks, with its probe strip),
// and a video application reading the BrindleCast camera on its own thread. The renderer's probe
// gives each delivered frame's renderer frame number and draw time, so the run counts distinct
// renderer frames and their latency to the video application.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/temp_dir.h"
#include "extension_process.h"
#include "support/e2e_live.h"

namespace brindlecast_e2e {

struct LiveOptions {
  int width = 1280;
  int height = 720;
  bool viewer = true;         // a video application reads the camera
  bool director = false;      // the director on, with the fake speech and model tools
  bool preview = false;       // the control UI past onboarding: its main screen shows the preview
  std::string perf = "null";  // the stored performance preferences (JSON), "null" for none
};

// What the video application saw so far.
struct ViewerCounts {
  std::uint64_t frames = 0;           // every delivered frame
  std::uint64_t placeholders = 0;     // of them, the extension's placeholder
  std::uint64_t program_frames = 0;   // of them, frames the program pushed
  std::uint64_t renderer_frames = 0;  // distinct renderer frame numbers seen
  std::vector<double> latency_ms;     // renderer draw -> receipt, one per distinct frame
};

// One look at the processes and the renderer's statistics line.
struct LiveSample {
  std::chrono::steady_clock::time_point at;
  std::optional<ProcFigures> app, extension;
  std::vector<ProcFigures> web;  // the WebKit web processes of the application
  std::uint64_t ingest_accepted = 0, stall_events = 0;
  double ingest_fps = 0;
  bool has_stats = false;  // the renderer's statistics file has a line
  ViewerCounts viewer;
};

class LiveRun {
 public:
  explicit LiveRun(LiveOptions options);
  ~LiveRun();
  LiveRun(const LiveRun&) = delete;
  LiveRun& operator=(const LiveRun&) = delete;

  // Empty on success, else what failed.
  std::string start();
  // Waits until the program is live: its frames reach the video application (without one: the
  // ingest's statistics line is written); false at the limit.
  bool wait_live(std::chrono::seconds limit);
  LiveSample sample();
  std::string output_tail(std::size_t lines = 30);
  pid_t app_pid() const { return app_ ? app_->pid() : -1; }

 private:
  void watch();
  LiveOptions options_;
  brindlecast_base::testing::TempDir root_;
  std::string run_dir_, data_home_, records_;
  std::unique_ptr<brindlecast_extension::testing::Process> app_;
  std::thread viewer_;
  std::atomic<bool> stop_{false};
  std::mutex m_;
  ViewerCounts counts_;
};

// Median and 99th percentile of `v` (0 when empty).
double percentile(std::vector<double> v, double p);

}  // namespace brindlecast_e2e
