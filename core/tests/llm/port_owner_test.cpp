/*
 * Checks how the program finds out who listens on a TCP port before it trusts the peer there. One
 * part is a parser that picks the inodes of listening sockets out of a table text, fed here with
 * fixed tables. The other asks about the live system whether a given process holds the listener,
 * and is tested with real sockets, a child process and a child that has ended. Its answer is ours,
 * another's or nobody's, and an unreadable table is an error and not one of these.
 */
#include "llm/port_owner.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/fd.h"
#include "proc/proc.h"

namespace brindlecast_core::llm {
namespace {

using brindlecast_base::UniqueFd;

// A table in the kernel's layout: the heading, then lines of
// sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode.
constexpr std::string_view kTable =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode\n"
    "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 "
    "4711 1 0 100 0 0 10 0\n"
    "   1: 00000000:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1001        0 "
    "4712 1 0 100 0 0 10 0\n"
    "   2: 0100007F:1F90 0100007F:D431 01 00000000:00000000 00:00000000 00000000  1000        0 "
    "4713 1 0 20 4 30 10 -1\n"
    "   3: 0100007F:1F91 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 "
    "4714 1 0 100 0 0 10 0\n"
    "   4: broken line\n"
    "   5: 0100007F:ZZZZ 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 "
    "4715 1 0 100 0 0 10 0\n";
// The IPv6 addresses are 32 digits long instead of 8, so the fields must be found by the blanks
// between them and not by fixed positions.
constexpr std::string_view kTable6 =
    "  sl  local_address                         remote_address                        st tx_queue "
    "rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 00000000000000000000000001000000:1F90 00000000000000000000000000000000:0000 0A "
    "00000000:00000000 00:00000000 00000000  1000        0 5811 1 0 100 0 0 10 0\n";

// 0x1F90 is port 8080, written in hexadecimal as in the table. State 0A means listening and 01
// connected, so of the three lines with that port the third is left out. The broken line and the
// port ZZZZ add no inode and cause no failure. Inodes come in the order of the table.
TEST(PortOwner, ListeningInodesOfOnePortInBothTables) {
  struct Case {
    std::string_view table;
    std::uint16_t port;
    std::vector<std::uint64_t> inodes;
  } cases[] = {
      {kTable, 0x1F90, {4711, 4712}},  // any local address; the connected socket is no listener
      {kTable, 0x1F91, {4714}},       {kTable, 0x1F92, {}},
      {kTable6, 0x1F90, {5811}},      {"", 0x1F90, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(listening_inodes(c.table, c.port), c.inodes) << c.port;
}

// A TCP listener on a free loopback port.
struct Listener {
  // Close-on-exec keeps the socket out of the spawned child; if the child inherited it, the child
  // would hold the listener too and the test for another process would fail. Closing the
  // descriptor at the end of the scope frees the port.
  UniqueFd fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  std::uint16_t port = 0;
  Listener() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd.get(), 4) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      // The ASSERT macros cannot be used in a constructor, so the failure is recorded and
      // construction goes on.
      ADD_FAILURE() << "listener";
    }
    port = ntohs(addr.sin_port);
  }
};

TEST(PortOwner, TellsOursFromAnotherProcessAndFromNobody) {
  Listener here;
  auto ours = port_owner(::getpid(), here.port);
  ASSERT_TRUE(ours) << ours.error();
  EXPECT_EQ(*ours, PortOwner::Ours);

  // Another process that holds none of this process's descriptors.
  proc::Command c("/bin/sleep", {"30"});
  c.in = c.out = c.err = proc::Stdio::Null;
  auto other = proc::Child::spawn(c);
  ASSERT_TRUE(other) << other.error();
  // The port is the one this process listens on, but the question is asked for the child's pid, so
  // the same listener now counts as another's.
  auto theirs = port_owner(other->pid(), here.port);
  ASSERT_TRUE(theirs) << theirs.error();
  EXPECT_EQ(*theirs, PortOwner::Other);
  // A process that has ended holds nothing either.
  other->kill_and_reap();
  const pid_t gone = other->pid();
  // A pid without a process is no error: the listener is still there and that pid does not hold
  // it.
  auto ended = port_owner(gone, here.port);
  ASSERT_TRUE(ended) << ended.error();
  EXPECT_EQ(*ended, PortOwner::Other);

  std::uint16_t free_port = 0;
  {
    Listener closed;
    // Only the number outlives the block. The listener is closed at its end, so nothing listens on
    // the port when it is checked.
    free_port = closed.port;
  }
  auto nobody = port_owner(::getpid(), free_port);
  ASSERT_TRUE(nobody) << nobody.error();
  EXPECT_EQ(*nobody, PortOwner::None);
}

TEST(PortOwner, AMissingProcessTableIsAnError) {
  // The third argument replaces the root of the process file system. The error names the full path
  // of the table and the system's reason.
  auto r = port_owner(::getpid(), 80, "/nonexistent-proc");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "port check: /nonexistent-proc/net/tcp: No such file or directory");
}

}  // namespace
}  // namespace brindlecast_core::llm
