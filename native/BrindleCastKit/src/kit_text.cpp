// vc_free and the text helpers of the C interface; the camera-extension error text and code.

#include "kit_text.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "BrindleCastKit.h"

namespace brindlecast_kit {
namespace {

struct ExtensionError {
  std::mutex mu;
  char text[VC_EXTENSION_ERROR_BYTES] = {};
  std::int32_t code = 0;
};

ExtensionError& extension_error() {
  static ExtensionError e;
  return e;
}

// Length of the longest prefix of `text` of at most `max` bytes that does not end inside a UTF-8
// sequence.
std::size_t utf8_cut(std::string_view text, std::size_t max) {
  if (text.size() <= max) return text.size();
  std::size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return n;
}

}  // namespace

char* heap_copy(std::string_view text) {
  auto* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (out == nullptr) {
    std::fputs("BrindleCastKit: out of memory copying a text\n", stderr);
    std::abort();
  }
  if (!text.empty()) std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return out;
}

void set_extension_error(std::string_view text, std::int32_t code) {
  auto& e = extension_error();
  const std::size_t n = utf8_cut(text, VC_EXTENSION_ERROR_BYTES - 1);
  std::lock_guard lock(e.mu);
  if (n > 0) std::memcpy(e.text, text.data(), n);
  e.text[n] = '\0';
  e.code = code;
}

std::int32_t extension_error_code() {
  auto& e = extension_error();
  std::lock_guard lock(e.mu);
  return e.code;
}

void copy_extension_error(char* out) {
  auto& e = extension_error();
  std::lock_guard lock(e.mu);
  std::memcpy(out, e.text, VC_EXTENSION_ERROR_BYTES);
}

}  // namespace brindlecast_kit

extern "C" void vc_free(char* text) { std::free(text); }

// The text is copied under the lock into a buffer of the calling thread, so a reader never sees a
// text half rewritten by a later failure; the pointer stays valid for the thread's life.
extern "C" const char* vc_camera_extension_error(void) {
  thread_local char buffer[VC_EXTENSION_ERROR_BYTES];
  brindlecast_kit::copy_extension_error(buffer);
  return buffer;
}

extern "C" int32_t vc_camera_extension_error_code(void) {
  return brindlecast_kit::extension_error_code();
}
