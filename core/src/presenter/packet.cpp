#include "presenter/packet.h"

#include "util/little_endian.h"

#include <bit>
#include <cstring>

namespace brindlecast_core::presenter {
using le::store16;
using le::store32;
using le::store64;

std::array<std::uint8_t, kPresenterHeaderSize> header(const PresenterPacket& h) {
  std::array<std::uint8_t, kPresenterHeaderSize> b{};
  std::uint8_t* p = b.data();
  store32(p + 0, kPresenterMagic);
  store16(p + 4, kPresenterVersion);
  store16(p + 6, kPresenterFormat);
  store32(p + 8, h.colour_width);
  store32(p + 12, h.colour_height);
  store32(p + 16, h.mask_width);
  store32(p + 20, h.mask_height);
  store32(p + 24, static_cast<std::uint32_t>(h.status));
  store32(p + 28, 0);
  store64(p + 32, h.sequence);
  store32(p + 40, std::bit_cast<std::uint32_t>(h.x));
  store32(p + 44, std::bit_cast<std::uint32_t>(h.y));
  store32(p + 48, std::bit_cast<std::uint32_t>(h.scale));
  store32(p + 52, 0);
  return b;
}

}  // namespace brindlecast_core::presenter
