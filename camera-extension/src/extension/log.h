// The extension's log: every message goes through the project logger with the extension's
// bundle identifier as target and the category "extension". When the extension runs as a
// service its messages also go to the system log (syslog with the bundle identifier as ident);
// run by hand it writes them to standard output.
#pragma once

#include <memory>
#include <string>

#include "log/log.h"

namespace brindlecast_extension {

inline constexpr const char* kBundleIdentifier = "marrowfieldsoft.brindlecast.cameraextension";
inline constexpr const char* kLogCategory = "extension";

namespace extension_log {

// Error-level and default-level messages; the text is the whole message.
void error(std::string message);
void notice(std::string message);

// Writes each event as one line "LEVEL target: message fields" to standard output.
class ConsoleSink final : public brindlecast_core::log::Sink {
 public:
  void write(const brindlecast_core::log::Event& event) override;
};

// Hands each event's message to syslog(3): errors as LOG_ERR, warnings as LOG_WARNING, the rest
// as LOG_NOTICE. Opens the system log with the bundle identifier as ident while it lives.
class SyslogSink final : public brindlecast_core::log::Sink {
 public:
  SyslogSink();
  ~SyslogSink() override;
  brindlecast_core::log::Level min_level() const override {
    return brindlecast_core::log::Level::Info;
  }
  void write(const brindlecast_core::log::Event& event) override;
};

}  // namespace extension_log
}  // namespace brindlecast_extension
