/*
 * Turns the director's settings and the recent speech into a bounded snapshot for the language
 * model. build copies what it takes, so the result stays valid after the director changes, and
 * sends each sentence through clip to even out white space and limit length.
 */
#include "director/context.h"

#include "util/utf8.h"

namespace brindlecast_core::director::context {

std::string clip(std::string_view text) {
  // Decoding replaces ill-formed bytes first, so a cut can never split a character.
  std::string out;
  std::size_t chars = 0;
  bool gap = false;  // white space seen since the last kept character
  for (const char32_t cp : utf8::decode(text)) {
    if (utf8::is_white_space(cp)) {
      // Leading white space sets no gap because nothing has been kept yet; a trailing gap is never
      // written out.
      gap = chars > 0;
      continue;
    }
    if (gap) {
      // With 299 characters kept, the joining space becomes the 300th and the next check stops
      // before the following word.
      if (chars == kClipChars) break;
      out.push_back(' ');
      gap = false;
      ++chars;
    }
    if (chars == kClipChars) break;
    utf8::append(out, cp);
    ++chars;
  }
  return out;
}

Context build(const Director& director, std::span<const std::string> finals,
              std::optional<std::string_view> partial) {
  Context ctx;
  const auto newest = finals.size() > kMaxFinals ? finals.last(kMaxFinals) : finals;
  for (const auto& sentence : newest) {
    if (std::string clipped = clip(sentence); !clipped.empty())
      ctx.finals.push_back(std::move(clipped));
  }

  const auto& ai = director.ai();
  for (const auto& cam : director.studio().cameras) {
    if (ai.contains(cam.id)) ctx.cameras.push_back({cam.id, cam.description});
  }

  const auto& profile = director.profile();
  for (Transition t : profile.allowed_transitions) {
    if (t == Transition::Track && !(profile.track_per_min > 0.0f)) continue;
    ctx.transitions.push_back(t);
  }

  if (partial) {
    if (std::string clipped = clip(*partial); !clipped.empty()) ctx.partial = std::move(clipped);
  }
  return ctx;
}

}  // namespace brindlecast_core::director::context
