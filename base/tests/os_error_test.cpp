#include "base/os_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

namespace brindlecast_base {
namespace {

TEST(OsErrorText, NamesTheError) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory");
  EXPECT_EQ(os_error_text(EACCES), "Permission denied");
  EXPECT_EQ(os_error_text(123456), "Unknown error 123456");
}

TEST(OsErrorText, ErrnoTextReadsErrno) {
  errno = EEXIST;
  EXPECT_EQ(errno_text(), "File exists");
}

TEST(OsErrorText, TwoThreadsEachGetTheirOwnText) {
  // Each thread asks again and again for a different error; a shared buffer would sooner or
  // later hand one thread the other's text.
  constexpr int kRounds = 20000;
  std::vector<std::string> wrong(2);
  auto ask = [&](int index, int err, const std::string& expected) {
    for (int i = 0; i < kRounds; ++i) {
      std::string text = os_error_text(err);
      if (text != expected) {
        wrong[index] = text;
        return;
      }
    }
  };
  std::thread a(ask, 0, ENOENT, "No such file or directory");
  std::thread b(ask, 1, 99999, "Unknown error 99999");
  a.join();
  b.join();
  EXPECT_EQ(wrong[0], "");
  EXPECT_EQ(wrong[1], "");
}

}  // namespace
}  // namespace brindlecast_base
