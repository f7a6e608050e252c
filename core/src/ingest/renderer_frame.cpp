/*
 * Validates a binary frame packet and converts its RGBA pixels to BGRA. parse checks the header
 * field by field and returns a frame that borrows the packet's pixels, while write_header lays out
 * the same 48 bytes. Both rgba_to_bgra overloads end in swap_row, which on x86-64 uses the kernel
 * chosen on its first call and elsewhere the scalar loop. The conversion never looks at the
 * frame's flags, so the caller must turn bottom_up() into the flip argument.
 */
#include "ingest/renderer_frame.h"

#include "base/bytes.h"

#include <cstring>
#include <string>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace brindlecast_core::ingest {
namespace {

// Swaps bytes 0 and 2 of one 4-byte pixel held as a little-endian word.
inline std::uint32_t swap_rb(std::uint32_t v) {
  // Bytes 11 22 33 44 load as 0x44332211; the mask keeps 0x44002200, the shifts give 0x33 and
  // 0x110000, and the result 0x44112233 stores as 33 22 11 44.
  return (v & 0xFF00FF00u) | ((v >> 16) & 0xFFu) | ((v & 0xFFu) << 16);
}

void swap_scalar(const std::uint8_t* src, std::uint8_t* dst, std::size_t pixels) {
  for (std::size_t i = 0; i < pixels; ++i) {
    std::uint32_t v;
    // memcpy lets src and dst have any alignment, which a cast to a uint32_t pointer would not.
    std::memcpy(&v, src + i * 4, 4);
    v = swap_rb(v);
    std::memcpy(dst + i * 4, &v, 4);
  }
}

#if defined(__x86_64__)
// SSE2 (every x86-64 processor): four pixels at a time with masks and shifts.
void swap_sse2(const std::uint8_t* src, std::uint8_t* dst, std::size_t pixels) {
  const __m128i ga = _mm_set1_epi32(static_cast<int>(0xFF00FF00u));
  const __m128i low = _mm_set1_epi32(0xFF);
  std::size_t i = 0;
  for (; i + 4 <= pixels; i += 4) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i * 4));
    const __m128i r =
        _mm_or_si128(_mm_and_si128(v, ga), _mm_or_si128(_mm_and_si128(_mm_srli_epi32(v, 16), low),
                                                        _mm_slli_epi32(_mm_and_si128(v, low), 16)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i * 4), r);
  }
  // The vector loop stops when fewer than four pixels remain; these 0 to 3 go through the scalar
  // loop, so nothing is read or written past the end.
  swap_scalar(src + i * 4, dst + i * 4, pixels - i);
}

// AVX2: one byte shuffle per eight pixels.
__attribute__((target("avx2"))) void swap_avx2(const std::uint8_t* src, std::uint8_t* dst,
                                               std::size_t pixels) {
  // The shuffle works within each 128-bit half, so the indices run from 0 to 15 twice instead of
  // up to 31.
  const __m256i order = _mm256_setr_epi8(2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15, 2, 1,
                                         0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15);
  std::size_t i = 0;
  // Each round handles two 32-byte registers, so up to 15 pixels are left for the scalar loop.
  for (; i + 16 <= pixels; i += 16) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i * 4));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i * 4 + 32));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i * 4), _mm256_shuffle_epi8(a, order));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i * 4 + 32),
                        _mm256_shuffle_epi8(b, order));
  }
  swap_scalar(src + i * 4, dst + i * 4, pixels - i);
}

// The processor check must come before any call to swap_avx2, whose instructions would fault on a
// processor without AVX2.
SwapPath::Fn pick_swap() { return __builtin_cpu_supports("avx2") ? swap_avx2 : swap_sse2; }
#endif

}  // namespace

std::vector<SwapPath> swap_paths() {
  std::vector<SwapPath> paths = {{"scalar", swap_scalar}};
#if defined(__x86_64__)
  paths.push_back({"sse2", swap_sse2});
  if (__builtin_cpu_supports("avx2")) paths.push_back({"avx2", swap_avx2});
#endif
  return paths;
}

namespace {

// One run of pixels: R and B swapped, G and A kept.
void swap_row(const std::uint8_t* src, std::uint8_t* dst, std::size_t pixels) {
#if defined(__x86_64__)
  // Initialised once, on the first call, and thread-safe as a function-local static; later calls
  // pay only for the indirect call.
  static const SwapPath::Fn swap = pick_swap();
  swap(src, dst, pixels);
#else
  swap_scalar(src, dst, pixels);
#endif
}

}  // namespace

