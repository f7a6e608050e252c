/*
 * Turns packet bytes into plain fields so tests can compare them by name. It reads the 56-byte
 * header as little-endian numbers, works out the picture and mask lengths from it, and copies them
 * out if the total length fits exactly.
 */
#pragma once
// Reads a PresenterPacket back at its documented offsets, for the presenter tests.

#include <cstdint>
#include <cstring>
#include <vector>

namespace presenter_test {

struct Decoded {
  std::uint32_t magic = 0, colour_w = 0, colour_h = 0, mask_w = 0, mask_h = 0, status = 0;
  std::uint16_t version = 0, format = 0;
  std::uint64_t sequence = 0;
  float x = 0, y = 0, scale = 0;
  std::vector<std::uint8_t> colour, mask;
  bool size_ok = false;  // the length is exactly header + colour + mask
};

// Bytes 04 03 02 01 give 0x01020304. Access through at() throws on a short buffer instead of
// reading past its end.
inline std::uint32_t rd32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return std::uint32_t{b.at(at)} | (std::uint32_t{b.at(at + 1)} << 8) |
         (std::uint32_t{b.at(at + 2)} << 16) | (std::uint32_t{b.at(at + 3)} << 24);
}

inline Decoded decode(const std::vector<std::uint8_t>& b) {
  Decoded d;
  d.magic = rd32(b, 0);
  d.version = static_cast<std::uint16_t>(b.at(4) | (b.at(5) << 8));
  d.format = static_cast<std::uint16_t>(b.at(6) | (b.at(7) << 8));
  d.colour_w = rd32(b, 8);
  d.colour_h = rd32(b, 12);
  d.mask_w = rd32(b, 16);
  d.mask_h = rd32(b, 20);
  d.status = rd32(b, 24);
  d.sequence = std::uint64_t{rd32(b, 32)} | (std::uint64_t{rd32(b, 36)} << 32);
  std::uint32_t bits = rd32(b, 40);
  // Copies the bit pattern; a cast would convert the integer's value instead.
  std::memcpy(&d.x, &bits, 4);
  bits = rd32(b, 44);
  std::memcpy(&d.y, &bits, 4);
  bits = rd32(b, 48);
  std::memcpy(&d.scale, &bits, 4);
  const std::size_t colour = std::size_t{d.colour_w} * d.colour_h * 4;
  const std::size_t mask = std::size_t{d.mask_w} * d.mask_h;
  // A 4x2 picture with a 4x2 mask needs 56 + 32 + 8 = 96 bytes.
  d.size_ok = b.size() == 56 + colour + mask;
  // When the length is wrong both vectors stay empty, so bad dimensions cannot lead to a read
  // outside the buffer.
  if (d.size_ok) {
    d.colour.assign(b.begin() + 56, b.begin() + 56 + colour);
    d.mask.assign(b.begin() + 56 + colour, b.end());
  }
  return d;
}

}  // namespace presenter_test
