// Who listens on a loopback TCP port: the check that the model server's port is held by the
// server we started, made before the server is sent its key or any prompt. The port of a new
// server is chosen by binding and closing a probe socket, and the port is on the server's
// command line, which every local user can read; another process may bind it first.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace brindlecast_core::llm {

enum class PortOwner : std::uint8_t {
  None,   // nobody listens on the port yet
  Ours,   // every listening socket on the port is a descriptor of the given process
  Other,  // some listening socket on the port belongs to no descriptor of the given process
};

// The socket inodes of the listening TCP sockets on `port` (any local address) in one table of
// the kernel's "net/tcp" or "net/tcp6" layout. Lines that do not read are skipped.
std::vector<std::uint64_t> listening_inodes(std::string_view table, std::uint16_t port);

// Who listens on `port`, from `<proc>/net/tcp`, `<proc>/net/tcp6` (a missing table counts as
// empty: no IPv6) and the sockets among `<proc>/<pid>/fd` (a process that has ended holds none).
// Errors: "port check: {}" with the path and the system's text when a table or the process's
// descriptors cannot be read.
Result<PortOwner> port_owner(pid_t pid, std::uint16_t port,
                             const std::filesystem::path& proc = "/proc");

}  // namespace brindlecast_core::llm
