/*
 * Tags each message with the extension's target and category, and gives the two sinks that write
 * events out: whole lines to standard output, or the bare message to syslog.
 */
#include "extension/log.h"

#include <syslog.h>

#include <cstdio>
#include <mutex>

namespace brindlecast_extension::extension_log {

namespace log = brindlecast_core::log;

void error(std::string message) {
  BC_ERROR(kBundleIdentifier, std::move(message), {"category", kLogCategory});
}

void notice(std::string message) {
  BC_INFO(kBundleIdentifier, std::move(message), {"category", kLogCategory});
}

void ConsoleSink::write(const log::Event& event) {
  static std::mutex m;
  std::string line(log::level_name(event.level));
  line += ' ';
  line += event.target;
  line += ": ";
  line += log::format_fields(event);
  line += '\n';
  // The line is built first, so the lock, shared by all ConsoleSink objects, covers just the write
  // and flush.
  std::lock_guard lk(m);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

SyslogSink::SyslogSink() { openlog(kBundleIdentifier, LOG_PID | LOG_NDELAY, LOG_USER); }

SyslogSink::~SyslogSink() { closelog(); }

void SyslogSink::write(const log::Event& event) {
  int priority = LOG_NOTICE;
  if (event.level == log::Level::Error) priority = LOG_ERR;
  if (event.level == log::Level::Warn) priority = LOG_WARNING;
  // The fixed "%s" keeps percent signs in a message from being read as directives.
  syslog(priority, "%s", event.message.c_str());
}

}  // namespace brindlecast_extension::extension_log
