/*
 * Looks up Brotli-compressed assets by path and turns one into a finished reply for a web view.
 * serve_asset drives the rest: it finds the entry, decompresses it, picks the content type from
 * the path and, for HTML alone, attaches the policy and swaps the placeholder for the nonce. The
 * caller supplies the nonce because one value has to appear in both the page and its policy. A
 * failed lookup or decompression leaves the default reply, status 404 with no body.
 */
#include "shell/assets.h"

#include <brotli/decode.h>
#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cctype>

namespace brindlecast_platform::shell {

AssetTable::AssetTable(std::vector<Asset> assets) : assets_(std::move(assets)) {
  // emplace keeps the first entry of a repeated path, so a later duplicate stays in assets_ but
  // cannot be found, and size() counts distinct paths.
  for (std::size_t i = 0; i < assets_.size(); ++i) by_path_.emplace(assets_[i].path, i);
}

// The match is exact and case-sensitive. The returned pointer refers into assets_, so it must not
// outlive the table.
const Asset* AssetTable::find(std::string_view path) const {
  auto it = by_path_.find(std::string(path));
  return it == by_path_.end() ? nullptr : &assets_[it->second];
}

std::string content_type_for(std::string_view path) {
  static const std::pair<const char*, const char*> kTypes[] = {
      {"html", "text/html"},        {"htm", "text/html"},
      {"js", "text/javascript"},    {"mjs", "text/javascript"},
      {"css", "text/css"},          {"json", "application/json"},
      {"map", "application/json"},  {"png", "image/png"},
      {"jpg", "image/jpeg"},        {"jpeg", "image/jpeg"},
      {"webp", "image/webp"},       {"gif", "image/gif"},
      {"svg", "image/svg+xml"},     {"ico", "image/x-icon"},
      {"wasm", "application/wasm"}, {"glb", "model/gltf-binary"},
      {"gltf", "model/gltf+json"},  {"woff", "font/woff"},
      {"woff2", "font/woff2"},      {"ttf", "font/ttf"},
      {"txt", "text/plain"},        {"mp4", "video/mp4"},
      {"webm", "video/webm"},       {"hdr", "application/octet-stream"},
  };
  auto slash = path.rfind('/');
  auto dot = path.rfind('.');
  // A dot before the last slash belongs to a folder: "/v1.2/readme" has its last dot at 3 and its
  // last slash at 5, so it has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
    return "application/octet-stream";
  std::string ext(path.substr(dot + 1));
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  for (const auto& [e, type] : kTypes)
    if (ext == e) return type;
  return "application/octet-stream";
}

std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> stream) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return std::nullopt;
  // Four times the input is a first guess at the output size, with a floor of 4096 bytes that also
  // keeps the buffer non-empty for doubling.
  std::vector<std::uint8_t> out(std::max<std::size_t>(stream.size() * 4, 4096));
  std::size_t avail_in = stream.size();
  const std::uint8_t* next_in = stream.data();
  std::size_t written = 0;
  BrotliDecoderResult result;
  for (;;) {
    // Both values are worked out anew in each round because the resize below may move the buffer.
    std::size_t avail_out = out.size() - written;
    std::uint8_t* next_out = out.data() + written;
    result =
        BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    written = out.size() - avail_out;
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
      out.resize(out.size() * 2);
      continue;
    }
    break;
  }
  BrotliDecoderDestroyInstance(state);
  // A truncated stream ends the loop asking for more input and fails here; so does a stream
  // followed by extra bytes.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
  out.resize(written);
  return out;
}

std::string make_nonce() {
  std::array<std::uint8_t, 16> raw{};
  std::size_t got = 0;
  while (got < raw.size()) {
    // getrandom may return fewer bytes than asked for, so the loop continues from the bytes
    // already filled.
    ssize_t n = getrandom(raw.data() + got, raw.size() - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Three bytes become four characters. 16 bytes make five full groups and one single byte, which
  // gives two characters and "==", so the nonce is 24 characters long.
  for (std::size_t i = 0; i < raw.size(); i += 3) {
    std::uint32_t v = raw[i] << 16;
    if (i + 1 < raw.size()) v |= raw[i + 1] << 8;
    if (i + 2 < raw.size()) v |= raw[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < raw.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += i + 2 < raw.size() ? kAlphabet[v & 63] : '=';
  }
  return out;
}

std::string add_style_nonce(std::string_view csp, std::string_view nonce) {
  const std::string source = "'nonce-" + std::string(nonce) + "'";
  std::string out;
  bool found = false;
  std::size_t start = 0;
  // The bound includes csp.size() so that an empty policy, or one ending in ";", still yields its
  // last empty piece.
  while (start <= csp.size()) {
    std::size_t end = csp.find(';', start);
    if (end == std::string_view::npos) end = csp.size();
    std::string_view part = csp.substr(start, end - start);
    std::size_t lead = part.find_first_not_of(" \t");
    std::string piece(part);
    if (lead != std::string_view::npos) {
      std::string_view trimmed = part.substr(lead);
      std::string_view name = trimmed.substr(0, trimmed.find_first_of(" \t"));
      if (name == "style-src") {
        // Trailing blanks go before the source is appended: "style-src 'self' " with nonce abc
        // becomes "style-src 'self' 'nonce-abc'".
        auto last = piece.find_last_not_of(" \t");
        piece = piece.substr(0, last + 1) + " " + source;
        found = true;
      }
    }
    if (!out.empty() || start > 0) out += ';';
    out += piece;
    if (end == csp.size()) break;
    start = end + 1;
  }
  if (!found) {
    // Trailing separators are cut so that "default-src 'self';" does not end up with an empty
    // directive before the new one. A blank policy becomes the new directive alone.
    auto last = out.find_last_not_of(" \t;");
    out = last == std::string::npos ? std::string() : out.substr(0, last + 1) + "; ";
    out += "style-src " + source;
  }
  return out;
}

ServedAsset serve_asset(const AssetTable& table, std::string_view path, const AssetPolicy& policy,
                        std::string_view nonce) {
  ServedAsset served;
  if (path.empty() || path == "/") path = "/index.html";
  const Asset* asset = table.find(path);
  if (!asset) return served;
  auto bytes = brotli_decompress(asset->brotli);
  if (!bytes) return served;
  served.status = 200;
  served.content_type = content_type_for(path);
  served.body = std::move(*bytes);
  if (served.content_type == "text/html") {
    served.csp = policy.csp;
    const std::string& ph = policy.style_nonce_placeholder;
    if (!ph.empty()) {
      std::string_view text(reinterpret_cast<const char*>(served.body.data()), served.body.size());
      if (text.find(ph) != std::string_view::npos) {
        // The result is built apart from the body because text is a view into served.body; the
        // assign below ends that view's use.
        std::string replaced;
        std::size_t pos = 0;
        for (;;) {
          std::size_t hit = text.find(ph, pos);
          if (hit == std::string_view::npos) break;
          replaced.append(text.substr(pos, hit - pos));
          replaced.append(nonce);
          pos = hit + ph.size();
        }
        replaced.append(text.substr(pos));
        served.body.assign(replaced.begin(), replaced.end());
        if (!served.csp.empty()) served.csp = add_style_nonce(served.csp, nonce);
      }
    }
  }
  return served;
}

}  // namespace brindlecast_platform::shell
