#pragma once
// The display pull and source thumbnails: pure functions that turn a source's latest-frame
// cell into the bytes the web pages read.
//
// DisplayPacket (little-endian, 32-byte header, then BGRA pixels):
//   0 magic 0x50534456 ("VDSP") | 4 version 1 | 8 width | 12 height | 16 sequence (u64)
//   | 24 age ms (u32) | 28 flags (bit 0 source assigned, bit 1 unavailable) | 32 pixels
// Thumbnail reply: width (u32), height (u32), then width * height * 4 bytes RGBA, alpha 255;
// empty when there is no picture.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "frame/frame.h"
#include "frame/frame_slot.h"

namespace brindlecast_core::display {

inline constexpr std::uint32_t kDisplayMagic = 0x50534456;  // the bytes "VDSP"
inline constexpr std::uint32_t kDisplayVersion = 1;
inline constexpr std::size_t kDisplayHeaderSize = 32;
inline constexpr std::uint32_t kAgeCap = 0xFFFFFFFE;
inline constexpr std::uint32_t kAgeNever = 0xFFFFFFFF;
inline constexpr std::uint32_t kFlagAssigned = 1u << 0;
inline constexpr std::uint32_t kFlagUnavailable = 1u << 1;
// The width limit used for any max_w other than 960, 1280 and 1920.
inline constexpr std::uint32_t kDefaultMaxW = 1920;
// The width limit of the control UI's thumbnails.
inline constexpr std::uint32_t kThumbMaxW = 192;

// The header of one DisplayPacket.
struct DisplayPacket {
  std::uint32_t width = 0;   // width of the pixels that follow; 0 when none follow
  std::uint32_t height = 0;  // height of the pixels that follow; 0 when none follow
  std::uint64_t sequence = 0;
  std::uint32_t age = kAgeNever;
  std::uint32_t flags = 0;

  // Appends the 32 header bytes to `out`.
  void write(std::vector<std::uint8_t>& out) const;
  // Overwrites the first 32 bytes of `out` (which must hold them).
  void write_at(std::span<std::uint8_t> out) const;
};

// The packet for the display source's cell `slot` (nullptr: no display source). The pixels
// follow only when the cell's sequence differs from `since` and it holds a frame; a frame wider
// than max_w (960, 1280 or 1920; anything else counts as 1920) is shrunk by the whole factor
// k = ceil(width / max_w), each output pixel the truncated per-channel mean of a k x k block.
std::vector<std::uint8_t> pull(const frame::FrameSlot* slot, std::uint64_t since, bool unavailable,
                               std::uint32_t max_w);
// The same packet written into `packet`, which it replaces. The buffer's memory is reused: when
// it already has the packet's length (the next pull of the same source), the bytes are
// overwritten as they are, with no allocation and no clearing first.
void pull_into(const frame::FrameSlot* slot, std::uint64_t since, bool unavailable,
               std::uint32_t max_w, std::vector<std::uint8_t>& packet);

// The box downscale of `pull`: BGRA `src` (width x height, tightly packed) shrunk by the factor
// k >= 1 into `out` (floor(width / k) x floor(height / k) pixels), appended. Source columns and
// rows past the last whole block are not used.
void box_downscale(std::span<const std::uint8_t> src, std::uint32_t width, std::uint32_t height,
                   std::uint32_t k, std::vector<std::uint8_t>& out);

// Internal, exposed for tests: the kernels of the k = 2 downscale that this processor can run
// (plain, SSE2, and AVX2 where present), all with the same results; the pull uses the fastest.
// `src` rows lie src_row bytes apart; out is out_w x out_h packed.
struct ByTwoPath {
  using Fn = void (*)(const std::uint8_t* src, std::size_t src_row, std::uint32_t out_w,
                      std::uint32_t out_h, std::uint8_t* out);
  const char* name;
  Fn fn;
};
std::vector<ByTwoPath> by_two_paths();

// The thumbnail reply for the cell's newest frame: at most max_w wide (at least 1 x 1),
// aspect kept, nearest-neighbour samples as RGBA with alpha 255. Empty without a usable frame.
std::vector<std::uint8_t> thumb(const frame::FrameSlot& slot, std::uint32_t max_w);
// The same for one frame.
std::vector<std::uint8_t> thumb_of(const frame::Frame& frame, std::uint32_t max_w);

}  // namespace brindlecast_core::display
