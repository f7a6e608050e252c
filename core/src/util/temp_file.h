// A private temporary file: created fresh under a unique name (mode 0600, never through an
// existing name or link) in the user's temporary folder, removed when the object goes.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "util/result.h"

namespace brindlecast_core {

class TempFile {
 public:
  // `prefix` + six random characters + `suffix`, holding `contents`. Errors carry the system's
  // text ("No space left on device").
  static Result<TempFile> create(std::string_view prefix, std::string_view suffix,
                                 std::string_view contents);

  TempFile(TempFile&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  TempFile& operator=(TempFile&& other) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  const std::filesystem::path& path() const { return path_; }

 private:
  explicit TempFile(std::filesystem::path p) : path_(std::move(p)) {}
  std::filesystem::path path_;
};

}  // namespace brindlecast_core
