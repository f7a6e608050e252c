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
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},  // é t é stays
      {"\xF0\x9F\x8E\xA5", "\xF0\x9F\x8E\xA5"},    // 4-byte emoji stays
      {"a\xFF"
       "b",
       "a" + kR + "b"},       // lone invalid byte
      {"\xC0\xAF", kR + kR},  // overlong: both bytes invalid
      {"\xE2\x82", kR},       // truncated 3-byte: one replacement
      {"\xE2\x82x", kR + "x"},
      {"\xED\xA0\x80", kR + kR + kR},           // surrogate
      {"\xF4\x90\x80\x80", kR + kR + kR + kR},  // above U+10FFFF
      {"\xF0\x9F\x8E", kR},                     // emoji cut at the end
      {"\x80\x80", kR + kR},                    // stray continuation bytes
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

TEST(Utf8WhiteSpace, TrimTakesOnlyWellFormedWhiteSpace) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  a b \n", "a b"},
      {"\xC2\xA0x\xE3\x80\x80", "x"},                      // no-break space, ideographic space
      {"\xE2\x80\xA8x\xE2\x80\x89", "x"},                  // line separator, thin space
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},                  // zero-width space is not white space
      {"\xC0\xA0x\xE0\x80\x8A", "\xC0\xA0x\xE0\x80\x8A"},  // overlong forms are not characters
      {" \xFF ", "\xFF"},
      {"\xC2", "\xC2"},  // a lead byte cut off
      {" \t\r ", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.in), c.out) << c.in;
  EXPECT_TRUE(is_white_space(U'\u0085'));
  EXPECT_FALSE(is_white_space(U'\u200B'));
  EXPECT_EQ(white_space_at("a\xE2\x80\xAF"
                           "b",
                           1),
            3u);
  EXPECT_EQ(white_space_at("a", 5), 0u);
}

TEST(Utf8Classes, LettersAndEveryKindOfNumberAreAlphanumeric) {
  struct Case {
    char32_t cp;
    bool alphanumeric;
  };
  const Case cases[] = {
      {U'a', true},          {U'Z', true},      {U'5', true},       {U'\u00E9', true},  // é
      {U'\u00B2', true},     {U'\u00BD', true}, {U'\u2460', true},                      // ² ½ ①
      {U'\U0001F10C', true},  // the last range's end
      {U'!', false},         {U' ', false},     {U'\u2014', false}, {U'\U0001F10D', false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_alphanumeric(c.cp), c.alphanumeric)
        << std::hex << static_cast<std::uint32_t>(c.cp);
  EXPECT_EQ(to_lower(U'A'), U'a');
  EXPECT_EQ(to_lower(U'\u00C9'), U'\u00E9');
  EXPECT_EQ(to_lower(U'5'), U'5');
  EXPECT_TRUE(is_c_space(U'\t'));
  EXPECT_FALSE(is_c_space(U'x'));
}

}  // namespace
}  // namespace brindlecast_core::utf8
