// The processes another process started, found in /proc.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace brindlecast_base::testing {

// Processes whose parent is `parent` and whose command name begins with `name` (the kernel
// keeps 15 bytes of it).
std::vector<pid_t> children_named(pid_t parent, const std::string& name);

}  // namespace brindlecast_base::testing
