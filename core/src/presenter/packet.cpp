/*
 * Serialises the header fields one after another, so the order of the writes is itself the layout
 * and moving one shifts all that follow it.
 */
#include "presenter/packet.h"

#include "base/bytes.h"

namespace brindlecast_core::presenter {

std::array<std::uint8_t, kPresenterHeaderSize> header(const PresenterPacket& h) {
  std::array<std::uint8_t, kPresenterHeaderSize> b{};
  brindlecast_base::ByteWriter w(b);
  w.u32(kPresenterMagic);  // byte 0
  w.u16(kPresenterVersion);
  w.u16(kPresenterFormat);
  w.u32(h.colour_width);  // byte 8
  w.u32(h.colour_height);
  w.u32(h.mask_width);
  w.u32(h.mask_height);
  w.u32(static_cast<std::uint32_t>(h.status));  // byte 24
  // Fills bytes 28 to 31, so that the 64-bit sequence starts at a multiple of eight.
  w.u32(0);
  w.u64(h.sequence);  // byte 32
  w.f32(h.x);         // byte 40
  w.f32(h.y);
  w.f32(h.scale);
  w.u32(0);  // byte 52
  return b;
}

}  // namespace brindlecast_core::presenter
