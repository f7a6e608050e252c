#include "engine/state_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "base/fd.h"
#include "base/os_error.h"

namespace brindlecast_core::engine {
namespace {

using error::CameraError;
namespace fs = std::filesystem;

CameraError step_error(std::string_view step, const fs::path& path, int err) {
  return CameraError::io(std::string(step) + " " + path.string() + ": " +
                         brindlecast_base::os_error_text(err));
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

constexpr std::size_t kTempSuffixChars = 6;

// Six characters from the kernel's random generator.
std::string random_suffix() {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[kTempSuffixChars] = {};
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;  // then the clock and the pid still make the name unlikely to be taken
    }
    got += static_cast<std::size_t>(n);
  }
  if (got < sizeof bytes) {
    const auto mix =
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
        (static_cast<std::uint64_t>(::getpid()) << 40);
    for (std::size_t i = 0; i < sizeof bytes; ++i)
      bytes[i] = static_cast<unsigned char>(mix >> (8 * i));
  }
  std::string out;
  for (unsigned char b : bytes) out.push_back(kChars[b % (sizeof kChars - 1)]);
  return out;
}

// Creates a temporary file of its own beside the state file: never an existing name, never
// through a link, readable by the user alone.
error::CameraResult<std::pair<Fd, fs::path>> create_temp(const fs::path& prefix) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path tmp = prefix;
    tmp += random_suffix();
    Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd) return std::pair<Fd, fs::path>(std::move(fd), std::move(tmp));
    if (errno != EEXIST) return step_error("create", tmp, errno);
  }
  fs::path pattern = prefix;
  pattern += std::string(kTempSuffixChars, 'X');
  return step_error("create", pattern, EEXIST);
}

// Writes, flushes and closes the temporary file.
error::CameraResult<> write_temp(Fd fd, const fs::path& tmp, std::string_view bytes) {
  if (auto written = write_all(fd.get(), bytes, tmp); !written) return written;
  if (::fsync(fd.get()) != 0) return step_error("sync", tmp, errno);
  if (const int err = close_now(fd); err != 0) return step_error("close", tmp, err);
  return {};
}

// Takes the exclusive lock of `lock_path`, waiting at most `wait` while another process holds
// it (a save takes milliseconds; a process stopped inside one must not hang this one). The lock
// goes with the descriptor.
error::CameraResult<Fd> take_lock(const fs::path& lock_path, std::chrono::milliseconds wait) {
  Fd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return step_error("lock", lock_path, errno);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  auto pause = std::chrono::microseconds(200);
  for (;;) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return fd;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return step_error("lock", lock_path, errno);
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return step_error("lock", lock_path, EWOULDBLOCK);
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::microseconds(20'000));
  }
}

// Removes the temporary files of saves that were killed before their rename. Called with the
// lock held, when no other save has a temporary file in the folder.
void remove_stale_temps(const fs::path& folder, const fs::path& prefix) {
  const std::string start = prefix.filename().string();
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() == start.size() + kTempSuffixChars && name.starts_with(start)) {
      ::unlink(it->path().c_str());  // a folder of that name stays; unlink never follows a link
    }
  }
}

}  // namespace

fs::path temp_prefix_of(const fs::path& state_path) {
  fs::path tmp = state_path;
  tmp.replace_extension("tmp.");
  return tmp;
}

fs::path lock_path_of(const fs::path& state_path) {
  fs::path lock = state_path;
  lock += ".lock";
  return lock;
}

fs::path aside_path_of(const fs::path& state_path) {
  fs::path aside = state_path;
  aside += ".corrupt";
  return aside;
}

error::CameraResult<> replace_file(const fs::path& path, std::string_view bytes,
                                   std::chrono::milliseconds lock_wait) {
  const fs::path folder = folder_of(path);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return CameraError::io("create folder " + folder.string() + ": " + ec.message());

  auto lock = take_lock(lock_path_of(path), lock_wait);
  if (!lock) return lock.error();
  const fs::path prefix = temp_prefix_of(path);
  remove_stale_temps(folder, prefix);

  auto created = create_temp(prefix);
  if (!created) return created.error();
  auto [fd, tmp] = std::move(created).value();
  if (auto written = write_temp(std::move(fd), tmp, bytes); !written) {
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
  // Non-blocking, so that a pipe in its place cannot stall the start; no link is followed, so
  // that the type checked below is the type of the file itself.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    if (errno == ELOOP) return CameraError::io("read " + path.string() + ": not a regular file");
    return step_error("open", path, errno);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return step_error("stat", path, errno);
  if (S_ISDIR(st.st_mode)) return step_error("read", path, EISDIR);
  if (!S_ISREG(st.st_mode))
    return CameraError::io("read " + path.string() + ": not a regular file");
  const CameraError too_large = CameraError::io("read " + path.string() + ": larger than 64 MiB");
  if (static_cast<std::uint64_t>(st.st_size) > kMaxStateFileBytes) return too_large;

  std::string out;
  try {
    if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[16384];
    for (;;) {
      const ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        return step_error("read", path, errno);
      }
      if (n == 0) break;
      // The file may have grown since the size was read.
      if (out.size() + static_cast<std::size_t>(n) > kMaxStateFileBytes) return too_large;
      out.append(buf, static_cast<std::size_t>(n));
    }
  } catch (const std::bad_alloc&) {
    return step_error("read", path, ENOMEM);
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
    case StateFileOutcome::Restored:
      return "Restored";
    case StateFileOutcome::NoFile:
      return "NoFile";
    case StateFileOutcome::MovedAside:
      return "MovedAside";
    case StateFileOutcome::Kept:
      return "Kept";
  }
  return "?";
}

keying::KeyingSettings sanitize_keying(const keying::KeyingSettings& loaded) {
  const keying::KeyingSettings defaults;
  keying::KeyingSettings k = loaded;
  if (!keying::unit_in_range(k.edge_softness)) k.edge_softness = defaults.edge_softness;
  if (!keying::unit_in_range(k.mask_stabilization))
    k.mask_stabilization = defaults.mask_stabilization;
  if (!keying::unit_in_range(k.x)) k.x = defaults.x;
  if (!keying::unit_in_range(k.y)) k.y = defaults.y;
  if (!keying::scale_in_range(k.scale)) k.scale = defaults.scale;
  if (!keying::seg_every_in_range(k.seg_every)) k.seg_every = defaults.seg_every;
  return k;
}

}  // namespace brindlecast_core::engine
