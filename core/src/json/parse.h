// Parsing a JSON text into a value tree over nlohmann/json's SAX interface. The text must be
// exactly one JSON value with optional white space around it; repeated keys are recorded on
// their object (see Object::duplicate), nesting is limited.
#pragma once

#include <cstddef>
#include <string_view>

#include "json/value.h"

namespace brindlecast_core::json {

struct ParseOptions {
  // Deepest accepted nesting of arrays and objects: 127 levels read, 128 fail.
  std::size_t max_depth = 127;
};

// Throws Error with the tokenizer's description (line and column) on malformed text.
Value parse(std::string_view text, const ParseOptions& options = {});

}  // namespace brindlecast_core::json
