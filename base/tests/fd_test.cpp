#include "base/fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace brindlecast_base {
namespace {

// True when `fd` names an open descriptor of this process.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

// The two ends of a fresh connected socket pair, as raw descriptors.
std::pair<int, int> make_pair_of_ends() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  return {fds[0], fds[1]};
}

TEST(UniqueFd, EmptyByDefault) {
  UniqueFd fd;
  EXPECT_FALSE(fd.valid());
  EXPECT_FALSE(fd);
  EXPECT_EQ(fd.get(), -1);
}

TEST(UniqueFd, ClosesOnDestruction) {
  auto [r, w] = make_pair_of_ends();
  {
    UniqueFd owner(r);
    EXPECT_TRUE(owner);
    EXPECT_EQ(owner.get(), r);
    EXPECT_TRUE(is_open(r));
  }
  EXPECT_FALSE(is_open(r));
  // The other end sees its peer gone.
  EXPECT_EQ(::send(w, "x", 1, MSG_NOSIGNAL), -1);
  EXPECT_EQ(errno, EPIPE);
  ::close(w);
}

TEST(UniqueFd, ReleaseHandsOverWithoutClosing) {
  auto [r, w] = make_pair_of_ends();
  int raw = -1;
  {
    UniqueFd owner(r);
    raw = owner.release();
    EXPECT_FALSE(owner);
    EXPECT_EQ(owner.get(), -1);
  }
  EXPECT_EQ(raw, r);
  EXPECT_TRUE(is_open(r));
  ::close(r);
  ::close(w);
}

TEST(UniqueFd, ResetClosesTheOldDescriptorAndTakesTheNew) {
  auto [r, w] = make_pair_of_ends();
  UniqueFd owner(r);
  owner.reset(w);
  EXPECT_FALSE(is_open(r));
  EXPECT_TRUE(is_open(w));
  EXPECT_EQ(owner.get(), w);
  owner.reset();
  EXPECT_FALSE(is_open(w));
  EXPECT_FALSE(owner);
}

TEST(UniqueFd, MovesOwnership) {
  auto [r, w] = make_pair_of_ends();
  UniqueFd a(r);
  UniqueFd b(std::move(a));
  EXPECT_FALSE(a);  // NOLINT(bugprone-use-after-move): a moved-from owner is empty
  EXPECT_EQ(b.get(), r);

  UniqueFd c(w);
  c = std::move(b);  // c's old descriptor (w) is closed, r moves in
  EXPECT_FALSE(is_open(w));
  EXPECT_EQ(c.get(), r);
  EXPECT_TRUE(is_open(r));

  UniqueFd& same = c;
  c = std::move(same);  // self-move keeps the descriptor open
  EXPECT_TRUE(is_open(r));
  c.reset();
  EXPECT_FALSE(is_open(r));
}

}  // namespace
}  // namespace brindlecast_base
