/*
 * Checks a temporary file's whole life: creation with a unique name, owner-only mode and given
 * text, a move to another owner, and removal at scope end.
 */
#include "util/temp_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace brindlecast_core {
namespace {

TEST(TempFile, PrivateUniqueAndRemoved) {
  std::filesystem::path first_path;
  {
    auto a = TempFile::create("bc-test-", ".gbnf", "root ::= x\n");
    // Same prefix and suffix as `a`, so the paths can differ only in what create() adds.
    auto b = TempFile::create("bc-test-", ".gbnf", "");
    ASSERT_TRUE(a) << a.error();
    ASSERT_TRUE(b) << b.error();
    first_path = a->path();
    EXPECT_NE(a->path(), b->path());
    EXPECT_EQ(a->path().extension(), ".gbnf");
    struct stat st {};
    // lstat does not follow links, so a symlink here would fail the S_ISREG check.
    ASSERT_EQ(::lstat(a->path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    std::stringstream text;
    text << std::ifstream(a->path()).rdbuf();
    EXPECT_EQ(text.str(), "root ::= x\n");
    // The path must survive the move, and the file must be gone once both objects end.
    TempFile moved = std::move(*a);
    EXPECT_EQ(moved.path(), first_path);
  }
  EXPECT_FALSE(std::filesystem::exists(first_path));
}

}  // namespace
}  // namespace brindlecast_core
