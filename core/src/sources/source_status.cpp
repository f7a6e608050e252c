#include "sources/source_status.h"

#include <utility>

namespace brindlecast_core::sources {

void SourceStatus::set(std::string text) {
  std::string old;
  {
    std::lock_guard lock(mu_);
    old = std::exchange(text_, std::move(text));
  }
  // `old` is freed here, outside the lock.
}

std::string SourceStatus::get() const {
  std::lock_guard lock(mu_);
  return text_;
}

}  // namespace brindlecast_core::sources
