// The outside recogniser "whisper-cli": each segment is written to a private temporary WAV file
// and transcribed by one run of the tool.
#pragma once

#include <chrono>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "proc/proc.h"
#include "stt/stt.h"
#include "util/result.h"

namespace brindlecast_core::stt {

// Writes 16 kHz mono 16-bit PCM (samples clamped to ±1, times 32767, truncated; NaN as 0) to
// `path`, created or truncated, owner read and write only.
Result<void, std::error_code> write_wav(const std::filesystem::path& path,
                                        std::span<const float> samples);

class Whisper : public Transcribe {
 public:
  static constexpr std::chrono::seconds kTimeLimit{30};

  Whisper(std::filesystem::path tool, std::filesystem::path model, std::string language,
          std::chrono::milliseconds limit = kTimeLimit);

  // Writes the samples to a fresh temporary WAV file, runs the tool on it and removes it.
  // Errors: "wav: {}", or the error of proc::run.
  Result<std::string> run(std::span<const float> samples) override;

  // The tool's command for one WAV file, with use_metal applied.
  proc::Command command(const std::filesystem::path& wav) const;

  // The "-l" argument: the identifier's part before its first '-', or "auto" when empty.
  static std::string language_arg(std::string_view language);

  const std::filesystem::path& tool() const { return tool_; }
  const std::filesystem::path& model() const { return model_; }
  const std::string& language() const { return language_; }

 private:
  std::filesystem::path tool_;
  std::filesystem::path model_;
  std::string language_;
  std::chrono::milliseconds limit_;
};

}  // namespace brindlecast_core::stt
