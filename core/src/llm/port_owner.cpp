/*
 * Answers who holds a listening TCP port by joining two views under /proc: the socket tables tie a
 * port to socket inodes, and the links in a process's fd folder name the inodes it holds. The
 * tables are read first and their listening inodes gathered into one list; the descriptors are
 * scanned only when that list is not empty. A single listening inode that the process does not
 * hold decides the answer. A folder or table that cannot be read becomes an error, while a
 * malformed line or a descriptor that closes during the scan is passed over.
 */
#include "llm/port_owner.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string>

#include "base/os_error.h"

namespace brindlecast_core::llm {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kListen = "0A";  // TCP_LISTEN in the table's "st" column

template <typename T>
bool parse_number(std::string_view text, int base, T& out) {
  if (text.empty()) return false;
  // The whole text must be digits of the base, so "12x" fails although from_chars stops happily
  // after "12". A value too large for T fails too.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
  return ec == std::errc() && end == text.data() + text.size();
}

// The table's text; none when it does not exist, an error text when it cannot be read.
Result<std::optional<std::string>> read_table(const fs::path& path) {
  std::ifstream in(path);
  if (!in) {
    if (errno == ENOENT) return std::optional<std::string>();
    return Err("port check: " + path.string() + ": " + brindlecast_base::errno_text());
  }
  std::stringstream text;
  text << in.rdbuf();
  return std::optional<std::string>(text.str());
}

// The socket inodes among the process's descriptors ("socket:[12345]").
Result<std::vector<std::uint64_t>> socket_inodes(const fs::path& fd_dir) {
  std::vector<std::uint64_t> out;
  DIR* dir = ::opendir(fd_dir.c_str());
  if (dir == nullptr) {
    if (errno == ENOENT) return out;  // the process has ended: it holds nothing
    return Err("port check: " + fd_dir.string() + ": " + brindlecast_base::errno_text());
  }
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    char target[64];
    // readlinkat adds no terminator, so the length n bounds the text. A socket link needs at most
    // 29 bytes; a longer path is cut, which does no harm as only socket links are kept.
    const ssize_t n = ::readlinkat(::dirfd(dir), entry->d_name, target, sizeof target - 1);
    if (n <= 0) continue;  // closed meanwhile
    const std::string_view link(target, static_cast<std::size_t>(n));
    constexpr std::string_view kPrefix = "socket:[";
    if (!link.starts_with(kPrefix) || !link.ends_with("]")) continue;
    std::uint64_t inode = 0;
    // For "socket:[12345]", 14 characters with a prefix of 8, this takes 5 characters from
    // position 8: "12345".
    if (parse_number(link.substr(kPrefix.size(), link.size() - kPrefix.size() - 1), 10, inode))
      out.push_back(inode);
  }
  ::closedir(dir);
  return out;
}

}  // namespace

std::vector<std::uint64_t> listening_inodes(std::string_view table, std::uint16_t port) {
  std::vector<std::uint64_t> out;
  std::istringstream lines{std::string(table)};
  std::string line;
  std::getline(lines, line);  // the heading
  while (std::getline(lines, line)) {
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
    std::istringstream fields(line);
    std::string sl, local, remote, state, queues, timer, retransmits, uid, timeout, inode_text;
    if (!(fields >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode_text)) {
      continue;
    }
    if (state != kListen) continue;
    const auto colon = local.rfind(':');
    std::uint16_t local_port = 0;
    std::uint64_t inode = 0;
    // The port is hexadecimal after the last colon: "0100007F:1F90" gives 1F90, which is 8080.
    if (colon == std::string::npos ||
        !parse_number(std::string_view(local).substr(colon + 1), 16, local_port) ||
        !parse_number(inode_text, 10, inode)) {
      continue;
    }
    if (local_port == port) out.push_back(inode);
  }
  return out;
}

Result<PortOwner> port_owner(pid_t pid, std::uint16_t port, const fs::path& proc) {
  std::vector<std::uint64_t> listening;
  for (const char* table : {"net/tcp", "net/tcp6"}) {
    auto text = read_table(proc / table);
    if (!text) return Err(text.error());
    if (!text.value()) {
      // Only the IPv4 table is required; without it, an empty list would pass for a free port.
      if (std::string_view(table) == "net/tcp")
        return Err("port check: " + (proc / table).string() + ": " +
                   brindlecast_base::os_error_text(ENOENT));
      continue;
    }
    const auto found = listening_inodes(*text.value(), port);
    listening.insert(listening.end(), found.begin(), found.end());
  }
  // Without this return the loop below would have nothing to check and would answer Ours.
  if (listening.empty()) return PortOwner::None;
  auto ours = socket_inodes(proc / std::to_string(pid) / "fd");
  if (!ours) return Err(ours.error());
  for (std::uint64_t inode : listening) {
    if (std::find(ours->begin(), ours->end(), inode) == ours->end()) return PortOwner::Other;
  }
  return PortOwner::Ours;
}

}  // namespace brindlecast_core::llm
