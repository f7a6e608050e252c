#pragma once
// The embedded asset table served on the app's own scheme: each entry is an absolute path and a
// Brotli stream. Plain C++ (no window system) so the serving rules are tested directly.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace brindlecast_platform::shell {

struct Asset {
  std::string path;                      // absolute, beginning with "/"
  std::span<const std::uint8_t> brotli;  // the stored Brotli stream; storage outlives the table
};

struct AssetPolicy {
  std::string csp;                      // content-security policy sent with every HTML response
  std::string style_nonce_placeholder;  // text in HTML replaced by a fresh nonce per serve
};

struct ServedAsset {
  int status = 404;
  std::string content_type;
  std::vector<std::uint8_t> body;
  std::string csp;  // empty: no policy header (non-HTML responses)
};

class AssetTable {
 public:
  AssetTable() = default;
  explicit AssetTable(std::vector<Asset> assets);
  const Asset* find(std::string_view path) const;
  std::size_t size() const { return by_path_.size(); }

 private:
  std::vector<Asset> assets_;
  std::unordered_map<std::string, std::size_t> by_path_;
};

// Content type by file extension (case-insensitive); unknown extensions are
// "application/octet-stream".
std::string content_type_for(std::string_view path);

std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> stream);

// 16 random bytes from the operating system, Base64 encoded.
std::string make_nonce();

// The policy with 'nonce-<nonce>' added to its style-src directive (a style-src directive is
// added when the policy has none).
std::string add_style_nonce(std::string_view csp, std::string_view nonce);

// Serves `path` ("/" means "/index.html"). Unknown paths and undecodable streams are 404 with an
// empty body. HTML gets the policy; when the page carries the placeholder, every occurrence is
// replaced by `nonce` and the nonce is admitted in style-src.
ServedAsset serve_asset(const AssetTable& table, std::string_view path, const AssetPolicy& policy,
                        std::string_view nonce);

}  // namespace brindlecast_platform::shell
