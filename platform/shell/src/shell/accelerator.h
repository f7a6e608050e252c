#pragma once
// Accelerator texts of global shortcuts, such as "CommandOrControl+Alt+D", read into an X11 key
// symbol and modifier mask. On Linux "Command" means Ctrl.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brindlecast_platform::shell {

struct Accelerator {
  std::uint32_t keysym = 0;  // X11 key symbol of the key
  std::uint32_t modifiers =
      0;  // X11 modifier mask: ShiftMask, ControlMask, Mod1Mask (Alt), Mod4Mask (Super)
};

// Reads an accelerator; on failure returns nullopt and sets `error` to a readable reason.
std::optional<Accelerator> parse_accelerator(std::string_view text, std::string* error);

}  // namespace brindlecast_platform::shell
