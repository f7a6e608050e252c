// Video-file capture of the kit over the FFmpeg player: the player's settings are handed in, so
// that tests can drive its clock while the C interface uses the system's.
#pragma once

#include <memory>
#include <string>

#include "capture_core.h"
#include "ffmpeg/file_player.h"

namespace brindlecast_kit {

// Starts playing `path` (its "running" reported) or throws CaptureError.
std::unique_ptr<Capture> start_file_capture(
    const std::string& path, std::shared_ptr<CallbackGate> gate,
    brindlecast_platform::capture::ffmpeg::PlayerSettings settings = {});

}  // namespace brindlecast_kit
