// Video-file capture: the FFmpeg player paces the file's pictures on its own thread "ruru.file"
// and hands them, stamped with the host clock, through the capture's callback gate; "pause",
// "loop" and "restart" reach the player.

#include "file.h"

namespace brindlecast_kit {

namespace ffmpeg = brindlecast_platform::capture::ffmpeg;

namespace {

// Pictures pass through without a copy: the gate's callback reads the player's pixels in place.
class GateSink final : public ffmpeg::FrameSink {
 public:
  explicit GateSink(std::shared_ptr<CallbackGate> gate) : gate_(std::move(gate)) {}
  void frame(const ffmpeg::Picture& p, std::uint64_t ts_ns) override {
    PixelBuffer buffer;
    buffer.width = p.width;
    buffer.height = p.height;
    buffer.bytes_per_row = p.bytes_per_row;
    buffer.base = p.data;
    gate_->deliver(buffer, ts_ns);
  }
  void status(const std::string& text) override { gate_->report(text); }

 private:
  std::shared_ptr<CallbackGate> gate_;
};

class FileCapture final : public Capture {
 public:
  FileCapture(std::shared_ptr<ffmpeg::FilePlayer> player, std::shared_ptr<CallbackGate> gate)
      : player_(std::move(player)), gate_(std::move(gate)) {}
  ~FileCapture() override { stop(); }
  void stop() override {
    gate_->close();
    player_->stop();
  }
  bool control(std::string_view command, std::int64_t value) override {
    return player_->control(command, value);
  }

 private:
  std::shared_ptr<ffmpeg::FilePlayer> player_;
  std::shared_ptr<CallbackGate> gate_;
};

}  // namespace

std::unique_ptr<Capture> start_file_capture(const std::string& path,
                                            std::shared_ptr<CallbackGate> gate,
                                            ffmpeg::PlayerSettings settings) {
  settings.thread_name = kFileThread;
  auto player =
      ffmpeg::FilePlayer::start(path, std::make_shared<GateSink>(gate), std::move(settings));
  if (!player) throw CaptureError(player.error());
  return std::make_unique<FileCapture>(std::move(*player), std::move(gate));
}

std::unique_ptr<Capture> make_file_capture(const std::string& path,
                                           std::shared_ptr<CallbackGate> gate) {
  return start_file_capture(path, std::move(gate));
}

}  // namespace brindlecast_kit
