// The one error type of the JSON layer: a readable message plus the path of the value it is
// about ("cameras[2].pose"), which readers fill in on the way back up.
#pragma once

#include <cstddef>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

namespace brindlecast_core::json {

class Error : public std::exception {
 public:
  explicit Error(std::string message);

  // "message" or "message at path".
  const char* what() const noexcept override { return text_.c_str(); }
  const std::string& message() const { return message_; }
  std::string path() const;

  // Called by readers while the error passes through an object member or array element.
  void prepend_key(std::string_view key);
  void prepend_index(std::size_t index);

 private:
  void rebuild();

  std::string message_;
  std::vector<std::string> segments_;  // innermost first
  std::string text_;
};

}  // namespace brindlecast_core::json
