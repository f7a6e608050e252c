/*
 * Checks camera configurations and layer lists before the engine stores them or hands them to the
 * backend. Both checks read only their arguments, so callers can run them before locking.
 */
#include "engine/limits.h"

#include "util/utf8.h"

#include <cmath>
#include <string>
#include <string_view>

namespace brindlecast_core::engine {
namespace {

// True when `text` holds something other than Unicode white space; a byte that does not start
// a well-formed sequence counts as something.
bool has_non_white_space(std::string_view text) { return !utf8::trim_white_space(text).empty(); }

bool finite(const config::Rect& r) {
  return std::isfinite(r.x) && std::isfinite(r.y) && std::isfinite(r.w) && std::isfinite(r.h);
}

}  // namespace

// One message covers every failed condition and quotes the values without naming the culprit. An
// odd width such as 1281 fails whatever the range, and the name limit counts bytes, so "é" in
// UTF-8 uses two.
error::CameraResult<> check_config(const config::VirtualCameraConfig& c) {
  const bool ok = !c.id.empty() && has_non_white_space(c.name) && c.name.size() <= kMaxNameBytes &&
                  c.width >= kMinWidth && c.width <= kMaxWidth && c.width % 2 == 0 &&
                  c.height >= kMinHeight && c.height <= kMaxHeight && c.height % 2 == 0 &&
                  c.fps >= kMinFps && c.fps <= kMaxFps;
  if (ok) return {};
  return error::CameraError::invalid("bad camera config " + std::to_string(c.width) + "x" +
                                     std::to_string(c.height) + "@" + std::to_string(c.fps) + " '" +
                                     c.name + "'");
}

error::CameraResult<> validate_comp(std::span<const config::Layer> layers) {
  for (const auto& layer : layers) {
    // Refuses NaN and infinity only: an opacity of 7.0 passes, and so does an empty list.
    if (!std::isfinite(layer.opacity) || !finite(layer.rect) || !finite(layer.crop)) {
      return error::CameraError::invalid("non-finite layer value");
    }
  }
  return {};
}

}  // namespace brindlecast_core::engine
