/*
 * Checks, repairs, decodes and encodes UTF-8, and classifies code points. The function sequence
 * alone decides what is well formed; lossy, valid, decode and the white-space functions use the
 * lengths it returns, so they agree on where a character or a bad run ends. Letter classes, the C
 * library's notion of space and lower-casing go through one shared locale object, while
 * White_Space is a fixed list here.
 */
#include "util/utf8.h"

#include <locale.h>

#include <algorithm>
#include <cstdint>
#include <cwctype>
#include <iterator>

namespace brindlecast_core::utf8 {
namespace {

// Unicode character classes and case mapping from the C library's UTF-8 locale.
locale_t utf8_locale() {
  // Created once, on first use, and kept for the life of the process. Passing it to the `_l`
  // functions leaves the program's own locale untouched.
  static const locale_t loc = [] {
    locale_t l = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    // Without C.UTF-8 the plain C locale stands in, and results beyond ASCII then depend on what
    // that locale knows.
    return l ? l : ::newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(0));
  }();
  return loc;
}

// The C library's alphanumeric class holds letters, decimal digits and letter numbers, but not
// the other numeric characters (general category No: superscripts, fractions, circled numbers),
// which count as numeric too. Ranges of that category, Unicode 14.
bool other_number(char32_t cp) {
  struct Range {
    char32_t lo, hi;
  };
  // The ranges must stay sorted and must not overlap, or the binary search below misses entries.
  static constexpr Range kRanges[] = {
      {0xB2, 0xB3},       {0xB9, 0xB9},       {0xBC, 0xBE},       {0x9F4, 0x9F9},
      {0xB72, 0xB77},     {0xBF0, 0xBF2},     {0xC78, 0xC7E},     {0xD58, 0xD5E},
      {0xD70, 0xD78},     {0xF2A, 0xF33},     {0x1369, 0x137C},   {0x17F0, 0x17F9},
      {0x19DA, 0x19DA},   {0x2070, 0x2070},   {0x2074, 0x2079},   {0x2080, 0x2089},
      {0x2150, 0x215F},   {0x2189, 0x2189},   {0x2460, 0x249B},   {0x24EA, 0x24FF},
      {0x2776, 0x2793},   {0x2CFD, 0x2CFD},   {0x3192, 0x3195},   {0x3220, 0x3229},
      {0x3248, 0x324F},   {0x3251, 0x325F},   {0x3280, 0x3289},   {0x32B1, 0x32BF},
      {0xA830, 0xA835},   {0x10107, 0x10133}, {0x10175, 0x10178}, {0x1018A, 0x1018B},
      {0x102E1, 0x102FB}, {0x10320, 0x10323}, {0x10858, 0x1085F}, {0x10879, 0x1087F},
      {0x108A7, 0x108AF}, {0x108FB, 0x108FF}, {0x10916, 0x1091B}, {0x109BC, 0x109BD},
      {0x109C0, 0x109CF}, {0x109D2, 0x109FF}, {0x10A40, 0x10A48}, {0x10A7D, 0x10A7E},
      {0x10A9D, 0x10A9F}, {0x10AEB, 0x10AEF}, {0x10B58, 0x10B5F}, {0x10B78, 0x10B7F},
      {0x10BA9, 0x10BAF}, {0x10CFA, 0x10CFF}, {0x10E60, 0x10E7E}, {0x10F1D, 0x10F26},
      {0x10F51, 0x10F54}, {0x10FC5, 0x10FCB}, {0x11052, 0x11065}, {0x111E1, 0x111F4},
      {0x1173A, 0x1173B}, {0x118EA, 0x118F2}, {0x11C5A, 0x11C6C}, {0x11FC0, 0x11FD4},
      {0x16B5B, 0x16B61}, {0x16E80, 0x16E96}, {0x1D2E0, 0x1D2F3}, {0x1D360, 0x1D378},
      {0x1E8C7, 0x1E8CF}, {0x1EC71, 0x1ECAB}, {0x1ECAD, 0x1ECAF}, {0x1ECB1, 0x1ECB4},
      {0x1ED01, 0x1ED2D}, {0x1ED2F, 0x1ED3D}, {0x1F100, 0x1F10C}};
  // Finds the first range that starts after cp, so only the one before it can hold cp. For 0xBD
  // that is 0xBC to 0xBE, a match; for 0xBA it is 0xB9 alone, no match.
  const auto* r = std::upper_bound(std::begin(kRanges), std::end(kRanges), cp,
                                   [](char32_t c, const Range& range) { return c < range.lo; });
  // A cp below the first range has no predecessor, so `r - 1` must not be read.
  return r != std::begin(kRanges) && cp <= (r - 1)->hi;
}

// Length of the valid sequence starting at `i` (0 when invalid). On an invalid sequence,
// `*bad` receives how many bytes form the maximal invalid subpart to replace (at least 1).
size_t sequence(std::string_view s, size_t i, size_t* bad) {
  const auto b = [&](size_t k) { return static_cast<std::uint8_t>(s[k]); };
  // `i` must lie inside the text; this read is not bounds-checked.
  const std::uint8_t c = b(i);
  if (c < 0x80) return 1;
  size_t need;
  std::uint8_t lo = 0x80, hi = 0xBF;
  // 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII.
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    // A smaller second byte would make an overlong form; after 0xED, one above 0x9F would encode a
    // surrogate.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    // The same idea for four bytes: below 0x90 is overlong, and after 0xF4 anything above 0x8F
    // passes U+10FFFF.
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    *bad = 1;
    return 0;
  }
  for (size_t k = 1; k <= need; ++k) {
    const size_t at = i + k;
    const std::uint8_t lower = k == 1 ? lo : 0x80, upper = k == 1 ? hi : 0xBF;
    // The offending byte is not counted as bad, so it is examined again as a possible start. E2 82
    // 41 fails at k = 2: two bytes become one replacement and the 'A' survives.
    if (at >= s.size() || b(at) < lower || b(at) > upper) {
      *bad = k;
      return 0;
    }
  }
  return need + 1;
}

}  // namespace

