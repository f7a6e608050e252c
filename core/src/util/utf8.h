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

}  // namespace brindlecast_core::utf8
