/*
 * Makes a uniquely named folder under the system's temporary directory and creates files and
 * folders below it on request.
 */
#include "base/testing/temp_dir.h"

#include <stdlib.h>

#include <cerrno>
#include <fstream>
#include <system_error>

namespace brindlecast_base::testing {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "bc-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so `tmpl` holds the real path afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp " + tmpl);
  }
  path_ = tmpl;
}

TempDir::~TempDir() {
  // With an error_code, a failed removal is ignored instead of throwing from the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(const std::string& rel, const std::string& text) const {
  const std::filesystem::path p = path_ / rel;
  std::filesystem::create_directories(p.parent_path());
  // The temporary stream closes at the end of this statement, before the path is returned.
  std::ofstream(p, std::ios::binary) << text;
  return p;
}

std::filesystem::path TempDir::dir(const std::string& rel) const {
  std::filesystem::create_directories(path_ / rel);
  return path_ / rel;
}

}  // namespace brindlecast_base::testing
