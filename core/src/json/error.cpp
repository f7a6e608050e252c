/*
 * Builds the error text anew whenever the message or path changes, so what() only returns a stored
 * string.
 */
#include "json/error.h"

namespace brindlecast_core::json {

Error::Error(std::string message) : message_(std::move(message)) { rebuild(); }

std::string Error::path() const {
  std::string out;
  for (auto it = segments_.rbegin(); it != segments_.rend(); ++it) {
    // Indexes attach without a dot: stored segments pose, [2], cameras give cameras[2].pose.
    if (!out.empty() && (*it)[0] != '[') out += '.';
    out += *it;
  }
  return out;
}

void Error::prepend_key(std::string_view key) {
  segments_.emplace_back(key.empty() ? std::string("\"\"") : std::string(key));
  rebuild();
}

void Error::prepend_index(std::size_t index) {
  segments_.push_back("[" + std::to_string(index) + "]");
  rebuild();
}

void Error::rebuild() {
  text_ = message_;
  if (!segments_.empty()) text_ += " at " + path();
}

}  // namespace brindlecast_core::json
