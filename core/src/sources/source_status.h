#pragma once
// SourceStatus: the status text of one source ("running", "waiting for renderer", "error", or a
// capture's own text), shared between the engine's source entry and the capture that writes it.

#include <mutex>
#include <string>

namespace brindlecast_core::sources {

class SourceStatus {
 public:
  // Empty text.
  SourceStatus() = default;
  SourceStatus(const SourceStatus&) = delete;
  SourceStatus& operator=(const SourceStatus&) = delete;

  // Replaces the text.
  void set(std::string text);
  // A copy of the text.
  std::string get() const;

 private:
  mutable std::mutex mu_;  // innermost: nothing else is locked while it is held
  std::string text_;
};

}  // namespace brindlecast_core::sources
