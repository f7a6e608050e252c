#include "lib/commands/commands.h"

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

}  // namespace brindlecast_lib::router
