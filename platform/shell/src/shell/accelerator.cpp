/*
 * Turns a shortcut text into an X11 key symbol and a modifier mask in two passes. The text is
 * first split at "+", then each part is trimmed, lowercased and either added to the modifier mask
 * or, if it is the last part, looked up by key_of(). The first bad part ends the parse with a
 * reason that quotes the whole text.
 */
#include "shell/accelerator.h"

#include <X11/X.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cctype>
#include <vector>

namespace brindlecast_platform::shell {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // tolower needs a value in the unsigned char range; a plain char with the high bit set could be
  // negative.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::optional<std::uint32_t> key_of(std::string_view token) {
  std::string k = lower(token);
  if (k.size() == 1) {
    char c = k[0];
    // Letters map to the lowercase symbol whatever case was typed: "D" gives XK_a + 3, which is
    // XK_d. Shift has to be written as its own part.
    if (c >= 'a' && c <= 'z') return XK_a + (c - 'a');
    if (c >= '0' && c <= '9') return XK_0 + (c - '0');
    switch (c) {
      case ',':
        return XK_comma;
      case '.':
        return XK_period;
      case '/':
        return XK_slash;
      case ';':
        return XK_semicolon;
      case '\'':
        return XK_apostrophe;
      case '[':
        return XK_bracketleft;
      case ']':
        return XK_bracketright;
      case '\\':
        return XK_backslash;
      case '-':
        return XK_minus;
      case '=':
        return XK_equal;
      case '`':
        return XK_grave;
      default:
        return std::nullopt;
    }
  }
  if (k.size() >= 2 && k[0] == 'f' && std::all_of(k.begin() + 1, k.end(), ::isdigit)) {
    int n = std::stoi(k.substr(1));
    // The function key symbols are consecutive, so "f5" gives XK_F1 + 4; "f0" and "f25" are
    // refused.
    if (n >= 1 && n <= 24) return XK_F1 + (n - 1);
    return std::nullopt;
  }
  static const std::pair<const char*, std::uint32_t> kNamed[] = {
      {"space", XK_space},
      {"tab", XK_Tab},
      {"enter", XK_Return},
      {"return", XK_Return},
      {"escape", XK_Escape},
      {"esc", XK_Escape},
      {"backspace", XK_BackSpace},
      {"delete", XK_Delete},
      {"insert", XK_Insert},
      {"home", XK_Home},
      {"end", XK_End},
      {"pageup", XK_Page_Up},
      {"pagedown", XK_Page_Down},
      {"up", XK_Up},
      {"down", XK_Down},
      {"left", XK_Left},
      {"right", XK_Right},
      {"arrowup", XK_Up},
      {"arrowdown", XK_Down},
      {"arrowleft", XK_Left},
      {"arrowright", XK_Right},
      {"plus", XK_plus},
      {"minus", XK_minus},
      {"comma", XK_comma},
      {"period", XK_period},
      {"printscreen", XK_Print},
      {"pause", XK_Pause},
  };
  for (const auto& [name, sym] : kNamed)
    if (k == name) return sym;
  return std::nullopt;
}

}  // namespace

std::optional<Accelerator> parse_accelerator(std::string_view text, std::string* error) {
  auto fail = [&](std::string reason) -> std::optional<Accelerator> {
    // The caller may pass a null error pointer when it does not want the reason.
    if (error) *error = "invalid shortcut \"" + std::string(text) + "\": " + reason;
    return std::nullopt;
  };
  std::vector<std::string_view> tokens;
  std::size_t start = 0;
  // The bound is inclusive, so that a text ending in a single "+" yields an empty last part:
  // "Ctrl+" has size 5 and gets one more round at start 5, which the second pass reports as "empty
  // part".
  while (start <= text.size()) {
    std::size_t plus = text.find('+', start);
    // a trailing "+" names the plus key itself ("Ctrl++")
    if (plus == start && plus + 1 == text.size() && !tokens.empty()) {
      tokens.push_back("plus");
      break;
    }
    if (plus == std::string_view::npos) plus = text.size();
    tokens.push_back(text.substr(start, plus - start));
    if (plus == text.size()) break;
    start = plus + 1;
  }
  Accelerator acc;
  bool have_key = false;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    std::string t = lower(tokens[i]);
    while (!t.empty() && t.back() == ' ') t.pop_back();
    while (!t.empty() && t.front() == ' ') t.erase(t.begin());
    // Spaces have been trimmed by now, so a bare blank is refused as well; the space bar must be
    // written "space".
    if (t.empty()) return fail("empty part");
    bool last = i + 1 == tokens.size();
    if (t == "commandorcontrol" || t == "cmdorctrl" || t == "commandorctrl" ||
        t == "cmdorcontrol" || t == "control" || t == "ctrl" || t == "command" || t == "cmd") {
      // Bits are combined with OR, so naming a modifier twice changes nothing.
      acc.modifiers |= ControlMask;
    } else if (t == "alt" || t == "option") {
      acc.modifiers |= Mod1Mask;
    } else if (t == "shift") {
      acc.modifiers |= ShiftMask;
    } else if (t == "super" || t == "meta") {
      acc.modifiers |= Mod4Mask;
    } else {
      // Any part that is not a modifier counts as the key, so "D+Ctrl" and "A+B" both fail here,
      // and at most one key is ever accepted.
      if (!last) return fail("the key must come last");
      auto key = key_of(t);
      if (!key) return fail("unknown key \"" + std::string(tokens[i]) + "\"");
      acc.keysym = *key;
      have_key = true;
    }
  }
  // Reached when every part was a modifier, as in "Ctrl+Alt".
  if (!have_key) return fail("no key");
  return acc;
}

}  // namespace brindlecast_platform::shell
