// A fresh private folder (mode 0700) for one test, removed with everything in it when the
// TempDir goes.
#pragma once

#include <filesystem>
#include <string>

namespace brindlecast_base::testing {

class TempDir {
 public:
  // Throws std::system_error when the folder cannot be made.
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // `rel` below the folder.
  std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }

  // Writes `text` to `rel` below the folder (parent folders made) and returns its path.
  std::filesystem::path write(const std::string& rel, const std::string& text = "x") const;
  // Makes the folder `rel` below the folder (and its parents) and returns its path.
  std::filesystem::path dir(const std::string& rel) const;

 private:
  std::filesystem::path path_;
};

}  // namespace brindlecast_base::testing
