#pragma once
// The application's identity and the platform it reports (diagnostics, log export, platform).

#include <string_view>

namespace brindlecast_lib {

inline constexpr std::string_view kProductName = "BrindleCast";
inline constexpr std::string_view kVersion = "0.1.0";
inline constexpr std::string_view kIdentifier = "marrowfieldsoft.brindlecast";
inline constexpr std::string_view kOsName = "linux";
inline constexpr std::string_view kArchName = "x86_64";
// Log target of the shell's own events.
inline constexpr std::string_view kLogTarget = "brindlecast_lib";

}  // namespace brindlecast_lib
