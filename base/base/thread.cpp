/*
 * Cuts names before they reach pthread_setname_np, which refuses a name that is too long instead
 * of shortening it.
 */
#include "base/thread.h"

#include <pthread.h>

#include <exception>
#include <system_error>

namespace brindlecast_base {

std::string cut_thread_name(std::string_view name) {
  if (name.size() <= kMaxThreadNameBytes) return std::string(name);
  // name[cut] is the first byte dropped. With 14 ASCII bytes and a two-byte character, name[15] is
  // a continuation byte, so the cut moves to 14.
  std::size_t cut = kMaxThreadNameBytes;
  // Step back over continuation bytes so that no UTF-8 sequence is split.
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return std::string(name.substr(0, cut));
}

void name_current_thread(std::string_view name) {
  ::pthread_setname_np(::pthread_self(), cut_thread_name(name).c_str());
}

Result<std::thread> start_named_thread(std::string name, std::function<void()> body) {
  try {
    return std::thread([name = cut_thread_name(name), body = std::move(body)] {
      ::pthread_setname_np(::pthread_self(), name.c_str());
      // An exception leaving `body` is not caught below: it ends the process.
      body();
    });
  } catch (const std::system_error& e) {
    return Err(e.code().message());
  } catch (const std::exception& e) {
    return Err(std::string(e.what()));
  }
}

}  // namespace brindlecast_base
