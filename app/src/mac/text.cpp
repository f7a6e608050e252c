// Text converters and the table of the kit's functions.

#include "mac/text.h"

#include <algorithm>

#include "util/utf8.h"

namespace brindlecast_lib::mac {

// The table is built on the first call and shared by reference afterwards.
const KitApi& kit_api() {
  static const KitApi api;
  return api;
}

std::string cstring(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::copy_if(text.begin(), text.end(), std::back_inserter(out), [](char c) { return c != '\0'; });
  return out;
}

std::string take_string(char* text, const KitApi& api) {
  if (text == nullptr) return {};
  std::string out = brindlecast_core::utf8::lossy(text);
  // Freed only after the conversion above, which still reads from the kit's buffer.
  api.free(text);
  return out;
}

}  // namespace brindlecast_lib::mac
