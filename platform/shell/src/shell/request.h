#pragma once
// A command request as the router sees it: name, JSON arguments or a raw body, request headers,
// the calling window's label, the one-shot reply and a way to bind channels to the calling view.
// No window-system types appear here, so routers are tested with plain fakes.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/result.h"
#include "shell/channel.h"
#include "shell/reply.h"

namespace brindlecast_platform::shell {

// An allocator whose default construction of bytes leaves them as they are: a vector of it grows
// without clearing, for buffers that are written whole right after (request bodies).
template <class T>
struct UninitializedAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitializedAllocator<U>;
  };
  UninitializedAllocator() = default;
  template <class U>
  UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

struct Request {
  enum class BodyKind { Json, Raw };
  // The bytes of a raw body. Assignable from a plain byte vector (tests build requests so).
  class Body : public std::vector<std::uint8_t, UninitializedAllocator<std::uint8_t>> {
   public:
    using Base = std::vector<std::uint8_t, UninitializedAllocator<std::uint8_t>>;
    using Base::Base;
    using Base::operator=;
    Body() = default;
    Body(const std::vector<std::uint8_t>& bytes) : Base(bytes.begin(), bytes.end()) {}
    Body& operator=(const std::vector<std::uint8_t>& bytes) {
      assign(bytes.begin(), bytes.end());
      return *this;
    }
  };

  std::string name;
  BodyKind kind = BodyKind::Json;
  std::string json = "{}";  // Json: the argument object's text as the page sent it
  Body body;                // Raw: the request body (empty when it is shared)
  // Raw: a body the page sent from a shared buffer, read in place. The page cannot send that
  // buffer again until every copy of this pointer is gone.
  std::shared_ptr<const std::span<const std::uint8_t>> shared_body;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string window;                                        // label of the calling window
  Reply reply;
  // Binds the page channel with this id to the calling view (a dead channel when the view or
  // its page has gone). Set by the shell; tests set their own.
  std::function<Channel(std::uint64_t id)> bind_channel;

  bool is_raw() const { return kind == BodyKind::Raw; }
  // Raw: the body's bytes wherever they are.
  std::span<const std::uint8_t> raw_body() const {
    return shared_body ? *shared_body : std::span<const std::uint8_t>(body);
  }
  // First header with this name, compared case-insensitively.
  std::optional<std::string> header(std::string_view name) const;
  Channel channel(std::uint64_t id) const { return bind_channel ? bind_channel(id) : Channel(); }
};

// The router installed into the shell. Returns false when it does not know the name; the shell
// then answers with unknown_command_text(name). Runs on the GTK main thread, one request at a
// time, in the order the requests arrived.
using Router = std::function<bool(Request&)>;

// How large a command's request body may be. A body sent from a shared buffer is not read and
// not limited here.
struct BodyLimits {
  std::size_t fallback = std::size_t(1) << 20;  // every command not named below: JSON arguments
  std::map<std::string, std::size_t, std::less<>> commands;  // the commands that take more
  std::size_t of(std::string_view command) const;
};

// Reads a request body of at most `limit` bytes. `read` fills up to `n` bytes at `into` and
// answers how many (0 at the end), or -1 with the reason in `error`. With a length the page
// announced (`length_hint`, only a hint: the stream's end decides) the buffer is allocated once,
// one byte larger than announced (at most `limit` + 1) so that the end shows in the first pass;
// without one it starts small and grows within the limit. Errors: "request body too large",
// "cannot read the request body: {}".
using BodyRead =
    std::function<std::ptrdiff_t(std::uint8_t* into, std::size_t n, std::string* error)>;
brindlecast_base::Result<Request::Body> read_body_within(const BodyRead& read, std::size_t limit,
                                                         std::uint64_t length_hint);

// The shell's own failure texts.
std::string unknown_command_text(std::string_view name);
std::string state_not_registered_text(std::string_view type_name);
std::string invalid_args_text(std::string_view command, std::string_view key,
                              std::string_view reason);
std::string task_failed_text(std::string_view reason);

}  // namespace brindlecast_platform::shell