std::string lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t bad = 0;
    const size_t n = sequence(s, i, &bad);
    if (n) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      // `bad` is at least 1 here, so the loop always advances.
      i += bad;
    }
  }
  return out;
}

bool valid(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t bad = 0;
    const size_t n = sequence(s, i, &bad);
    if (!n) return false;
    i += n;
  }
  return true;
}

std::u32string decode(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t bad = 0;
    const size_t n = sequence(s, i, &bad);
    if (!n) {
      out.push_back(U'\uFFFD');
      i += bad;
      continue;
    }
    const auto b = [&](size_t k) {
      // Going through uint8_t first avoids sign extension where char is signed.
      return static_cast<char32_t>(static_cast<std::uint8_t>(s[i + k]));
    };
    char32_t cp;
    switch (n) {
      case 1:
        cp = b(0);
        break;
      case 2:
        cp = ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
        break;
      case 3:
        // E2 82 AC gives 0x2000 | 0x80 | 0x2C = 0x20AC. No range check is needed, since sequence
        // has already refused bad forms.
        cp = ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
        break;
      default:
        cp = ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
        break;
    }
    out.push_back(cp);
    i += n;
  }
  return out;
}

void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    // U+00E9 becomes C3 A9: the top bits 3 go into the lead byte and the low six bits, 0x29, into
    // the second.
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

size_t white_space_at(std::string_view s, size_t i) {
  if (i >= s.size()) return 0;
  size_t bad = 0;
  const size_t n = sequence(s, i, &bad);
  if (n == 0) return 0;
  const std::u32string cp = decode(s.substr(i, n));
  return is_white_space(cp[0]) ? n : 0;
}

std::string_view trim_white_space(std::string_view s) {
  while (const size_t n = white_space_at(s, 0)) s.remove_prefix(n);
  while (!s.empty()) {
    // The last character starts at most three bytes before the end.
    size_t start = s.size() - 1;
    // Steps back over continuation bytes to the lead byte. For 'a' followed by E3 80 80, start
    // moves from 3 to 1 and the three-byte space is removed whole.
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<std::uint8_t>(s[start]) & 0xC0) == 0x80)
      --start;
    const size_t n = white_space_at(s, start);
    // The character must reach exactly to the end. In 20 80 the space is one byte long but two
    // bytes remain, so the stray byte stops the trim.
    if (n == 0 || start + n != s.size()) break;
    s.remove_suffix(n);
  }
  return s;
}

bool is_alphanumeric(char32_t cp) {
  return ::iswalnum_l(static_cast<wint_t>(cp), utf8_locale()) || other_number(cp);
}

bool is_c_space(char32_t cp) { return ::iswspace_l(static_cast<wint_t>(cp), utf8_locale()); }

char32_t to_lower(char32_t cp) {
  return static_cast<char32_t>(::towlower_l(static_cast<wint_t>(cp), utf8_locale()));
}

}  // namespace brindlecast_core::utf8
