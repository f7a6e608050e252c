#pragma once
// Shared helpers of the segmentation tests: the installed model folder, files, and masks.

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace segment_test {

inline std::vector<std::uint8_t> read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
}

inline void write_bytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

// RGBA (as browsers give it) to BGRA (as frames arrive), in place.
inline void swap_red_blue(std::vector<std::uint8_t>& pixels) {
  for (std::size_t i = 0; i + 3 < pixels.size(); i += 4) std::swap(pixels[i], pixels[i + 2]);
}

// The share of the picture the mask counts as person: the mean mask value over 255.
inline double coverage(const std::vector<std::uint8_t>& mask) {
  double sum = 0;
  for (std::uint8_t v : mask) sum += v;
  return mask.empty() ? 0.0 : sum / (255.0 * static_cast<double>(mask.size()));
}

}  // namespace segment_test
