/*
 * Passes the command line and `make_config` to the library's `run`.
 */
#include "app/shell/shell_context.h"
#include "lib/entry.h"

int main(int argc, char** argv) {
  brindlecast_lib::run(argc, argv, brindlecast_lib::shell_context::make_config);
}
