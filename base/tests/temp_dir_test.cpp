/*
 * Checks that a TempDir is a new folder open to its owner alone, that writing into it creates
 * missing parent folders, and that leaving its scope deletes the whole tree.
 */
#include "base/testing/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace brindlecast_base::testing {
namespace {

namespace fs = std::filesystem;

TEST(TempDir, PrivateFolderRemovedWithItsContents) {
  // Outlives the inner scope, so the path can still be tested after the destructor ran.
  fs::path kept;
  {
    TempDir dir;
    kept = dir.path();
    ASSERT_TRUE(fs::is_directory(kept));
    struct stat st {};
    ASSERT_EQ(::stat(kept.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    const fs::path file = dir.write("a/b/c.txt", "hello");
    EXPECT_EQ(file, kept / "a/b/c.txt");
    EXPECT_EQ(dir / "a/b/c.txt", file);
    std::ifstream in(file);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "hello");
    EXPECT_TRUE(fs::is_directory(dir.dir("d/e")));
  }
  EXPECT_FALSE(fs::exists(kept));
}

TEST(TempDir, EachOneIsNew) {
  TempDir a;
  TempDir b;
  EXPECT_NE(a.path(), b.path());
}

}  // namespace
}  // namespace brindlecast_base::testing
