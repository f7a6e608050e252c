// Named threads. Linux keeps at most 15 bytes of a thread's name; names are cut there without
// splitting a UTF-8 character.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "base/result.h"

namespace brindlecast_base {

constexpr std::size_t kMaxThreadNameBytes = 15;  // Linux's limit without the terminating NUL

// `name` itself when it fits, else its longest prefix of at most 15 bytes that ends on a UTF-8
// character boundary.
std::string cut_thread_name(std::string_view name);
// Names the calling thread (cut as above).
void name_current_thread(std::string_view name);
// Starts a thread named `name` (cut as above) running `body`. A thread the system cannot start
// is an error with the system's reason, never an abort.
Result<std::thread> start_named_thread(std::string name, std::function<void()> body);

}  // namespace brindlecast_base
