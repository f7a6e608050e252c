/*
 * Checks how thread names are shortened to the byte limit and how they reach the system. The table
 * tests the pure cutting function; the other tests read the name back inside a started thread and
 * join it before comparing, so the captured strings are never read while the thread writes them.
 */
#include "base/thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <string>

namespace brindlecast_base {
namespace {

struct CutCase {
  std::string name;
  std::string cut;
};

TEST(CutThreadName, KeepsWholeCharactersWithinFifteenBytes) {
  const CutCase cases[] = {
      {"", ""},
      {"short", "short"},
      {"ruru.camera", "ruru.camera"},
      {"ruru.source.default", "ruru.source.def"},
      {"123456789012345", "123456789012345"},
      {"exactly-15-byte", "exactly-15-byte"},
      {"sixteen-bytes-xy", "sixteen-bytes-x"},
      // "é" is two bytes: bytes 14 and 15 would split it, so the cut moves before it.
      {"fourteen-bytes\xC3\xA9", "fourteen-bytes"},
      {"ruru.source.ca\xC3\xA9m", "ruru.source.ca"},
      {"thirteen-byte\xC3\xA9x", "thirteen-byte\xC3\xA9"},
      // A three-byte character across the limit ("€"), and a four-byte one ("😀").
      {"thirteen-byte\xE2\x82\xAC", "thirteen-byte"},
      {"twelve-bytes\xF0\x9F\x98\x80", "twelve-bytes"},
      {"eleven-byte\xF0\x9F\x98\x80tail", "eleven-byte\xF0\x9F\x98\x80"},
      // Nothing but multi-byte characters: five "€" fill 15 bytes, a sixth is dropped whole.
      {"\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC",
       "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cut_thread_name(c.name), c.cut) << c.name;
    // The limit counts bytes, not characters: 13 ASCII bytes and a two-byte "é" fill it exactly.
    EXPECT_LE(cut_thread_name(c.name).size(), kMaxThreadNameBytes);
  }
}

std::string current_thread_name() {
  // Linux refuses a buffer under 16 bytes here, so 32 leaves room.
  char buf[32] = {};
  EXPECT_EQ(::pthread_getname_np(::pthread_self(), buf, sizeof buf), 0);
  return buf;
}

TEST(StartNamedThread, RunsTheBodyOnAThreadCarryingTheCutName) {
  std::string seen;
  // The body reads its own name first thing, so the name must be set before the body runs.
  auto started = start_named_thread("base-test-thread-long", [&] { seen = current_thread_name(); });
  ASSERT_TRUE(started) << started.error();
  started->join();
  EXPECT_EQ(seen, "base-test-threa");
}

TEST(NameCurrentThread, NamesTheCallingThreadOnly) {
  std::string inner;
  auto started = start_named_thread("outer", [&] {
    name_current_thread("renamed-\xC3\xA9-and-more");
    inner = current_thread_name();
  });
  ASSERT_TRUE(started) << started.error();
  const std::string mine = current_thread_name();
  started->join();
  // 8 bytes of "renamed-", 2 of "é" and 5 of "-and-" make 15.
  EXPECT_EQ(inner, "renamed-\xC3\xA9-and-");
  EXPECT_EQ(current_thread_name(), mine);
}

}  // namespace
}  // namespace brindlecast_base
