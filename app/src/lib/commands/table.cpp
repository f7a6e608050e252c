/*
 * Gathers the command table from the eight registration functions and sets the body-size limits
 * for the two commands that carry more than small JSON arguments.
 */
#include "ingest/renderer_frame.h"
#include "lib/commands/commands.h"
#include "lib/commands/thumbs.h"

namespace brindlecast_lib::router {

Table command_table() {
  Table t;
  commands::add_source_commands(t);
  commands::add_camera_commands(t);
  commands::add_system_commands(t);
  commands::add_studio_commands(t);
  commands::add_director_commands(t);
  commands::add_presenter_commands(t);
  commands::add_log_commands(t);
  commands::add_window_commands(t);
  return t;
}

sh::BodyLimits command_body_limits() {
  namespace ingest = brindlecast_core::ingest;
  // Widening the first side to size_t makes the whole product size_t arithmetic, so a large side
  // cannot overflow a narrower type.
  constexpr std::size_t kLargestFrame =
      ingest::kRendererFrameHeaderSize +
      std::size_t{ingest::kMaxFrameSide} * ingest::kMaxFrameSide * 4;  // RGBA
  sh::BodyLimits limits;  // every other command: JSON arguments within the shell's small default
  limits.commands = {{"renderer_frame", kLargestFrame},
                     {"thumb_save", commands::thumbs::kMaxJpegBytes}};
  return limits;
}

}  // namespace brindlecast_lib::router
