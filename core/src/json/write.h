// Writing value trees as text: indented (two spaces per level, one member or element per
// line, ": " after keys, [] and {} for empties, no final line feed) or compact (no white
// space). Floats in shortest round-trip form with at least one decimal; non-finite as null.
#pragma once

#include <string>
#include <string_view>

#include "json/value.h"

namespace brindlecast_core::json {

std::string write_pretty(const Value& value);
std::string write_compact(const Value& value);

// Shortest text that reads back to the same value, ".0" added when it has no '.', 'e' or
// 'n' ("7.0", "1.7777778", "1e+20"); non-finite values give "nan", "inf" or "-inf".
std::string format_f32(float value);
std::string format_f64(double value);

// `text` as a JSON string literal with quotes and escapes ("\"", "\\", control characters);
// bytes that are not UTF-8 become U+FFFD so the output is always valid JSON.
std::string quote(std::string_view text);
void append_quoted(std::string& out, std::string_view text);

}  // namespace brindlecast_core::json
