/*
 * Transcribes samples by running an outside command-line tool once per segment. The samples become
 * a 16-bit WAV image in memory, which is written to a newly created temporary file; the tool gets
 * that file's path, a time limit and the cancel flag, and its output is the result. The file is
 * removed after the run, whether or not the tool succeeded. write_wav() shares the encoding and
 * writing steps but keeps the file at the caller's path.
 */
#include "stt/whisper.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>

namespace brindlecast_core::stt {
namespace {

namespace fs = std::filesystem;

// Has to be called directly after the failing call, since a later one may overwrite errno.
std::error_code last_error() { return std::error_code(errno, std::system_category()); }

// Low byte first, as WAV requires, whatever the host's byte order: 16000 (0x3E80) is stored as 80
// 3E.
void put16(std::string& b, std::uint16_t v) {
  b += static_cast<char>(v & 0xFF);
  b += static_cast<char>(v >> 8);
}

void put32(std::string& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b += static_cast<char>((v >> (8 * i)) & 0xFF);
}

std::int16_t to_pcm16(float s) {
  // Tested first because fmax ignores a NaN and would return -1, turning it into a full-scale
  // sample.
  if (std::isnan(s)) return 0;
  const float clamped = std::fmin(std::fmax(s, -1.0f), 1.0f);
  // 0.5 gives 16383 (from 16383.5) and -1 gives -32767, so -32768 does not occur.
  return static_cast<std::int16_t>(clamped * 32767.0f);  // truncation toward zero
}

std::string wav_bytes(std::span<const float> samples) {
  const std::uint64_t data = 2 * static_cast<std::uint64_t>(samples.size());
  std::string b;
  b.reserve(44 + data);
  b += "RIFF";
  // The RIFF size leaves out its own first 8 bytes, hence 36 and not 44: 8000 samples make 16000
  // data bytes, 16036 here and a file of 16044.
  put32(b, static_cast<std::uint32_t>(36 + data));
  b += "WAVE";
  b += "fmt ";
  put32(b, 16);
  put16(b, 1);      // integer PCM
  put16(b, 1);      // one channel
  put32(b, 16000);  // sample rate
  put32(b, 32000);  // bytes per second
  put16(b, 2);      // bytes per frame
  put16(b, 16);     // bits per sample
  b += "data";
  put32(b, static_cast<std::uint32_t>(data));
  for (float s : samples) put16(b, static_cast<std::uint16_t>(to_pcm16(s)));
  return b;
}

// Writes the buffer in full, retrying interrupted and short writes.
Result<void, std::error_code> write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(last_error());
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Result<void, std::error_code> write_wav_fd(int fd, std::span<const float> samples) {
  // open() applies its mode only to a new file, and the umask can narrow it, so the mode is set
  // again before any sample is written.
  if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0) return Err(last_error());
  return write_all(fd, wav_bytes(samples));
}

// The user's temporary folder: TMPDIR when set, else /tmp.
fs::path temp_folder() {
  std::error_code ec;
  // The error_code form reports an unusable folder instead of throwing, which leads to the
  // fallback.
  fs::path p = fs::temp_directory_path(ec);
  return ec ? fs::path("/tmp") : p;
}

// Creates a new file "ruru-stt-{pid}-{random}.wav" that no one else can have opened: exclusive
// creation, no link followed, owner read and write only. Returns its path and descriptor.
Result<std::pair<fs::path, int>, std::error_code> create_private_wav() {
  const fs::path folder = temp_folder();
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::error_code last;
  for (int attempt = 0; attempt < 32; ++attempt) {
    // Sixteen hex digits and the terminating zero.
    char suffix[17];
    std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(rng()));
    const fs::path p = folder / ("ruru-stt-" + std::to_string(::getpid()) + "-" + suffix + ".wav");
    const int fd =
        ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd >= 0) return std::pair<fs::path, int>(p, fd);
    last = last_error();
    // Only a name already taken is worth another random one; a missing folder or denied access
    // would fail again.
    if (errno != EEXIST) break;
  }
  return Err(last);
}

}  // namespace

Result<void, std::error_code> write_wav(const fs::path& path, std::span<const float> samples) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                        S_IRUSR | S_IWUSR);
  if (fd < 0) return Err(last_error());
  auto written = write_wav_fd(fd, samples);
  // close() can report a delayed write error, but an earlier write error takes precedence.
  if (::close(fd) != 0 && written) return Err(last_error());
  return written;
}

Whisper::Whisper(fs::path tool, fs::path model, std::string language,
                 std::chrono::milliseconds limit)
    : tool_(std::move(tool)),
      model_(std::move(model)),
      language_(std::move(language)),
      limit_(limit) {}

// "en-US" gives "en", "de" stays "de", and both "" and "-x" give "auto".
std::string Whisper::language_arg(std::string_view language) {
  const std::string_view head = language.substr(0, language.find('-'));
  return head.empty() ? "auto" : std::string(head);
}

proc::Command Whisper::command(const fs::path& wav) const {
  // -nt leaves out timestamps and -np other messages, so the output is the bare text.
  proc::Command c(tool_.string(), {"-m", model_.string(), "-f", wav.string(), "-nt", "-np", "-l",
                                   language_arg(language_), "-t", "4"});
  proc::use_metal(c, tool_);
  return c;
}

Result<std::string> Whisper::run(std::span<const float> samples) {
  if (cancelled()) return Err(std::string("cancelled"));
  auto created = create_private_wav();
  if (!created) return Err("wav: " + created.error().message());
  const auto [wav, fd] = *created;
  auto written = write_wav_fd(fd, samples);
  // Closed before the tool starts, so a late write error is caught while the run can still be
  // given up.
  if (::close(fd) != 0 && written) written = Err(last_error());
  std::error_code ignored;
  if (!written) {
    fs::remove(wav, ignored);
    return Err("wav: " + written.error().message());
  }
  Result<std::string> out = proc::run(command(wav), limit_, cancel_flag());
  // A failed removal is ignored so that it cannot replace the tool's result.
  fs::remove(wav, ignored);
  return out;
}

}  // namespace brindlecast_core::stt
