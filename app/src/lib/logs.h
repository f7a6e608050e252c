#pragma once
// The shell's logging set-up: every structured log event goes to standard output as one line
// and into a ring of the 500 newest lines, which diagnostics and the log export read.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "log/log.h"
#include "util/result.h"

namespace brindlecast_lib::logs {

namespace log = brindlecast_core::log;

struct LogLine {
  std::string target;
  std::string message;      // the message and the other fields, see message_text
  std::string_view level;   // "TRACE", "DEBUG", "INFO", "WARN" or "ERROR"
  std::uint64_t ts_ms = 0;  // wall clock, milliseconds since 1970 (0 before it)

  bool operator==(const LogLine&) const = default;
};

// {"ts_ms": …, "level": …, "target": …, "message": …} in that order.
void json_write(brindlecast_core::json::ObjectWriter& w, const LogLine& line);

// The text a line keeps for an event: the message, then " name=value" for every other field
// in the order the event declares them, values in their debug form (texts quoted with escapes,
// numbers in decimal, booleans as true/false, bytes as "[0a ff]", errors by their display text).
// An event with an empty message therefore gives a text that begins with a space.
std::string message_text(const log::Event& event);

// A shared handle on one ring of the newest lines, oldest first. Copies share the ring. Any
// thread may push and read; the lock is held only to drop, time-stamp and append one line or to
// copy the ring.
class LogBuffer {
 public:
  static constexpr std::size_t kCapacity = 500;

  LogBuffer();

  // Adds the event's line (its text is built before the lock is taken).
  void push(const log::Event& event) const;
  // Copies of every line, oldest first.
  std::vector<LogLine> lines() const;
  std::size_t size() const;

 private:
  struct Ring {
    mutable std::mutex mu;
    std::deque<LogLine> lines;
  };
  std::shared_ptr<Ring> ring_;
};

// The log facility's output into a LogBuffer.
class RingSink final : public log::Sink {
 public:
  explicit RingSink(LogBuffer buffer) : buffer_(std::move(buffer)) {}
  void write(const log::Event& event) override { buffer_.push(event); }

 private:
  LogBuffer buffer_;
};

// The standard-output line of an event: "2026-01-02T03:04:05.678Z  INFO target: text".
std::string stdout_line(const log::Event& event, std::uint64_t wall_ms);

// Installs standard output and a new ring as outputs of every level and returns the ring. Only
// the first call of a process installs them; a later call writes the reason to standard error
// and returns a ring that stays empty.
LogBuffer init();

// Header and one line per ring entry: "BrindleCast v0.1.0 linux x86_64\n", then
// "{ts_ms} {level} {target}: {message}\n" (messages unchanged, line feeds included).
std::string export_text(const std::vector<LogLine>& lines);

// The file name of the export in the data folder.
inline constexpr std::string_view kExportFile = "debug-log.txt";

// Writes export_text of the ring to "debug-log.txt" in `data_dir`, replacing an earlier file;
// returns its full path, or the operating system's error text.
brindlecast_core::Result<std::filesystem::path> export_logs(const std::filesystem::path& data_dir,
                                                            const LogBuffer& buffer);

// The reply of "diagnostics": os, arch, version, data_dir (invalid UTF-8 replaced) and the lines.
struct Diagnostics {
  std::string os;
  std::string arch;
  std::string version;
  std::string data_dir;
  std::vector<LogLine> logs;
};
void json_write(brindlecast_core::json::ObjectWriter& w, const Diagnostics& d);
Diagnostics diagnostics(const std::filesystem::path& data_dir, const LogBuffer& buffer);

}  // namespace brindlecast_lib::logs
