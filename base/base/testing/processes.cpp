/*
 * Walks the numeric entries of /proc and matches each stat line by parent and command name,
 * skipping a process whose line can no longer be read.
 */
#include "base/testing/processes.h"

#include <dirent.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace brindlecast_base::testing {

std::vector<pid_t> children_named(pid_t parent, const std::string& name) {
  std::vector<pid_t> out;
  DIR* d = opendir("/proc");
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    // The command may itself contain parentheses, so the last ')' ends it: "7 (a) b) S 1" gives
    // "a) b".
    const auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    const std::string comm = line.substr(open + 1, close - open - 1);
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    long ppid = 0;
    rest >> state >> ppid;
    // rfind with position 0 tests for a prefix.
    if (ppid == parent && comm.rfind(name.substr(0, 15), 0) == 0)
      out.push_back(static_cast<pid_t>(pid));
  }
  closedir(d);
  return out;
}

}  // namespace brindlecast_base::testing
