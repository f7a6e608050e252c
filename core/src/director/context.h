// The decision context: the snapshot of speech, cameras and transitions a language model is
// given to choose the next camera. Built under the runner's director lock, read only after.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "director/machine.h"

namespace brindlecast_core::director::context {

// A studio camera the director may switch to, as the language model sees it.
struct CtxCamera {
  std::string id;
  std::string description;

  bool operator==(const CtxCamera&) const = default;
};

struct Context {
  std::vector<std::string> finals;      // newest final sentences (at most 5), oldest first, clipped
  std::vector<CtxCamera> cameras;       // the AI-enabled studio cameras, in studio order
  std::vector<Transition> transitions;  // allowed transitions, track only when moves are budgeted
  std::optional<std::string> partial;   // the sentence being spoken, clipped; none when empty

  bool operator==(const Context&) const = default;
};

// Newest final sentences a context holds.
inline constexpr std::size_t kMaxFinals = 5;

// Most Unicode scalar values `clip` keeps.
inline constexpr std::size_t kClipChars = 300;

// Splits `text` at runs of Unicode white space, joins the pieces with single spaces and keeps
// the first 300 Unicode scalar values. Ill-formed UTF-8 becomes U+FFFD first (one per maximal
// ill-formed subpart), so the result is valid UTF-8 and never ends inside a character.
std::string clip(std::string_view text);

// The context for one request, from the director (call it under the runner's director lock,
// inside `Runner::with`), the final sentences oldest first and the sentence being spoken. The
// newest five finals are taken first and then clipped; those that clip to nothing are left out.
Context build(const Director& director, std::span<const std::string> finals,
              std::optional<std::string_view> partial);

}  // namespace brindlecast_core::director::context
