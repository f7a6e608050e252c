// Test audio at 16 kHz: tones, silence, and speech made by espeak-ng when it is installed.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace brindlecast_core::audio::testing {

// The length rounds down to whole samples: 1200 ms at 16000 gives 1200 * 16000 / 1000 = 19200. The
// sine starts at phase zero, and an amplitude of 0 gives silence at a rate other than 16 kHz.
inline std::vector<float> tone(std::size_t ms, float amplitude = 0.3f, float hz = 440.0f,
                               int rate = 16000) {
  const std::size_t n = ms * static_cast<std::size_t>(rate) / 1000;
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i)
    out[i] = amplitude *
             std::sin(2.0f * 3.14159265f * hz * static_cast<float>(i) / static_cast<float>(rate));
  return out;
}

// Sixteen samples per millisecond ties this to 16 kHz. Since the level is constant, the RMS of a
// stretch equals the magnitude of `level`, which lets a test place it just below a threshold.
inline std::vector<float> silence(std::size_t ms, float level = 0.0f) {
  return std::vector<float>(ms * 16, level);
}

// The left side is taken by value and extended, so chains such as tone + silence + tone work and
// the caller's vectors stay as they were.
inline std::vector<float> operator+(std::vector<float> a, const std::vector<float>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A mono 16-bit PCM WAV file: its rate and its samples as floats (sample / 32768).
struct Wav {
  std::uint32_t rate = 0;
  std::uint16_t channels = 0;
  std::vector<float> samples;  // interleaved
};

// Walks the RIFF chunks from byte 12 until it has met "fmt " and then "data". A file that can't be
// opened reads as empty and fails the size check, so it gives none too.
inline std::optional<Wav> read_wav(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Copies the bytes because a chunk may start at an unaligned offset. The caller checks the range
  // first.
  auto u32 = [&](std::size_t at) {
    std::uint32_t v;
    std::memcpy(&v, bytes.data() + at, 4);
    return v;
  };
  auto u16 = [&](std::size_t at) {
    std::uint16_t v;
    std::memcpy(&v, bytes.data() + at, 2);
    return v;
  };
  if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0)
    return std::nullopt;
  Wav w;
  bool fmt = false;
  for (std::size_t at = 12; at + 8 <= bytes.size();) {
    const std::string id = bytes.substr(at, 4);
    std::uint64_t len = u32(at + 4);
    const std::size_t body = at + 8;
    if (id == "fmt " && body + 16 <= bytes.size()) {
      if (u16(body) != 1 || u16(body + 14) != 16) return std::nullopt;
      w.channels = u16(body + 2);
      w.rate = u32(body + 4);
      fmt = true;
    } else if (id == "data" && fmt) {
      len = std::min<std::uint64_t>(len, bytes.size() - body);  // streamed files may overstate it
      // The bound i + 1 < len leaves out an odd last byte.
      for (std::size_t i = 0; i + 1 < len; i += 2) {
        std::int16_t s;
        std::memcpy(&s, bytes.data() + body + i, 2);
        w.samples.push_back(static_cast<float>(s) / 32768.0f);
      }
      return w;
    }
    // Chunks are padded to an even length, so a body of 5 bytes moves on by 6.
    at = body + len + (len & 1);
  }
  return std::nullopt;
}

// Speech for `text` from espeak-ng at its own rate, or none when espeak-ng is missing.
inline std::optional<Wav> espeak(const std::string& text) {
  if (std::system("command -v espeak-ng >/dev/null 2>&1") != 0) return std::nullopt;
  std::string path = (std::filesystem::temp_directory_path() / "bc-espeak-XXXXXX").string();
  const int fd = ::mkstemp(path.data());
  if (fd < 0) return std::nullopt;
  ::close(fd);
  const std::string cmd = "espeak-ng -v en -s 160 -w '" + path + "' '" + text + "' >/dev/null 2>&1";
  std::optional<Wav> w;
  if (std::system(cmd.c_str()) == 0) w = read_wav(path);
  // The file exists from mkstemp on, so it is removed whether or not the command worked.
  std::filesystem::remove(path);
  return w;
}

}  // namespace brindlecast_core::audio::testing
