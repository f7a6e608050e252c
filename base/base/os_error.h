// The text of an OS error number, safe to call from any thread (std::strerror is not).
#pragma once

#include <string>

namespace brindlecast_base {

// The C library's text for `err`, e.g. "No such file or directory".
std::string os_error_text(int err);
// os_error_text(errno).
std::string errno_text();

}  // namespace brindlecast_base
