#pragma once
// RendererFrame: the binary packet in which the studio renderer page sends one rendered frame
// (little-endian, a 48-byte header followed by RGBA pixels), its reader, and the RGBA → BGRA
// conversion that turns its pixels into the engine's pixel order.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "util/result.h"

namespace brindlecast_core::ingest {

inline constexpr std::uint32_t kRendererFrameMagic = 0x4D524656;  // the bytes "VFRM"
inline constexpr std::uint16_t kRendererFrameVersion = 1;
inline constexpr std::uint16_t kFormatRgba8 = 1;
inline constexpr std::size_t kRendererFrameHeaderSize = 48;
inline constexpr std::uint32_t kMaxFrameSide = 4096;
// flags bit 0: rows are stored bottom-up.
inline constexpr std::uint32_t kFlagBottomUp = 1u << 0;

// Byte offsets of the header fields.
namespace offset {
inline constexpr std::size_t kMagic = 0;
inline constexpr std::size_t kVersion = 4;
inline constexpr std::size_t kFormat = 6;
inline constexpr std::size_t kWidth = 8;
inline constexpr std::size_t kHeight = 12;
inline constexpr std::size_t kFlags = 16;
inline constexpr std::size_t kRenderUs = 20;
inline constexpr std::size_t kReadbackUs = 24;
inline constexpr std::size_t kReserved = 28;
inline constexpr std::size_t kCounter = 32;
inline constexpr std::size_t kSendUs = 40;
inline constexpr std::size_t kPixels = 48;
}  // namespace offset

// One parsed packet. `pixels` points into the packet bytes handed to parse (no copy) and holds
// exactly width * height * 4 bytes.
struct RendererFrame {
  std::uint16_t version = 0;
  std::uint16_t format = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t flags = 0;
  std::uint32_t render_us = 0;    // time the page spent drawing
  std::uint32_t readback_us = 0;  // time the page spent reading the frame back
  std::uint32_t reserved = 0;
  std::uint64_t counter = 0;  // the page's frame number
  std::uint64_t send_us = 0;  // wall-clock microseconds since the Unix epoch
  std::span<const std::uint8_t> pixels;

  bool bottom_up() const noexcept { return (flags & kFlagBottomUp) != 0; }
};

// Reads and checks a packet, in this order: "short frame: {len} bytes", "bad magic",
// "unsupported version {v}", "unsupported format {f}", "bad size {w}x{h}" (each side 1 to
// 4096), "payload {len - 48} != {w * h * 4}". Never reads outside `packet`.
Result<RendererFrame> parse(std::span<const std::uint8_t> packet);

// Writes the header of a packet into the first 48 bytes of `out` (which must hold them); the
// page's writer does the same. Used by tests and benchmarks to build packets.
void write_header(std::span<std::uint8_t> out, const RendererFrame& header);

// Converts width x height RGBA pixels into BGRA in `dst`, which is resized to width * height * 4
// (its capacity is reused). With `flip` output row i is source row height - 1 - i. Returns false
// and leaves `dst` unchanged when `rgba` holds fewer than width * height * 4 bytes.
bool rgba_to_bgra(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height,
                  bool flip, std::vector<std::uint8_t>& dst);
// The same into `dst`, which must hold exactly width * height * 4 bytes (false otherwise, with
// nothing written).
bool rgba_to_bgra(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height,
                  bool flip, std::span<std::uint8_t> dst);

// The implementations of the R/B swap this processor can run (the fastest is used); each swaps
// bytes 0 and 2 of `pixels` 4-byte pixels from `src` into `dst`. Listed for tests and benchmarks.
struct SwapPath {
  using Fn = void (*)(const std::uint8_t* src, std::uint8_t* dst, std::size_t pixels);
  const char* name;
  Fn fn;
};
std::vector<SwapPath> swap_paths();

}  // namespace brindlecast_core::ingest
