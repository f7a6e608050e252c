#pragma once
// The setup step: run once by the window shell on its main thread when the event loop is ready.
// It creates the application data folder, builds and wires the long-lived objects (backend,
// capture provider, engine, preview sink, presenter, director with runner and shot sink,
// coordinator with its native adapters), starts the background threads and registers App.

#include <string>

#include "lib/logs.h"
#include "lib/native_parts.h"
#include "shell/app.h"

namespace brindlecast_lib {

// Returns success or the setup error, which the shell reports as
// "Failed to setup app: {}" before the process ends. A thread that cannot be started ends the
// process with "failed to spawn thread".
brindlecast_platform::shell::Result<void> setup(const brindlecast_platform::shell::App& shell,
                                                logs::LogBuffer logs, const NativeParts& parts);

}  // namespace brindlecast_lib
