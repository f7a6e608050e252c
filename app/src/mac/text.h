// The bridge's two text converters at the native kit's C interface.
#pragma once

#include <string>
#include <string_view>

#include "mac/kit_api.h"

namespace brindlecast_lib::mac {

// A copy of `text` with every NUL character removed; its c_str() is what the kit receives, so a
// text argument never fails to convert. Every text the bridge hands to the kit goes through it.
std::string cstring(std::string_view text);

// The text the kit returned, as an owned text (empty for null) with invalid UTF-8 replaced by
// U+FFFD; releases the kit's text with `api.free`.
std::string take_string(char* text, const KitApi& api = kit_api());

}  // namespace brindlecast_lib::mac