Result<RendererFrame> parse(std::span<const std::uint8_t> packet) {
  const std::size_t len = packet.size();
  // This check also keeps first() within the packet and the later subtraction of the header size
  // from wrapping.
  if (len < kRendererFrameHeaderSize) {
    return Err("short frame: " + std::to_string(len) + " bytes");
  }
  // The header's fields in their order (offset::k…).
  brindlecast_base::ByteReader in(packet.first(kRendererFrameHeaderSize));
  RendererFrame f;
  if (in.u32() != kRendererFrameMagic) return Err(std::string("bad magic"));
  f.version = in.u16();
  if (f.version != kRendererFrameVersion) {
    return Err("unsupported version " + std::to_string(f.version));
  }
  f.format = in.u16();
  if (f.format != kFormatRgba8) return Err("unsupported format " + std::to_string(f.format));
  f.width = in.u32();
  f.height = in.u32();
  if (f.width < 1 || f.width > kMaxFrameSide || f.height < 1 || f.height > kMaxFrameSide) {
    return Err("bad size " + std::to_string(f.width) + "x" + std::to_string(f.height));
  }
  // Both sides are at most 4096, so the pixel size is at most 2^26 and fits any size type.
  const std::uint64_t expected = std::uint64_t{f.width} * f.height * 4;
  const std::uint64_t payload = len - kRendererFrameHeaderSize;
  // Extra bytes are refused as well as missing ones: a 2x3 frame needs exactly 24 payload bytes, a
  // packet of 72.
  if (payload != expected) {
    return Err("payload " + std::to_string(payload) + " != " + std::to_string(expected));
  }
  f.flags = in.u32();
  f.render_us = in.u32();
  f.readback_us = in.u32();
  f.reserved = in.u32();
  f.counter = in.u64();
  f.send_us = in.u64();
  // The frame only borrows these bytes, so the packet's buffer must outlive it.
  f.pixels = packet.subspan(kRendererFrameHeaderSize);
  return f;
}

// A buffer that is too short is left untouched, with no error reported. Version and format are
// written as given, and a default-constructed frame holds 0 in both, which parse refuses.
void write_header(std::span<std::uint8_t> out, const RendererFrame& h) {
  if (out.size() < kRendererFrameHeaderSize) return;
  // The header's fields in their order (offset::k…).
  brindlecast_base::ByteWriter w(out.first(kRendererFrameHeaderSize));
  w.u32(kRendererFrameMagic);
  w.u16(h.version);
  w.u16(h.format);
  w.u32(h.width);
  w.u32(h.height);
  w.u32(h.flags);
  w.u32(h.render_us);
  w.u32(h.readback_us);
  w.u32(h.reserved);
  w.u64(h.counter);
  w.u64(h.send_us);
}

bool rgba_to_bgra(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height,
                  bool flip, std::span<std::uint8_t> dst) {
  const std::uint64_t row = std::uint64_t{width} * 4;
  std::uint64_t total = 0;
  // The row size always fits 64 bits, but its product with the height can reach nearly 2^66; a
  // wrapped total could slip past the size checks below.
  if (__builtin_mul_overflow(row, std::uint64_t{height}, &total)) return false;
  if (rgba.size() < total || dst.size() != total) return false;
  if (total == 0) return true;
  const std::uint8_t* src = rgba.data();
  std::uint8_t* out = dst.data();
  if (!flip) {
    // Rows have no padding, so an unflipped image is converted as one long run.
    swap_row(src, out, static_cast<std::size_t>(total / 4));
    return true;
  }
  const std::size_t row_bytes = static_cast<std::size_t>(row);
  for (std::uint32_t i = 0; i < height; ++i) {
    // With height 3, output rows 0, 1, 2 come from source rows 2, 1, 0. The buffers must not
    // overlap here, since writing row 0 in place would destroy a source row still to be read.
    const std::uint8_t* s = src + static_cast<std::size_t>(height - 1 - i) * row_bytes;
    swap_row(s, out + static_cast<std::size_t>(i) * row_bytes, width);
  }
  return true;
}

bool rgba_to_bgra(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height,
                  bool flip, std::vector<std::uint8_t>& dst) {
  std::uint64_t total = 0;
  if (__builtin_mul_overflow(std::uint64_t{width} * 4, std::uint64_t{height}, &total)) return false;
  // Checked before the resize so that a failure leaves dst as it was; it also bounds total by an
  // existing buffer's size, so the cast to size_t loses nothing.
  if (rgba.size() < total) return false;
  dst.resize(static_cast<std::size_t>(total));
  return rgba_to_bgra(rgba, width, height, flip, std::span<std::uint8_t>(dst));
}

}  // namespace brindlecast_core::ingest
