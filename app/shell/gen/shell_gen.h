#pragma once
// The shell configuration generator: reads the project's shell configuration (identity, the
// window the shell opens at start, the content-security policy and the windows allowed to call
// commands) and the built pages, and writes one C++ source holding the compiled application
// context plus one blob of Brotli streams that the source embeds.
//
// Text assets are compressed at the highest Brotli quality; images are already compressed, so
// their streams are made of uncompressed meta-blocks and keep their own size. Every inline
// script of every HTML page gets a SHA-256 hash ("sha256-" + Base64) that the policy admits.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"

namespace brindlecast_lib::shell_gen {

using brindlecast_core::Result;

struct WindowConfig {
  std::string label;
  std::string page;
  std::string title;
  double width = 800;
  double height = 600;
  double min_width = 0;
  double min_height = 0;
  bool visible = true;
  bool focused = true;
  bool resizable = true;
  bool decorations = true;
  bool transparent = false;
  bool always_on_top = false;
  bool all_workspaces = false;
  bool shadow = true;
  bool exit_on_close = false;
};

struct ShellConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string dev_url;
  std::vector<WindowConfig> windows;
  // Directives in order; each is the directive name followed by its sources.
  std::vector<std::vector<std::string>> csp;
  std::string script_hash_directive;  // where the inline-script hashes are added
  std::string style_nonce_placeholder;
  std::vector<std::string> ipc_windows;
};

// Reads the configuration text (unknown keys are errors, so a misspelt setting is caught).
Result<ShellConfig> parse_config(std::string_view text);

// One file of the built pages.
struct DistFile {
  std::string path;  // absolute on the app origin: "/assets/main-1a2b3c4d.js"
  std::vector<std::uint8_t> bytes;
};

// Every regular file under `dist`, sorted by path. Error when the folder cannot be read or
// holds no "index.html".
Result<std::vector<DistFile>> collect_dist(const std::filesystem::path& dist);

// Whether the file is stored uncompressed (images).
bool stored_uncompressed(std::string_view path);

// A Brotli stream of uncompressed meta-blocks holding `bytes` exactly.
std::vector<std::uint8_t> brotli_stored(std::span<const std::uint8_t> bytes);
// A Brotli stream at the highest quality.
Result<std::vector<std::uint8_t>> brotli_compressed(std::span<const std::uint8_t> bytes);

// The text of every inline <script> element (one without a src attribute), in page order.
std::vector<std::string> inline_scripts(std::string_view html);
// "sha256-" followed by the Base64 of the SHA-256 of `text`.
std::string script_hash(std::string_view text);

// The policy text: "name source source; name source …", with `hashes` (quoted) appended to the
// directive named `hash_directive` (added at the end when the policy lacks it).
std::string build_csp(const std::vector<std::vector<std::string>>& directives,
                      std::string_view hash_directive, const std::vector<std::string>& hashes);

struct Generated {
  std::string cpp;                 // the C++ source
  std::vector<std::uint8_t> blob;  // the concatenated Brotli streams it embeds
};

// Builds the context source. `blob_path` is where the caller writes `blob`; the source embeds
// it from there. Each stream is decoded again and compared with its file before it is used.
Result<Generated> generate(const ShellConfig& config, const std::vector<DistFile>& files,
                           const std::filesystem::path& blob_path);

}  // namespace brindlecast_lib::shell_gen
