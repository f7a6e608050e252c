#include "director/context.h"

#include "util/utf8.h"

namespace brindlecast_core::director::context {
namespace {

// Length in bytes of the UTF-8 sequence that starts with `lead` (the text is well formed).
std::size_t sequence_length(unsigned char lead) {
  return lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
}

// The scalar value of the well-formed sequence of `len` bytes at `p`.
char32_t scalar_at(const char* p, std::size_t len) {
  const auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(p[k])); };
  switch (len) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

}  // namespace

bool is_unicode_space(char32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string clip(std::string_view text) {
  // Repair first, so a cut can never split a character and no stray byte survives.
  const std::string repaired = utf8::lossy(text);
  std::string out;
  std::size_t chars = 0;
  bool gap = false;  // white space seen since the last kept character
  for (std::size_t i = 0; i < repaired.size() && chars < kClipChars;) {
    const std::size_t len = sequence_length(static_cast<unsigned char>(repaired[i]));
    const char32_t cp = scalar_at(repaired.data() + i, len);
    if (is_unicode_space(cp)) {
      gap = chars > 0;
    } else {
      if (gap) {
        out.push_back(' ');
        gap = false;
        if (++chars == kClipChars) break;
      }
      out.append(repaired, i, len);
      ++chars;
    }
    i += len;
  }
  return out;
}

Context build(const Director& director, std::span<const std::string> finals,
              std::optional<std::string_view> partial) {
  Context ctx;
  const auto newest = finals.size() > kMaxFinals ? finals.last(kMaxFinals) : finals;
  for (const auto& sentence : newest) {
    if (std::string clipped = clip(sentence); !clipped.empty()) ctx.finals.push_back(std::move(clipped));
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
