/*
 * Creates and fills a temporary file whose lifetime on disk follows a move-only object. Once the
 * file is open its name goes into a TempFile, so a failed write or close removes it when create
 * returns. An empty path means there is nothing to remove.
 */
#include "util/temp_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/fd.h"
#include "base/os_error.h"

namespace brindlecast_core {

Result<TempFile> TempFile::create(std::string_view prefix, std::string_view suffix,
                                  std::string_view contents) {
  std::error_code ec;
  const auto dir = std::filesystem::temp_directory_path(ec);
  if (ec) return Err(ec.message());
  std::string name = (dir / std::string(prefix)).string() + "XXXXXX" + std::string(suffix);
  // mkostemps creates with O_CREAT|O_EXCL and mode 0600, so an existing file or link is never used.
  brindlecast_base::UniqueFd owned(
      ::mkostemps(name.data(), static_cast<int>(suffix.size()), O_CLOEXEC));
  if (!owned) return Err(brindlecast_base::errno_text());
  const int fd = owned.get();
  TempFile file{std::filesystem::path(name)};
  size_t off = 0;
  while (off < contents.size()) {
    const ssize_t n = ::write(fd, contents.data() + off, contents.size() - off);
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes written counts as an I/O error, because retrying might never end.
    if (n <= 0) {
      return Err(brindlecast_base::os_error_text(n < 0 ? errno : EIO));
    }
    off += static_cast<size_t>(n);
  }
  // release() comes first so the descriptor is not closed a second time by its owner.
  if (::close(owned.release()) != 0) return Err(brindlecast_base::errno_text());
  return file;
}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    if (!path_.empty()) ::unlink(path_.c_str());
    path_ = std::move(other.path_);
    // Clearing keeps the moved-from object's destructor from deleting the file.
    other.path_.clear();
  }
  return *this;
}

TempFile::~TempFile() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

}  // namespace brindlecast_core
