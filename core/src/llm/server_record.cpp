/*
 * Keeps a one-line note of three numbers, the server's process id, its start time and its owner's
 * id, and uses it to end a server left behind. The start time read from /proc when the note is
 * written is compared again before a kill, since a process id alone may by then belong to another
 * process.
 */
#include "llm/server_record.h"

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <system_error>

#include "log/log.h"

namespace brindlecast_core::llm::server_record {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kTarget = "brindlecast_core::llm";

struct Stat {
  pid_t parent = 0;
  unsigned long long start = 0;
};

// The parent and start time of a running process, from /proc/<pid>/stat ("pid (comm) state
// ppid … starttime", starttime being the 22nd field; comm may hold spaces and parentheses).
std::optional<Stat> stat_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The last parenthesis ends comm even when the name holds one, as in "12 (a) b) S 1".
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(text.substr(close + 1));
  char state = 0;
  Stat s;
  rest >> state >> s.parent;
  std::string skip;
  // State and parent were fields 3 and 4, so this skips fields 5 to 21 and leaves the start time
  // next.
  for (int field = 5; field < 22 && rest; ++field) rest >> skip;
  rest >> s.start;
  // A zombie still has its entry in /proc but no longer runs, so it counts as gone.
  if (!rest || state == 'Z' || state == 'X') return std::nullopt;
  return s;
}

struct Note {
  pid_t server = 0;
  unsigned long long start = 0;
  pid_t owner = 0;
};

std::optional<Note> read_note(const fs::path& file) {
  std::ifstream in(file);
  Note n;
  // To kill, 0 or a negative id means a group of processes, and 1 is init, so such a note is
  // refused.
  if (!(in >> n.server >> n.start >> n.owner) || n.server <= 1 || n.owner <= 0) return std::nullopt;
  return n;
}

}  // namespace

std::optional<unsigned long long> start_time(pid_t pid) {
  auto s = stat_of(pid);
  if (!s) return std::nullopt;
  return s->start;
}

void write(const fs::path& file, pid_t server, pid_t owner) {
  const auto start = start_time(server);
  if (!start) return;
  // Written aside and then renamed, so a reader finds the old note or the whole new one, never
  // half a line.
  const fs::path tmp = file.string() + ".tmp";
  std::error_code ec;
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << server << ' ' << *start << ' ' << owner << '\n';
    if (!out.flush()) ec = std::make_error_code(std::errc::io_error);
  }
  if (!ec) fs::rename(tmp, file, ec);
  if (ec) {
    fs::remove(tmp, ec);
    BC_WARN(kTarget, "the model server's note could not be written", {"file", file.string()});
  }
}

void clear(const fs::path& file, pid_t server) {
  auto n = read_note(file);
  if (!n || n->server != server) return;
  std::error_code ec;
  fs::remove(file, ec);
}

bool stop_orphan(const fs::path& file) {
  auto n = read_note(file);
  if (!n) return false;
  const auto s = stat_of(n->server);
  const bool ours = s && s->start == n->start;
  // The owner still runs the server: another instance of the application, using it.
  if (ours && s->parent == n->owner) return false;
  bool stopped = false;
  if (ours) {
    stopped = ::kill(n->server, SIGKILL) == 0;
    if (stopped)
      BC_INFO(kTarget, "stopped a model server left running by a killed application",
              {"pid", static_cast<long long>(n->server)});
  }
  // Reached also when the server has ended or its id was reused; the note is stale then.
  std::error_code ec;
  fs::remove(file, ec);
  return stopped;
}

}  // namespace brindlecast_core::llm::server_record
