// How platform libraries report what their callers should know (a failed task, a peer that sent
// garbage) instead of writing to stderr: the caller hands in a Diagnostics and decides where the
// text goes (the application's log, a test's list). An empty Diagnostics drops everything.
#pragma once

#include <functional>
#include <string_view>

namespace brindlecast_base {

enum class DiagLevel { debug, info, warning, error };

using Diagnostics = std::function<void(DiagLevel, std::string_view)>;

}  // namespace brindlecast_base
