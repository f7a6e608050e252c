#pragma once
// The one-shot answer to a command request. Plain C++ so that command handlers can be tested
// without a window system: the shell supplies a ReplySink that carries the answer to the page.

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace brindlecast_platform::shell {

struct ReplyBody {
  enum class Kind { Json, Bytes, Failure };
  Kind kind = Kind::Json;
  std::string text;                 // Json: compact JSON text; Failure: the failure text
  std::vector<std::uint8_t> bytes;  // Bytes: the raw reply (may be empty)
  // Bytes: when set, the reply is these bytes in place of `bytes`, sent without a copy of our
  // own; their owner never changes them while a reference is out.
  std::shared_ptr<const std::vector<std::uint8_t>> shared;

  // The reply's bytes, wherever they are.
  std::span<const std::uint8_t> byte_view() const {
    if (shared) return {shared->data(), shared->size()};
    return {bytes.data(), bytes.size()};
  }
};

// Receives exactly one ReplyBody, on whatever thread answered.
class ReplySink {
 public:
  virtual ~ReplySink() = default;
  virtual void deliver(ReplyBody body) = 0;
};

// Text sent when a request is dropped without being answered.
inline constexpr const char* kNoReplyText = "command ended without a reply";

// A copyable handle on one pending answer. The first answer wins; later ones are ignored and
// return false. When the last copy goes away unanswered, the page gets kNoReplyText as failure,
// so its promise never hangs. Safe to use from any thread.
class Reply {
 public:
  Reply() = default;
  explicit Reply(std::shared_ptr<ReplySink> sink);

  bool json(std::string compact_json) const;          // a JSON value
  bool null() const;                                  // nothing: the page receives null
  bool bytes(std::vector<std::uint8_t> bytes) const;  // raw bytes: the page receives an ArrayBuffer
  bool fail(std::string text) const;                  // the page's promise rejects with this string

  bool answer(ReplyBody body) const;
  bool pending() const;  // not answered yet (false for a default-constructed Reply)

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace brindlecast_platform::shell
