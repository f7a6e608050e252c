#include "base/os_error.h"

#include <string.h>

#include <cerrno>

namespace brindlecast_base {
namespace {

// strerror_r comes in two forms: the GNU one answers a pointer (maybe not into `buf`), the POSIX
// one an error number and always fills `buf`. Overloads pick whichever the C library declares.
[[maybe_unused]] const char* pick(const char* gnu_result, const char*) { return gnu_result; }
[[maybe_unused]] const char* pick(int posix_result, const char* buf) {
  return posix_result == 0 ? buf : nullptr;
}

}  // namespace

std::string os_error_text(int err) {
  char buf[256];
  buf[0] = '\0';
  const char* text = pick(::strerror_r(err, buf, sizeof buf), buf);
  if (text == nullptr) return "Unknown error " + std::to_string(err);
  return text;
}

std::string errno_text() {
  const int err = errno;
  return os_error_text(err);
}

}  // namespace brindlecast_base
