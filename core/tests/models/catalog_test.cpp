#include <gtest/gtest.h>

#include "models/models.h"

namespace brindlecast_core::models {
namespace {

TEST(Catalogue, ListsTheFourEntriesInOrder) {
  const auto all = manifest();
  ASSERT_EQ(all.size(), 4u);
  const char* ids[] = {"stt-base", "stt-tiny", "llm-qwen-1.5b", "llm-qwen-0.5b"};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(all[i].id, ids[i]);
    EXPECT_EQ(all[i].sha256.size(), 64u);
    const std::string tail = "/resolve/main/" + all[i].file;
    EXPECT_EQ(all[i].url.substr(0, 8), "https://");
    EXPECT_EQ(all[i].url.substr(all[i].url.size() - tail.size()), tail);
  }
  EXPECT_EQ(all[0].size, 147951465u);
  EXPECT_EQ(all[2].kind, "llm");
}

TEST(Catalogue, FindIsExactAndCaseSensitive) {
  auto m = find("llm-qwen-1.5b");
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, manifest()[2]);
  EXPECT_FALSE(find("LLM-QWEN-1.5B"));
  EXPECT_FALSE(find("llm-qwen"));
}

TEST(Catalogue, ReaderRules) {
  const std::string entry =
      R"({"id":"a","kind":"stt","name":"A","file":"a.bin","size":1,"sha256":"00","license":"l","url":"u")";
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {R"({"version":1,"models":[)" + entry + "}]}", true},
      {R"({"version":1,"extra":true,"models":[)" + entry + "}]}", true},  // catalogue skips
      {R"({"version":1,"models":[)" + entry + R"(,"x":1}]})", false},     // entries reject
      {R"({"version":2,"models":[]})", false},
      {R"({"models":[]})", false},
      {R"({"version":1,"models":[)" + entry + R"(,"size":-1}]})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_manifest(c.text).has_value(), c.ok) << c.text;
}

}  // namespace
}  // namespace brindlecast_core::models
