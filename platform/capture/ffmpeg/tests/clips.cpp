/*
 * Makes test input by running the ffmpeg command and damaging some of its output, and measures how
 * far decoded pixels are from what that command decodes. The Clips constructor encodes the whole
 * files first, because the rotated and cut ones are derived from them, and leaves ok false as soon
 * as a step fails. A test can then pass a clip to reference_pictures() and give the result to
 * closest() to find which picture it was handed.
 */
#include "clips.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>

extern char** environ;

namespace brindlecast_platform::capture::ffmpeg::testing {

namespace fs = std::filesystem;

// Blocks until the command ends. A failed spawn, a non-zero exit and death by a signal all give
// false.
bool run_ffmpeg(const std::vector<std::string>& args) {
  std::vector<std::string> all = {"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-y"};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv points into the strings of all, so that vector must not change before the spawn; the list
  // has to end with a null pointer.
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Gives the child an empty standard input, so it cannot read from the test's own.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, "ffmpeg", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return false;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

namespace {

// A file that cannot be opened reads as an empty string.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_all(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

const std::vector<std::string> kPattern = {"-f", "lavfi", "-i",
                                           "testsrc=size=160x120:rate=30:duration=1"};

// ffmpeg applies options to the file named after them, so the codec options have to stand between
// the input and the output path.
bool encode(const fs::path& out, const std::vector<std::string>& codec) {
  std::vector<std::string> args = kPattern;
  args.insert(args.end(), codec.begin(), codec.end());
  args.push_back(out.string());
  return run_ffmpeg(args);
}

}  // namespace

Clips::Clips() {
  const fs::path d = dir.path();
  h264 = d / "h264.mp4", mpeg4 = d / "mpeg4.mp4", vp9 = d / "vp9.webm", mjpeg = d / "mjpeg.avi";
  rotated = d / "rotated.mp4", audio_only = d / "audio.m4a", text = d / "notes.mp4";
  cut_index = d / "cut-index.mp4", cut_half = d / "cut-half.mp4",
  header_only = d / "header-only.mp4";
  slow = d / "slow.mp4";
  const fs::path faststart = d / "faststart.mp4";
  // The chain stops at the first failure, and h264 has to come before the rotated clip that copies
  // its stream. The faststart file is just the source for two of the cut clips.
  ok = encode(h264, {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-g", "10"}) &&
       encode(mpeg4, {"-c:v", "mpeg4", "-q:v", "3"}) &&
       encode(vp9, {"-c:v", "libvpx-vp9", "-deadline", "realtime", "-b:v", "500k"}) &&
       encode(mjpeg, {"-c:v", "mjpeg", "-q:v", "3"}) &&
       encode(faststart,
              {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-g", "10", "-movflags", "+faststart"}) &&
       run_ffmpeg(
           {"-i", h264.string(), "-c", "copy", "-metadata:s:v:0", "rotate=90", rotated.string()}) &&
       run_ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:duration=1", "-c:a", "aac",
                   audio_only.string()}) &&
       run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=1:duration=3", "-c:v", "libx264",
                   "-pix_fmt", "yuv420p", slow.string()});
  if (!ok) return;
  write_all(text, "These are my notes, not a film.\n");
  const std::string plain = read_all(h264), fast = read_all(faststart);
  // The MP4 muxer writes the index last unless told otherwise, so the first half of the file has
  // picture data but no index.
  write_all(cut_index, plain.substr(0, plain.size() / 2));
  // With the index first, the pictures are in the "mdat" box that follows it.
  const auto mdat = fast.find("mdat");
  ok = mdat != std::string::npos;
  if (!ok) return;
  // The 4 skips the tag itself. With the tag at byte 1000 of a 9004-byte file there are 8000 bytes
  // of pictures: cut_half keeps 5004 bytes and header_only 1004.
  const std::size_t pictures = fast.size() - (mdat + 4);
  write_all(cut_half, fast.substr(0, mdat + 4 + pictures / 2));
  write_all(header_only, fast.substr(0, mdat + 4));
}

// Decodes the clip to a raw file beside it and slices that into pictures. The size must be that of
// the upright picture: 120 x 160 for the rotated clip. Swapped sides give the same byte count and
// would go unnoticed. The result is empty when ffmpeg fails.
std::vector<std::vector<std::uint8_t>> reference_pictures(const fs::path& clip, std::uint32_t width,
                                                          std::uint32_t height) {
  const fs::path raw = clip.string() + ".bgra";
  std::vector<std::vector<std::uint8_t>> out;
  if (!run_ffmpeg({"-i", clip.string(), "-f", "rawvideo", "-pix_fmt", "bgra", raw.string()}))
    return out;
  const std::string bytes = read_all(raw);
  const std::size_t size = std::size_t{width} * height * 4;
  // At 160 x 120 each picture takes 76800 bytes; an incomplete one at the end is left out.
  for (std::size_t at = 0; at + size <= bytes.size(); at += size) {
    out.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                     bytes.begin() + static_cast<std::ptrdiff_t>(at + size));
  }
  return out;
}

// Compares by mean absolute difference over all bytes, alpha included. Each reference must hold
// width x height x 4 bytes. With no references the result is index 0 and an infinite difference,
// so check the difference before using the index.
Match closest(const std::vector<std::vector<std::uint8_t>>& references, const std::uint8_t* pixels,
              std::uint32_t width, std::uint32_t height, std::int64_t bytes_per_row) {
  Match best{0, std::numeric_limits<double>::infinity()};
  for (std::size_t i = 0; i < references.size(); ++i) {
    std::uint64_t sum = 0;
    for (std::uint32_t y = 0; y < height; ++y) {
      // The given rows may be padded, while the reference rows are packed, so each side steps by
      // its own row size.
      const std::uint8_t* row = pixels + y * bytes_per_row;
      const std::uint8_t* ref = references[i].data() + std::size_t{y} * width * 4;
      for (std::uint32_t x = 0; x < width * 4; ++x)
        sum += static_cast<std::uint64_t>(std::abs(row[x] - ref[x]));
    }
    const double mean = static_cast<double>(sum) / (static_cast<double>(width) * height * 4);
    // The strict comparison keeps the earliest of equally close pictures.
    if (mean < best.difference) best = {i, mean};
  }
  return best;
}

}  // namespace brindlecast_platform::capture::ffmpeg::testing
