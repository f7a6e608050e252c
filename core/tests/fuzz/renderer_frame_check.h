#pragma once
// The property every input must satisfy when handed to the RendererFrame reader: it never
// crashes or reads outside the input, an accepted packet's fields and pixels agree with the
// bytes at their offsets, and a refusal carries one of the reader's texts. Shared by the
// libFuzzer target and the random-input test of the ordinary suite.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "ingest/renderer_frame.h"

namespace brindlecast_fuzz {

inline std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
         (std::uint32_t{p[3]} << 24);
}

// Empty when the property holds, else a description of the breach.
inline std::string check_renderer_frame(const std::uint8_t* data, std::size_t size) {
  namespace ing = brindlecast_core::ingest;
  const auto parsed = ing::parse(std::span<const std::uint8_t>(data, size));
  if (!parsed) {
    const std::string& e = parsed.error();
    static const char* const kPrefixes[] = {
        "short frame: ",       "bad magic", "unsupported version ",
        "unsupported format ", "bad size ", "payload "};
    for (const char* prefix : kPrefixes) {
      if (e.rfind(prefix, 0) == 0) return {};
    }
    return "unexpected error text: " + e;
  }
  const ing::RendererFrame& f = *parsed;
  if (size < ing::kRendererFrameHeaderSize) return "accepted a short packet";
  if (f.width < 1 || f.width > 4096 || f.height < 1 || f.height > 4096) return "bad size accepted";
  const std::size_t pixel_bytes = std::size_t{f.width} * f.height * 4;
  if (f.pixels.size() != pixel_bytes) return "pixel span of the wrong length";
  if (f.pixels.data() != data + ing::kRendererFrameHeaderSize) return "pixels not after the header";
  if (ing::kRendererFrameHeaderSize + pixel_bytes != size) return "length mismatch accepted";
  if (le32(data) != ing::kRendererFrameMagic) return "bad magic accepted";
  if (le32(data + 8) != f.width || le32(data + 12) != f.height) return "size not as written";
  // Touch every pixel byte through the span: a span past the input shows up under ASan.
  unsigned sum = 0;
  for (std::uint8_t b : f.pixels) sum += b;
  std::vector<std::uint8_t> bgra;
  if (!ing::rgba_to_bgra(f.pixels, f.width, f.height, f.bottom_up(), bgra)) {
    return "conversion refused an accepted packet";
  }
  if (bgra.size() != pixel_bytes) return "converted size";
  unsigned sum2 = 0;
  for (std::uint8_t b : bgra) sum2 += b;
  if (sum != sum2) return "conversion changed the bytes' multiset";
  return {};
}

}  // namespace brindlecast_fuzz
