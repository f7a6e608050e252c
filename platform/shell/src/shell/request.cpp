/*
 * Finds request headers, builds the shell's failure texts and reads request bodies under a size
 * cap. BodyLimits::of picks the cap for a command, and read_body_within enforces the cap it is
 * given while the stream is still being read.
 */
#include "shell/request.h"

#include <algorithm>

#include <strings.h>

namespace brindlecast_platform::shell {

std::optional<std::string> Request::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    // Sizes are compared first, so "content" does not match "content-type" and strncasecmp stays
    // within both views, which need not end in a null.
    if (key.size() == name.size() && strncasecmp(key.data(), name.data(), name.size()) == 0)
      return value;
  }
  return std::nullopt;
}

std::string unknown_command_text(std::string_view name) {
  return "command " + std::string(name) + " not found";
}

std::string state_not_registered_text(std::string_view type_name) {
  return "state not managed for field `" + std::string(type_name) +
         "`: register it with the app before it is used";
}

std::string invalid_args_text(std::string_view command, std::string_view key,
                              std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(reason);
}

std::string task_failed_text(std::string_view reason) {
  return "task failed: " + std::string(reason);
}

}  // namespace brindlecast_platform::shell

namespace brindlecast_platform::shell {

std::size_t BodyLimits::of(std::string_view command) const {
  auto it = commands.find(command);
  return it == commands.end() ? fallback : it->second;
}

brindlecast_base::Result<Request::Body> read_body_within(const BodyRead& read, std::size_t limit,
                                                         std::uint64_t length_hint) {
  constexpr std::size_t kFirstRead = 64 * 1024;
  const std::size_t most = limit + 1;  // one byte past the limit shows that the body is too large
  Request::Body out;
  out.resize(length_hint > 0
                 ? static_cast<std::size_t>(std::min<std::uint64_t>(length_hint, limit)) + 1
                 : std::min(kFirstRead, most));
  std::size_t used = 0;
  for (;;) {
    if (used == out.size()) {
      // A body of exactly `limit` bytes leaves one byte free, so the next read can report the end;
      // only a larger one fills the buffer to `most`.
      if (used >= most) return brindlecast_base::Err(std::string("request body too large"));
      // With a limit of 100000 and no hint, the buffer goes from 65536 to 100001, not 131072. A
      // hint of 10 that proves too low jumps from 11 to 65536 at once, if the limit allows.
      out.resize(std::min(std::max(out.size() * 2, kFirstRead), most));
    }
    std::string error;
    const std::ptrdiff_t n = read(out.data() + used, out.size() - used, &error);
    if (n < 0) return brindlecast_base::Err("cannot read the request body: " + error);
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  if (used > limit) return brindlecast_base::Err(std::string("request body too large"));
  out.resize(used);
  return out;
}

}  // namespace brindlecast_platform::shell
