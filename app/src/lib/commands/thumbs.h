#pragma once
// The rules of the studio thumbnail cache: ids name folders and files, so only a small
// alphabet passes; hashes and pictures are tested by form only.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace brindlecast_lib::commands::thumbs {

inline constexpr std::size_t kMaxJpegBytes = 1048576;

// 1 to 48 bytes of "a"-"z", "0"-"9" and "_".
bool valid_id(std::string_view id);
// 0 to 16 hexadecimal digits of either case.
bool valid_hash(std::string_view hash);
// 3 to 1 MiB bytes starting FF D8 FF.
bool looks_like_jpeg(std::span<const std::uint8_t> body);
// A header's value, or the empty text when it is missing or holds anything but visible ASCII,
// space or tab.
std::string header_text(const std::optional<std::string>& value);

}  // namespace brindlecast_lib::commands::thumbs
