// UTF-8 helpers for text that comes from outside the program (tool output, HTTP replies, pages).
#pragma once

#include <string>
#include <string_view>

namespace brindlecast_core::utf8 {

// Returns `bytes` as valid UTF-8: every maximal invalid subsequence becomes one U+FFFD, the way
// the Unicode standard recommends (overlongs, surrogates and values above U+10FFFF are invalid).
std::string lossy(std::string_view bytes);

// True when `bytes` is valid UTF-8.
bool valid(std::string_view bytes);

// The code points of `bytes` (invalid sequences decoded as U+FFFD, as `lossy` does).
std::u32string decode(std::string_view bytes);

// Appends the UTF-8 form of `cp` (a Unicode scalar value) to `out`.
void append(std::string& out, char32_t cp);

// True for the code points of the Unicode White_Space property.
bool is_white_space(char32_t cp);

// Bytes of the well-formed white-space character that starts at byte `i`, or 0.
size_t white_space_at(std::string_view bytes, size_t i);

// `bytes` without leading and trailing white-space characters. Only well-formed sequences are
// taken for white space: an invalid byte at either end stops the trim.
std::string_view trim_white_space(std::string_view bytes);

// Character classes and case mapping of the C library's UTF-8 locale, completed where it falls
// short:
// True for letters and numbers: the C library's alphanumeric class plus the other numeric
// characters (general category No: superscripts, fractions, circled numbers) it leaves out.
bool is_alphanumeric(char32_t cp);
// True for what the C library counts as space.
bool is_c_space(char32_t cp);
// The lower-case form of `cp` (cp itself when it has none).
char32_t to_lower(char32_t cp);

}  // namespace brindlecast_core::utf8
