/*
 * Pins how context::clip turns arbitrary bytes into a single line of well-formed UTF-8: runs of
 * white space collapse to one space, broken sequences become replacement characters, and the
 * result stops at 300 characters. A table of named cases gives exact outputs, and a seeded random
 * test checks the general properties. That test relies on scalars_if_valid, a separate decoder, so
 * the output isn't judged by the code that produced it.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

#include "director/context.h"

namespace ctx = brindlecast_core::director::context;

namespace {

// U+FFFD in UTF-8: three bytes, but one character towards the limit.
const std::string kFffd = "\xEF\xBF\xBD";

std::string repeat(const std::string& s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Counts scalar values of well-formed UTF-8; returns -1 when the text is ill-formed.
long scalars_if_valid(const std::string& s) {
  long n = 0;
  for (std::size_t i = 0; i < s.size();) {
    const auto b0 = static_cast<std::uint8_t>(s[i]);
    // The lead byte fixes the length. C0 and C1 could start only overlong forms and bytes above F4
    // would pass U+10FFFF, so they get 0, as do continuation bytes in lead position.
    std::size_t len = b0 < 0x80                  ? 1
                      : b0 >= 0xC2 && b0 <= 0xDF ? 2
                      : b0 >= 0xE0 && b0 <= 0xEF ? 3
                      : b0 >= 0xF0 && b0 <= 0xF4 ? 4
                                                 : 0;
    // Must come before the inner loop, which would otherwise read past the end of a truncated
    // sequence.
    if (len == 0 || i + len > s.size()) return -1;
    // The shifted mask keeps the payload bits of the lead byte. For C3 A9 the mask is 0x1F, which
    // leaves 3, and (3 << 6) | 0x29 gives 0xE9.
    std::uint32_t cp = len == 1 ? b0 : b0 & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) {
      const auto b = static_cast<std::uint8_t>(s[i + k]);
      if ((b & 0xC0) != 0x80) return -1;
      cp = (cp << 6) | (b & 0x3F);
    }
    // Smallest scalar that needs len bytes, indexed by len. E0 80 AF decodes to 0x2F, below 0x800,
    // and is therefore refused as overlong.
    const std::uint32_t min[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < min[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
    i += len;
    ++n;
  }
  return n;
}

struct ClipCase {
  const char* name;
  std::string in;
  std::string want;
};

class ClipTable : public ::testing::TestWithParam<ClipCase> {};

TEST_P(ClipTable, NormalisesAndCuts) { EXPECT_EQ(ctx::clip(GetParam().in), GetParam().want); }

// A truncated but so far valid beginning costs one replacement: E2 82 before x gives one. ED A0 80
// gives three, since A0 can't follow ED and each byte then fails alone. The limit applies after
// collapsing: "abcdef " is 7 characters, 42 of them make 294, and 6 letters more reach 300. A
// joining space that falls on the 300th place is kept, so a result can end in a space.
INSTANTIATE_TEST_SUITE_P(
    Cases, ClipTable,
    ::testing::Values(
        ClipCase{"empty", "", ""}, ClipCase{"only_ascii_space", " \t\r\n\v\f ", ""},
        ClipCase{"trims_and_collapses", "  hello \t\n  world  ", "hello world"},
        ClipCase{"unicode_spaces_split",
                 "a\u00A0b\u3000c\u2003d\u0085e\u2028f\u1680g\u202Fh\u205Fi", "a b c d e f g h i"},
        ClipCase{"only_unicode_space", "\u00A0\u2000\u200A\u3000", ""},
        ClipCase{"zero_width_space_is_no_space", "a\u200Bb", "a\u200Bb"},
        ClipCase{"multibyte_kept_whole", "  caf\u00E9   \U0001F600  ", "caf\u00E9 \U0001F600"},
        ClipCase{"stray_continuation_byte", "a\x80z", "a" + kFffd + "z"},
        ClipCase{"invalid_lead_bytes", "\xC0\xAF", kFffd + kFffd},
        ClipCase{"truncated_two_byte_at_end", "a\xC3", "a" + kFffd},
        ClipCase{"truncated_three_byte_then_ascii", "\xE2\x82x", kFffd + "x"},
        ClipCase{"truncated_four_byte_then_ascii",
                 "\xF0\x9F\x98"
                 "A",
                 kFffd + "A"},
        ClipCase{"surrogate_is_three_replacements", "\xED\xA0\x80", kFffd + kFffd + kFffd},
        ClipCase{"above_max_scalar", "\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},
        ClipCase{"overlong_three_byte", "\xE0\x80\xAF", kFffd + kFffd + kFffd},
        ClipCase{"invalid_byte_then_lead_restarts", "\xE2\xC3\xA9", kFffd + "\u00E9"},
        ClipCase{"replacement_between_spaces", " \xFF  \xFE ", kFffd + " " + kFffd},
        ClipCase{"ascii_cut_at_300", repeat("x", 301), repeat("x", 300)},
        ClipCase{"two_byte_cut_after_300_chars", repeat("\u00E9", 301), repeat("\u00E9", 300)},
        ClipCase{"four_byte_cut_after_300_chars", repeat("\U0001F600", 301),
                 repeat("\U0001F600", 300)},
        ClipCase{"replacements_count_as_chars", repeat("\xFF", 400), repeat(kFffd, 300)},
        ClipCase{"joined_space_counts", repeat("abcdef \t", 100), repeat("abcdef ", 42) + "abcdef"},
        ClipCase{"cut_right_after_a_joining_space", repeat("a", 299) + "   b",
                 repeat("a", 299) + " "}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Clip, LongPartialWithBreaksBecomesOneSingleSpacedLine) {
  std::string text;
  // Each piece is 6 bytes, so 84 pieces make 504. Collapsed to 5 characters each, they still
  // exceed 300.
  for (int i = 0; text.size() < 500; ++i) text += (i % 3 == 0 ? "word\n\n" : "word  ");
  const std::string out = ctx::clip(text);
  EXPECT_EQ(out.size(), 300u);
  EXPECT_EQ(out.find('\n'), std::string::npos);
  EXPECT_EQ(out.find("  "), std::string::npos);
  EXPECT_EQ(out.substr(0, 15), "word word word ");
  EXPECT_NE(out.front(), ' ');
}

// Random byte strings: the result is always valid UTF-8 of at most 300 scalars, has no
// leading space, no doubled space and no other white space than the single joining space.
TEST(Clip, RandomBytesAlwaysGiveWellFormedText) {
  // The fixed seed gives the same strings on each run, so a reported round can be reproduced.
  std::mt19937 rng(20261219);
  // Whole characters are mixed with fragments, so neighbours can also combine: C3 followed by 80
  // forms a valid U+00C0.
  const std::string alphabet[] = {" ",      "\t",         "\n",       "a",           "\u00E9",
                                  "\u20AC", "\U0001F600", "\u3000",   "\xFF",        "\x80",
                                  "\xC3",   "\xE2\x82",   "\xF0\x9F", "\xED\xA0\x80"};
  for (int round = 0; round < 2000; ++round) {
    std::string in;
    const int pieces = static_cast<int>(rng() % 400);
    for (int i = 0; i < pieces; ++i) in += alphabet[rng() % std::size(alphabet)];
    const std::string out = ctx::clip(in);
    const long n = scalars_if_valid(out);
    ASSERT_GE(n, 0) << "ill-formed output for round " << round;
    ASSERT_LE(n, 300);
    ASSERT_TRUE(out.empty() || out.front() != ' ');
    ASSERT_EQ(out.find("  "), std::string::npos);
    ASSERT_EQ(out.find_first_of("\t\n"), std::string::npos);
    ASSERT_EQ(out.find("\u3000"), std::string::npos);
    // Clipping again changes nothing but a trailing joining space left by the cut.
    std::string again = out;
    if (!again.empty() && again.back() == ' ') again.pop_back();
    ASSERT_EQ(ctx::clip(out), again);
  }
}

}  // namespace
