/*
 * Forwards director shots to the renderer window and camera pictures to preview channels, ignoring
 * failed sends. Pictures are matched by camera id and packed by preview_message() only when a
 * channel exists.
 */
#include "lib/sinks.h"

#include "base/bytes.h"
#include "json/json.h"

namespace brindlecast_lib {

namespace core = brindlecast_core;

void EmitSink::emit(const core::director::Shot& shot) {
  (void)shell_.emit_to("renderer", "shot", core::json::to_compact(shot));
}

std::vector<std::uint8_t> preview_message(std::uint32_t width, std::uint32_t height,
                                          std::span<const std::uint8_t> rgba) {
  std::vector<std::uint8_t> out;
  // Two four-byte sizes precede the pixels: a 2 x 1 picture takes 8 + 8 = 16 bytes.
  out.reserve(8 + rgba.size());
  brindlecast_base::ByteWriter w(out);
  w.u32(width);
  w.u32(height);
  w.bytes(rgba);
  return out;
}

core::engine::PreviewSink make_preview_sink(std::shared_ptr<PreviewChannels> previews) {
  return [previews = std::move(previews)](std::string_view camera_id, std::uint32_t width,
                                          std::uint32_t height, std::vector<std::uint8_t> rgba) {
    // Held through the send, because the iterator refers into the shared map.
    std::lock_guard lock(previews->mu);
    auto it = previews->value.find(camera_id);
    if (it == previews->value.end()) return;
    (void)it->second.send(preview_message(width, height, rgba));
  };
}

}  // namespace brindlecast_lib
