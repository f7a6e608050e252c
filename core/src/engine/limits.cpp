#include "engine/limits.h"

#include <cmath>
#include <string>
#include <string_view>

namespace brindlecast_core::engine {
namespace {

// Code points of the Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// True when `text` holds something other than Unicode white space. A byte that does not start
// a well-formed sequence counts as something.
bool has_non_white_space(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    std::size_t len = b0 < 0x80 ? 1 : (b0 & 0xE0) == 0xC0 ? 2 : (b0 & 0xF0) == 0xE0 ? 3 : 0;
    if (len == 0 || i + len > text.size()) return true;  // four-byte or malformed: not white
    char32_t c = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : (b0 & 0x0F);
    for (std::size_t k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(text[i + k]);
      if ((b & 0xC0) != 0x80) return true;
      c = (c << 6) | (b & 0x3F);
    }
    if (!is_white_space(c)) return true;
    i += len;
  }
  return false;
}

bool finite(const config::Rect& r) {
  return std::isfinite(r.x) && std::isfinite(r.y) && std::isfinite(r.w) && std::isfinite(r.h);
}

}  // namespace

error::CameraResult<> check_config(const config::VirtualCameraConfig& c) {
  const bool ok = !c.id.empty() && has_non_white_space(c.name) && c.name.size() <= kMaxNameBytes &&
                  c.width >= kMinWidth && c.width <= kMaxWidth && c.width % 2 == 0 &&
                  c.height >= kMinHeight && c.height <= kMaxHeight && c.height % 2 == 0 &&
                  c.fps >= kMinFps && c.fps <= kMaxFps;
  if (ok) return {};
  return error::CameraError::invalid("bad camera config " + std::to_string(c.width) + "x" +
                                     std::to_string(c.height) + "@" + std::to_string(c.fps) +
                                     " '" + c.name + "'");
}

error::CameraResult<> validate_comp(std::span<const config::Layer> layers) {
  for (const auto& layer : layers) {
    if (!std::isfinite(layer.opacity) || !finite(layer.rect) || !finite(layer.crop)) {
      return error::CameraError::invalid("non-finite layer value");
    }
  }
  return {};
}

}  // namespace brindlecast_core::engine
