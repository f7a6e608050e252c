#pragma once
// PresenterPacket: the keyed presenter picture the studio renderer page pulls (little-endian,
// a 56-byte header, then BGRA colour pixels, then one mask byte per mask pixel), and the
// status of a packet.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "json/json.h"

namespace brindlecast_core::presenter {

// What a packet carries; the number is the one written into the header.
enum class Status : std::uint32_t {
  Keyed = 0,             // colour and mask
  FallbackOriginal = 1,  // colour only
  FallbackHidden = 2,    // header only
  Original = 3,          // colour only
  NoSource = 4,          // header only
  Lost = 5,              // header only
};

constexpr std::array<json::EnumName<Status>, 6> json_enum(json::Tag<Status>) {
  return {{{Status::Keyed, "keyed"},
           {Status::FallbackOriginal, "fallback_original"},
           {Status::FallbackHidden, "fallback_hidden"},
           {Status::Original, "original"},
           {Status::NoSource, "no_source"},
           {Status::Lost, "lost"}}};
}

inline constexpr std::uint32_t kPresenterMagic = 0x53525056;  // the bytes "VPRS"
inline constexpr std::uint16_t kPresenterVersion = 1;
inline constexpr std::uint16_t kPresenterFormat = 1;
inline constexpr std::size_t kPresenterHeaderSize = 56;

// The header fields of one PresenterPacket (its pixels follow the header).
struct PresenterPacket {
  std::uint32_t colour_width = 0;  // 0 when no colour follows
  std::uint32_t colour_height = 0;
  std::uint32_t mask_width = 0;  // 0 when no mask follows
  std::uint32_t mask_height = 0;
  Status status = Status::Original;
  std::uint64_t sequence = 0;
  float x = 0.0f;  // the keying settings' placement values
  float y = 0.0f;
  float scale = 0.0f;
};

// The 56 header bytes: magic, version, format, colour size, mask size, status, reserved 0,
// sequence, x, y, scale, reserved 0.
std::array<std::uint8_t, kPresenterHeaderSize> header(const PresenterPacket& h);

// A built packet, shared by reference with every pull.
using PacketBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

struct Packet {
  PacketBytes bytes;
  std::uint64_t sequence = 0;
  Status status = Status::Original;
};

}  // namespace brindlecast_core::presenter
