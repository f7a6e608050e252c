// A program for the state-file kill test: restores an engine from the state file named by its
// first argument, makes sure the engine holds the number of sources given as the second
// argument, then changes the performance preferences over and over, so that every turn saves the
// whole file. After each completed save it prints the displayHz value it stored on a line of its
// own. It runs until it is killed.

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "engine/engine.h"
#include "support/recording_backend.h"

namespace {

using namespace brindlecast_core;

// Captures that need nothing started.
class NoCapture final : public sources::CaptureProvider {
 public:
  error::CameraResult<std::unique_ptr<sources::CaptureHandle>> start(
      const config::SourceSpec&, std::shared_ptr<frame::FrameSlot>,
      std::shared_ptr<sources::SourceStatus>) override {
    return std::unique_ptr<sources::CaptureHandle>();
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s STATE_FILE SOURCES\n", argv[0]);
    return 2;
  }
  const int sources = std::atoi(argv[2]);
  auto engine =
      engine::Engine::create(std::make_shared<backend::testing::RecordingBackend>(),
                             std::make_shared<NoCapture>(), std::filesystem::path(argv[1]));
  engine->restore();
  for (int i = 0; i < sources; ++i) {
    const std::string id = "window-" + std::to_string(i);
    // A repeated id (restored from the file) is refused, which is what the loop wants.
    (void)engine->add_source(
        {id, "Window " + std::to_string(i),
         config::SourceKind::Window{static_cast<std::uint32_t>(i), "Some Application",
                                    "A fairly long window title that fills the file"}});
  }
  std::uint32_t hz = engine->perf_prefs() ? engine->perf_prefs()->displayHz : 0;
  for (;;) {
    ++hz;
    engine->set_perf_prefs({true, false, hz, 1280, false});
    std::printf("%u\n", hz);
    std::fflush(stdout);
  }
}
