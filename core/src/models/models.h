// The built-in catalogue of downloadable speech and language models, and their installation:
// download with curl into "<file>.part" (resumable), then size and SHA-256 check, then rename.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "util/result.h"

namespace brindlecast_core::models {

struct Model {
  std::string id;
  std::string kind;  // "stt" or "llm"
  std::string name;
  std::string file;
  std::uint64_t size = 0;
  std::string sha256;
  std::string license;
  std::string url;

  // True when `folder`/`file` exists (links followed) with exactly `size` bytes.
  bool installed(const std::filesystem::path& folder) const;

  bool operator==(const Model&) const = default;
};

struct Manifest {
  std::uint32_t version = 0;
  std::vector<Model> models;
};

// Names a catalogue file, in the form parse_manifest reads, to be used instead of the built-in
// catalogue: its entries carry their own download addresses, sizes and checksums. Tests download
// from loopback servers of their own with it; the checks of a download stay as they are.
inline constexpr const char* kCatalogueVariable = "RURU_MODEL_CATALOGUE";

// Parses a catalogue text ("version" must be 1; every entry's file is a plain file name and its
// url an http or https address).
Result<Manifest> parse_manifest(std::string_view text);

// The catalogue in use, read at every call: the file named by RURU_MODEL_CATALOGUE when that is
// set and not empty (no models when the file cannot be read or parsed; logged), else the built-in
// one, which always parses (a failure ends the process).
std::vector<Model> manifest();

// The first catalogue entry whose id equals `id` exactly.
std::optional<Model> find(std::string_view id);

// The file's SHA-256 as 64 lower-case hex digits.
Result<std::string> sha256_file(const std::filesystem::path& path);

using Progress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// Downloads `model` into `folder` and verifies it; blocks until done. Progress is reported at once,
// every 250 ms while curl runs and once more as (size, size) before the final rename.
Status install(const Model& model, const std::filesystem::path& folder, const Progress& progress);

}  // namespace brindlecast_core::models
