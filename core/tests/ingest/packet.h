#pragma once
// Builds RendererFrame packets for the ingest tests byte by byte at the documented offsets.

#include <cstdint>
#include <vector>

namespace ingest_test {

struct PacketSpec {
  std::uint32_t magic = 0x4D524656;
  std::uint16_t version = 1;
  std::uint16_t format = 1;
  std::uint32_t width = 2;
  std::uint32_t height = 2;
  std::uint32_t flags = 0;
  std::uint32_t render_us = 0;
  std::uint32_t readback_us = 0;
  std::uint32_t reserved = 0;
  std::uint64_t counter = 1;
  std::uint64_t send_us = 0;
};

inline void put(std::vector<std::uint8_t>& b, std::size_t at, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Header plus `pixels` (RGBA) exactly as given; with no pixels given, width * height * 4 bytes
// whose value is the byte's index within the pixel area (mod 251).
inline std::vector<std::uint8_t> packet(const PacketSpec& s,
                                        const std::vector<std::uint8_t>* pixels = nullptr) {
  std::vector<std::uint8_t> b(48);
  put(b, 0, s.magic, 4);
  put(b, 4, s.version, 2);
  put(b, 6, s.format, 2);
  put(b, 8, s.width, 4);
  put(b, 12, s.height, 4);
  put(b, 16, s.flags, 4);
  put(b, 20, s.render_us, 4);
  put(b, 24, s.readback_us, 4);
  put(b, 28, s.reserved, 4);
  put(b, 32, s.counter, 8);
  put(b, 40, s.send_us, 8);
  if (pixels) {
    b.insert(b.end(), pixels->begin(), pixels->end());
  } else {
    const std::size_t n = std::size_t{s.width} * s.height * 4;
    for (std::size_t i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(i % 251));
  }
  return b;
}

}  // namespace ingest_test
