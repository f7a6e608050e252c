// Video-file capture: the FFmpeg player paces the file's pictures on its own thread "ruru.file"
// and hands them, stamped with the host clock, through the capture's callback gate; "pause",
// "loop" and "restart" reach the player.

#include "file.h"

#include "gated_capture.h"

namespace brindlecast_kit {

namespace ffmpeg = brindlecast_platform::capture::ffmpeg;

namespace {

using PlayerSink = GateSink<ffmpeg::FrameSink, ffmpeg::Picture>;

// A file capture also takes the player's commands.
class FileCapture final : public GatedCapture<ffmpeg::FilePlayer> {
 public:
  using GatedCapture::GatedCapture;
  bool control(std::string_view command, std::int64_t value) override {
    return backend().control(command, value);
  }
};

}  // namespace

std::unique_ptr<Capture> start_file_capture(const std::string& path,
                                            std::shared_ptr<CallbackGate> gate,
                                            ffmpeg::PlayerSettings settings) {
  settings.thread_name = kFileThread;
  auto player =
      ffmpeg::FilePlayer::start(path, std::make_shared<PlayerSink>(gate), std::move(settings));
  if (!player) throw CaptureError(player.error());
  return std::make_unique<FileCapture>(std::move(*player), std::move(gate));
}

std::unique_ptr<Capture> make_file_capture(const std::string& path,
                                           std::shared_ptr<CallbackGate> gate) {
  return start_file_capture(path, std::move(gate));
}

}  // namespace brindlecast_kit
