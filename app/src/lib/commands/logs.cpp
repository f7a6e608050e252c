// Diagnostics and log export.

#include "lib/app_state.h"
#include "lib/commands/commands.h"
#include "lib/logs.h"

namespace brindlecast_lib::commands {

// Registers two commands that work from the data directory and the app's logs: one answers with
// diagnostics as JSON, the other runs the export and answers with its path or the failure text.
void add_log_commands(Table& t) {
  t.add("diagnostics", Runs::Sync, [](Call& c) -> Work {
    auto app = c.app();
    return [app] { return Answer::json(logs::diagnostics(app->data_dir, app->logs)); };
  });
  t.add("export_logs", Runs::Sync, [](Call& c) -> Work {
    auto app = c.app();
    return [app] {
      auto path = logs::export_logs(app->data_dir, app->logs);
      if (!path) return Answer::failure(path.error());
      return Answer::json(path->string());
    };
  });
}

}  // namespace brindlecast_lib::commands
