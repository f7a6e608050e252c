// A note in the data folder naming the model server this process runs, so that a later start
// can stop a server whose application was killed: the server would otherwise go on holding its
// model in memory with nobody able to use it (its key died with the application). A normal quit
// stops the server itself and removes the note.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

namespace brindlecast_core::llm::server_record {

// When a process started, in clock ticks since boot (it tells a process from a later one that
// got the same id); none when no such process runs.
std::optional<unsigned long long> start_time(pid_t pid);

// Writes the note for `server`, run by `owner`, replacing an older one. Failures are logged.
void write(const std::filesystem::path& file, pid_t server, pid_t owner = ::getpid());
// Removes the note when it names `server`.
void clear(const std::filesystem::path& file, pid_t server);
// Stops the server the note names when it still runs and its owner is gone (it has another
// parent now), then removes the note; a note naming a live owner's server is left alone. True
// when a server was stopped.
bool stop_orphan(const std::filesystem::path& file);

}  // namespace brindlecast_core::llm::server_record
