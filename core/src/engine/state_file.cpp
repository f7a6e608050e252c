#include "engine/state_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "base/fd.h"
#include "base/os_error.h"

namespace brindlecast_core::engine {
namespace {

using error::CameraError;
namespace fs = std::filesystem;


CameraError step_error(std::string_view step, const fs::path& path, int err) {
  return CameraError::io(std::string(step) + " " + path.string() + ": " + brindlecast_base::os_error_text(err));
}

fs::path folder_of(const fs::path& path) {
  fs::path folder = path.parent_path();
  return folder.empty() ? fs::path(".") : folder;
}

// Closes the descriptor on every path out of a function.
using Fd = brindlecast_base::UniqueFd;

// Closes `fd` now and reports close's own error (0 or errno).
int close_now(Fd& fd) { return ::close(fd.release()) == 0 ? 0 : errno; }

// Flushes the folder's entries, so that a rename in it survives a power loss.
error::CameraResult<> sync_folder(const fs::path& folder) {
  Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return step_error("open folder", folder, errno);
  if (::fsync(fd.get()) != 0) return step_error("sync folder", folder, errno);
  return {};
}

error::CameraResult<> write_all(int fd, std::string_view bytes, const fs::path& path) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return step_error("write", path, errno);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}

// Writes, flushes and closes the temporary file.
error::CameraResult<> write_temp(const fs::path& tmp, std::string_view bytes) {
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.get() < 0) return step_error("create", tmp, errno);
  if (auto written = write_all(fd.get(), bytes, tmp); !written) return written;
  if (::fsync(fd.get()) != 0) return step_error("sync", tmp, errno);
  if (const int err = close_now(fd); err != 0) return step_error("close", tmp, err);
  return {};
}

}  // namespace

fs::path temp_path_of(const fs::path& state_path) {
  fs::path tmp = state_path;
  tmp.replace_extension("tmp");
  return tmp;
}

fs::path aside_path_of(const fs::path& state_path) {
  fs::path aside = state_path;
  aside += ".corrupt";
  return aside;
}

error::CameraResult<> replace_file(const fs::path& path, std::string_view bytes) {
  const fs::path folder = folder_of(path);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return CameraError::io("create folder " + folder.string() + ": " + ec.message());

  const fs::path tmp = temp_path_of(path);
  if (auto written = write_temp(tmp, bytes); !written) {
    ::unlink(tmp.c_str());  // the old state file is untouched; do not leave a partial copy
    return written;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return step_error("rename " + tmp.string() + " to", path, err);
  }
  return sync_folder(folder);
}

error::CameraResult<std::optional<std::string>> read_whole_file(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return step_error("open", path, errno);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return step_error("stat", path, errno);
  if (S_ISDIR(st.st_mode)) return step_error("read", path, EISDIR);

  std::string out;
  if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return step_error("read", path, errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return std::optional<std::string>(std::move(out));
}

error::CameraResult<fs::path> move_aside(const fs::path& path) {
  fs::path aside = aside_path_of(path);
  if (::rename(path.c_str(), aside.c_str()) != 0) {
    return step_error("rename " + path.string() + " to", aside, errno);
  }
  // The rename has happened; a failed flush of the folder does not undo it.
  (void)sync_folder(folder_of(path));
  return aside;
}

std::string_view display_name(StateFileOutcome outcome) noexcept {
  switch (outcome) {
    case StateFileOutcome::Restored: return "Restored";
    case StateFileOutcome::NoFile: return "NoFile";
    case StateFileOutcome::MovedAside: return "MovedAside";
    case StateFileOutcome::Kept: return "Kept";
  }
  return "?";
}

keying::KeyingSettings sanitize_keying(const keying::KeyingSettings& loaded) {
  const keying::KeyingSettings defaults;
  keying::KeyingSettings k = loaded;
  if (!keying::unit_in_range(k.edge_softness)) k.edge_softness = defaults.edge_softness;
  if (!keying::unit_in_range(k.mask_stabilization)) k.mask_stabilization = defaults.mask_stabilization;
  if (!keying::unit_in_range(k.x)) k.x = defaults.x;
  if (!keying::unit_in_range(k.y)) k.y = defaults.y;
  if (!keying::scale_in_range(k.scale)) k.scale = defaults.scale;
  if (!keying::seg_every_in_range(k.seg_every)) k.seg_every = defaults.seg_every;
  return k;
}

}  // namespace brindlecast_core::engine
