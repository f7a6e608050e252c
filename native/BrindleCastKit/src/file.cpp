// Video-file capture: not implemented yet; until the decoding backend exists no file is decodable,
// so every start fails with the "unsupported video format" error ("not available", never a
// crash).

#include "capture_core.h"

namespace brindlecast_kit {

std::unique_ptr<Capture> make_file_capture(const std::string& path, std::shared_ptr<CallbackGate>) {
  const auto slash = path.find_last_of('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  throw CaptureError("unsupported video format in " + name +
                     " (codec not decodable on this computer). Try an H.264 MP4.");
}

}  // namespace brindlecast_kit
