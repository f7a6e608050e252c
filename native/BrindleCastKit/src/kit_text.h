// Text helpers shared by every part of the kit: heap copies handed across the C interface and
// borrowed C texts read safely.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace brindlecast_kit {

// A malloc'd NUL-terminated copy of `text` for the caller to release with vc_free. Ends the
// process when no memory can be had (the interface promises a non-null text).
char* heap_copy(std::string_view text);

// A borrowed C text as a view; null reads as empty.
inline std::string_view text_of(const char* text) {
  return text ? std::string_view(text) : std::string_view();
}

// The last failed camera-extension request: its text (cut to fit the 511 bytes the interface's
// buffer holds, at a UTF-8 boundary) and code, written and read under one lock.
void set_extension_error(std::string_view text, std::int32_t code);
std::int32_t extension_error_code();
// Copies the current text into `out` (VC_EXTENSION_ERROR_BYTES bytes), NUL-terminated.
void copy_extension_error(char* out);

}  // namespace brindlecast_kit
