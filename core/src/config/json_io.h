#pragma once
// Reading the configuration records from JSON without exceptions: the record, or the JSON
// reader's error text. These records skip keys they do not know.

#include <string>
#include <string_view>

#include "json/json.h"
#include "util/result.h"

namespace brindlecast_core::config {

// A record from a value the command layer has already parsed.
template <class T>
Result<T> from_value(const json::Value& value) {
  return json::try_read<T>(value, json::Unknown::Skip);
}

// A record from JSON text (one value, white space around it allowed).
template <class T>
Result<T> from_text(std::string_view text) {
  return json::try_read_text<T>(text, json::Unknown::Skip);
}

}  // namespace brindlecast_core::config
