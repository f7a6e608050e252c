#include "util/utf8.h"

#include <gtest/gtest.h>

namespace brindlecast_core::utf8 {
namespace {

const std::string kR = "\xEF\xBF\xBD";

TEST(Utf8Lossy, ReplacesMaximalInvalidSubparts) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},        // é t é stays
      {"\xF0\x9F\x8E\xA5", "\xF0\x9F\x8E\xA5"},          // 4-byte emoji stays
      {"a\xFF" "b", "a" + kR + "b"},                     // lone invalid byte
      {"\xC0\xAF", kR + kR},                             // overlong: both bytes invalid
      {"\xE2\x82", kR},                                  // truncated 3-byte: one replacement
      {"\xE2\x82x", kR + "x"},
      {"\xED\xA0\x80", kR + kR + kR},                    // surrogate
      {"\xF4\x90\x80\x80", kR + kR + kR + kR},           // above U+10FFFF
      {"\xF0\x9F\x8E", kR},                              // emoji cut at the end
      {"\x80\x80", kR + kR},                             // stray continuation bytes
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lossy(c.in), c.out) << c.in;
    EXPECT_TRUE(valid(lossy(c.in)));
    EXPECT_EQ(valid(c.in), c.in == c.out);
  }
}

TEST(Utf8Decode, RoundTripsThroughAppend) {
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xA5\xFF";
  const std::u32string cps = decode(text);
  EXPECT_EQ(cps, (std::u32string{U'a', U'\u00E9', U'\u20AC', U'\U0001F3A5', U'\uFFFD'}));
  std::string back;
  for (char32_t cp : cps) append(back, cp);
  EXPECT_EQ(back, lossy(text));
}

}  // namespace
}  // namespace brindlecast_core::utf8
