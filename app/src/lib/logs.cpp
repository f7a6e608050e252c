/*
 * Sends each log event along two paths, a line on standard output and an entry in a bounded ring
 * in memory. Installing the outputs ties both sinks to the log facility, and the returned handle
 * shares its ring with the ring sink. Diagnostics and the file export later work on copies of that
 * ring, so logging threads wait only for the copy, not for formatting or disk writes.
 */
#include "lib/logs.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "base/os_error.h"
#include "lib/identity.h"
#include "util/utf8.h"

namespace brindlecast_lib::logs {

namespace json = brindlecast_core::json;

namespace {

std::uint64_t wall_ms_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock set before 1970 gives 0 instead of wrapping to a huge unsigned number.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

class StdoutSink final : public log::Sink {
 public:
  void write(const log::Event& event) override {
    std::string line = stdout_line(event, wall_ms_now());
    line += '\n';
    // One write per line keeps lines of different threads apart; flushed so a pipe reader sees
    // each line as it happens.
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
};

}  // namespace

void json_write(json::ObjectWriter& w, const LogLine& line) {
  w.add("ts_ms", line.ts_ms)
      .add("level", line.level)
      .add("target", line.target)
      .add("message", line.message);
}

std::string message_text(const log::Event& event) { return log::format_fields(event); }

LogBuffer::LogBuffer() : ring_(std::make_shared<Ring>()) {}

void LogBuffer::push(const log::Event& event) const {
  LogLine line{event.target, message_text(event), log::level_name(event.level), 0};
  // Room is made before the append, so the ring does not exceed its capacity. Stamping under the
  // same lock makes the stamps follow the ring's order unless the system clock is set back.
  std::lock_guard lock(ring_->mu);
  while (ring_->lines.size() >= kCapacity) ring_->lines.pop_front();
  line.ts_ms = wall_ms_now();
  ring_->lines.push_back(std::move(line));
}

std::vector<LogLine> LogBuffer::lines() const {
  std::lock_guard lock(ring_->mu);
  // The copy is complete before the lock is released, so later pushes do not change what the
  // caller holds.
  return {ring_->lines.begin(), ring_->lines.end()};
}

std::size_t LogBuffer::size() const {
  std::lock_guard lock(ring_->mu);
  return ring_->lines.size();
}

std::string stdout_line(const log::Event& event, std::uint64_t wall_ms) {
  // Seconds and milliseconds are split here: 1767323045678 gives 1767323045 s, which is
  // 2026-01-02T03:04:05 in UTC, and the remainder 678 fills the fraction.
  std::time_t secs = static_cast<std::time_t>(wall_ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char stamp[80];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03uZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<unsigned>(wall_ms % 1000));
  char level[8];
  // Pads to five columns on the left, so "INFO" becomes " INFO" and lines up with "ERROR".
  std::snprintf(level, sizeof level, "%5.*s", static_cast<int>(log::level_name(event.level).size()),
                log::level_name(event.level).data());
  std::string out = stamp;
  out += ' ';
  out += level;
  out += ' ';
  out += event.target;
  out += ": ";
  out += message_text(event);
  return out;
}

LogBuffer init() {
  static std::atomic<bool> installed{false};
  LogBuffer buffer;
  // The atomic exchange lets exactly one caller see false, even when several threads arrive
  // together, so no event is written twice.
  if (installed.exchange(true)) {
    std::fputs("brindlecast: logging is already installed; this log ring stays empty\n", stderr);
    return buffer;
  }
  log::add_sink(std::make_shared<StdoutSink>());
  log::add_sink(std::make_shared<RingSink>(buffer));
  return buffer;
}

std::string export_text(const std::vector<LogLine>& lines) {
  std::string out;
  out += kProductName;
  out += " v";
  out += kVersion;
  out += ' ';
  out += kOsName;
  out += ' ';
  out += kArchName;
  out += '\n';
  for (const LogLine& l : lines) {
    out += std::to_string(l.ts_ms);
    out += ' ';
    out += l.level;
    out += ' ';
    out += l.target;
    out += ": ";
    out += l.message;
    out += '\n';
  }
  return out;
}

brindlecast_core::Result<std::filesystem::path> export_logs(const std::filesystem::path& data_dir,
                                                            const LogBuffer& buffer) {
  using brindlecast_core::Err;
  const std::string text = export_text(buffer.lines());
  std::filesystem::path path = data_dir / kExportFile;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Err(brindlecast_base::os_error_text(errno));
  std::size_t done = 0;
  while (done < text.size()) {
    // A write may take only part of the text; `done` moves on by what was accepted and the loop
    // sends the rest.
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      // A signal that interrupts the write before any byte is taken is no failure, so the same
      // piece is tried again.
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      int err = errno;
      ::close(fd);
      return Err(brindlecast_base::os_error_text(err));
    }
    done += static_cast<std::size_t>(n);
  }
  // Close can still report a delayed write error, so its result counts. EINTR is let through
  // because Linux has already released the descriptor, and closing again could hit one reused by
  // another thread.
  if (::close(fd) != 0 && errno != EINTR) return Err(brindlecast_base::os_error_text(errno));
  return path;
}

void json_write(json::ObjectWriter& w, const Diagnostics& d) {
  w.add("os", d.os)
      .add("arch", d.arch)
      .add("version", d.version)
      .add("data_dir", d.data_dir)
      .add("logs", d.logs);
}

Diagnostics diagnostics(const std::filesystem::path& data_dir, const LogBuffer& buffer) {
  return {std::string(kOsName), std::string(kArchName), std::string(kVersion),
          brindlecast_core::utf8::lossy(data_dir.native()), buffer.lines()};
}

}  // namespace brindlecast_lib::logs
