// CPU time a process has used, read from /proc, for benchmarks that report what a peer process
// (the camera extension, the X server) or the benchmark itself spends.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace brindlecast_bench {

// User plus system time, in nanoseconds, of the process whose stat file is `stat_path`
// ("/proc/<pid>/stat", or "/proc/self/stat"); none when it cannot be read.
inline std::optional<std::uint64_t> cpu_ns_of(const std::string& stat_path) {
  std::ifstream in(stat_path);
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  const auto close = line.rfind(')');  // the command name may hold spaces and parentheses
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return (utime + stime) * 1'000'000'000ull / static_cast<std::uint64_t>(sysconf(_SC_CLK_TCK));
}

inline std::optional<std::uint64_t> cpu_ns_of(pid_t pid) {
  return cpu_ns_of("/proc/" + std::to_string(pid) + "/stat");
}

}  // namespace brindlecast_bench
