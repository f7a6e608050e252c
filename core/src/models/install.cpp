/*
 * Fetches a model by running curl as a child process and accepts the result only once its size and
 * SHA-256 match the catalogue entry. install claims the model's id in a process-wide set, runs
 * download_and_verify, then releases the id. The bytes go to a ".part" file that gets its final
 * name only after the checks, because Model::installed looks at the size alone. A failed curl run
 * leaves the part file for a later resume, while a failed check deletes it.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "base/os_error.h"
#include "models/models.h"

extern char** environ;

namespace brindlecast_core::models {
namespace fs = std::filesystem;
namespace {

std::string status_text(int status) {
  if (WIFEXITED(status)) return std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal: " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

// Ids with a download under way in this process: a second install of one of them would write
// the same part file from two curl processes at once.
class InFlight {
 public:
  bool claim(const std::string& id) {
    std::lock_guard lock(mu_);
    // insert reports false for an id already in the set, so of two callers racing for one id
    // exactly one gets true.
    return ids_.insert(id).second;
  }
  void release(const std::string& id) {
    std::lock_guard lock(mu_);
    ids_.erase(id);
  }

 private:
  std::mutex mu_;
  std::set<std::string> ids_;
};

InFlight& in_flight() {
  static InFlight instance;
  return instance;
}

std::uint64_t size_or_zero(const fs::path& p) {
  std::error_code ec;
  const auto n = fs::file_size(p, ec);
  // A missing file counts as 0 bytes: progress is polled before curl has necessarily created the
  // part file.
  return ec ? 0 : n;
}

// Starts curl with every standard stream on the null device.
Result<pid_t> spawn_curl(const fs::path& part, const std::string& url) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd <= 2; ++fd) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  const std::string part_s = part.string();
  // "-C -" makes curl take the resume offset from the part file's present length, and --fail turns
  // an HTTP error status into a non-zero exit instead of saving the error page as model data.
  const char* argv[] = {"curl", "-L", "--fail",       "--silent",  "--show-error",
                        "-C",   "-",  "--retry",      "3",         "--retry-delay",
                        "2",    "-o", part_s.c_str(), url.c_str(), nullptr};
  pid_t pid = 0;
  // posix_spawnp returns the error number itself, so rc is translated rather than errno.
  const int rc = ::posix_spawnp(&pid, "curl", &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return Err("curl: " + brindlecast_base::os_error_text(rc));
  return pid;
}

Status download_and_verify(const Model& m, const fs::path& folder, const Progress& progress) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return Err("create " + folder.string() + ": " + ec.message());
  const fs::path part = folder / (m.file + ".part");

  auto pid = spawn_curl(part, m.url);
  if (!pid) return Err(pid.error());
  int status = 0;
  for (;;) {
    // WNOHANG returns 0 while curl still runs, which lets the loop report progress between polls.
    const pid_t r = ::waitpid(*pid, &status, WNOHANG);
    if (r == *pid) break;
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      const std::string why = brindlecast_base::errno_text();
      ::kill(*pid, SIGKILL);
      ::waitpid(*pid, nullptr, 0);
      return Err(why);
    }
    progress(size_or_zero(part), m.size);
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return Err("download failed (" + status_text(status) +
               "); partial file kept, retry resumes it");
  }

  const auto size = fs::file_size(part, ec);
  if (ec) return Err(ec.message());
  // The size is compared first, so a file of the wrong length is never hashed.
  if (size == m.size) {
    auto digest = sha256_file(part);
    if (!digest) return Err(digest.error());
    if (*digest == m.sha256) {
      progress(size, size);
      fs::rename(part, folder / m.file, ec);
      if (ec) return Err(ec.message());
      return ok();
    }
  }
  // Bad bytes must not stay: the next install would resume after them, and the checksum would fail
  // again.
  fs::remove(part, ec);
  return Err(m.file + ": checksum mismatch (" + std::to_string(size) + " bytes); file discarded");
}

}  // namespace

bool Model::installed(const fs::path& folder) const {
  std::error_code ec;
  const auto n = fs::file_size(folder / file, ec);
  return !ec && n == size;
}

Status install(const Model& m, const fs::path& folder, const Progress& progress) {
  // A refused claim returns without release, since the id still belongs to the download that holds
  // it.
  if (!in_flight().claim(m.id)) return Err("already downloading");
  Status result = download_and_verify(m, folder, progress);
  in_flight().release(m.id);
  return result;
}

}  // namespace brindlecast_core::models
