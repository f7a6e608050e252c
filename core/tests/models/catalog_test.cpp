/*
 * Checks how catalogue text becomes a list of models, which texts are refused, and how an
 * environment variable swaps the built-in list for a file. The reader cases build small JSON
 * documents from one entry template and look at whether parsing gives a value. The environment
 * cases go through manifest() and find() instead, which must agree with each other.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "models/models.h"
#include "support/scoped.h"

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
    // A URL shorter than the tail would wrap the subtraction and make substr throw, so that case
    // fails the test too.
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
  // A prefix of two existing ids matches neither of them.
  EXPECT_FALSE(find("llm-qwen"));
}

// One catalogue entry with `file` and `url` as given.
std::string entry_with(std::string_view file, std::string_view url) {
  // The object's closing brace is left off on purpose: callers add it themselves, and may first
  // append another key such as "x" or a second "size".
  return R"({"id":"a","kind":"stt","name":"A","file":")" + std::string(file) +
         R"(","size":1,"sha256":"00","license":"l","url":")" + std::string(url) + R"(")";
}

TEST(Catalogue, ReaderRules) {
  const std::string entry = entry_with("a.bin", "https://models.invalid/a.bin");
  // Supplies the brace that entry_with() leaves open, then closes the list and the document.
  const auto with = [](const std::string& e) { return R"({"version":1,"models":[)" + e + "}]}"; };
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {with(entry), true},
      {with(entry_with("a.bin", "http://127.0.0.1:8080/a.bin")), true},
      {R"({"version":1,"extra":true,"models":[)" + entry + "}]}", true},  // catalogue skips
      {R"({"version":1,"models":[)" + entry + R"(,"x":1}]})", false},     // entries reject
      {R"({"version":2,"models":[]})", false},
      {R"({"models":[]})", false},
      {R"({"version":1,"models":[)" + entry + R"(,"size":-1}]})", false},
      // The file stays inside the models folder; the address is never a curl option.
      {with(entry_with("../a.bin", "https://models.invalid/a.bin")), false},
      {with(entry_with("sub/a.bin", "https://models.invalid/a.bin")), false},
      {with(entry_with("..", "https://models.invalid/a.bin")), false},
      {with(entry_with("", "https://models.invalid/a.bin")), false},
      {with(entry_with("a.bin", "-o/tmp/x")), false},
      {with(entry_with("a.bin", "file:///etc/passwd")), false},
      {with(entry_with("a.bin", "u")), false},
  };
  // The document text is printed on failure, since the cases have no names.
  for (const auto& c : cases) EXPECT_EQ(parse_manifest(c.text).has_value(), c.ok) << c.text;
}

TEST(Catalogue, AFileNamedByTheEnvironmentReplacesTheBuiltInOne) {
  testing::TempDir tmp;
  const auto good = tmp.path() / "catalogue.json";
  std::ofstream(good) << R"({"version":1,"models":[)"
                      << entry_with("a.bin", "http://127.0.0.1:9/a.bin") << "}]}";
  const auto bad = tmp.path() / "bad.json";
  std::ofstream(bad) << R"({"version":1,"models":[)"
                     << entry_with("../a.bin", "http://127.0.0.1:9/a.bin") << "}]}";
  // Unset and empty both select the built-in list, while a named file that cannot be used gives an
  // empty list rather than falling back to it.
  struct Case {
    std::optional<std::string> value;
    std::vector<std::string> ids;
  } cases[] = {
      {std::nullopt, {"stt-base", "stt-tiny", "llm-qwen-1.5b", "llm-qwen-0.5b"}},
      {"", {"stt-base", "stt-tiny", "llm-qwen-1.5b", "llm-qwen-0.5b"}},
      {good.string(), {"a"}},
      {bad.string(), {}},                            // refused entry: nothing offered
      {(tmp.path() / "missing.json").string(), {}},  // unreadable: nothing offered
      {tmp.path().string(), {}},                     // a folder
  };
  for (const auto& c : cases) {
    // The variable changes between passes, so manifest() must look at it on each call; a list kept
    // from an earlier pass would fail here.
    testing::EnvVar env(kCatalogueVariable, c.value);
    std::vector<std::string> ids;
    for (const auto& m : manifest()) ids.push_back(m.id);
    EXPECT_EQ(ids, c.ids) << c.value.value_or("(unset)");
    // The id "a" exists just in the good file, so this shows that find() searches the replaced
    // list.
    EXPECT_EQ(find("a").has_value(), c.ids == std::vector<std::string>{"a"});
  }
  testing::EnvVar env(kCatalogueVariable, good.string());
  const auto a = find("a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->url, "http://127.0.0.1:9/a.bin");
  EXPECT_EQ(a->file, "a.bin");
}

}  // namespace
}  // namespace brindlecast_core::models
