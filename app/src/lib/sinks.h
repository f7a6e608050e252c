#pragma once
// The shell's sinks: EmitSink hands the director's shots to the studio renderer window as the
// "shot" event; the preview sink hands camera previews to the channel registered for the camera.

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "director/runner.h"
#include "engine/render_thread.h"
#include "lib/app_state.h"
#include "shell/app.h"

namespace brindlecast_lib {

// Emits "shot" with the shot's JSON to the window "renderer"; nothing happens without that
// window. Never waits for the shell's main thread, so it may be called with any lock held.
class EmitSink final : public brindlecast_core::director::runner::ShotSink {
 public:
  explicit EmitSink(brindlecast_platform::shell::App shell) : shell_(std::move(shell)) {}
  void emit(const brindlecast_core::director::Shot& shot) override;

 private:
  brindlecast_platform::shell::App shell_;
};

// One preview message: [u32 LE width][u32 LE height][RGBA bytes unchanged].
std::vector<std::uint8_t> preview_message(std::uint32_t width, std::uint32_t height,
                                          std::span<const std::uint8_t> rgba);

// The engine's preview sink over the channel map: sends the camera's channel one message while
// holding the map's mutex; drops the picture when no channel is registered; ignores a failed
// send. Channel sends never block, so a render thread never waits here.
brindlecast_core::engine::PreviewSink make_preview_sink(std::shared_ptr<PreviewChannels> previews);

}  // namespace brindlecast_lib
