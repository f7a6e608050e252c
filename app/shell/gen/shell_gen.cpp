/*
 * Turns a JSON configuration and a folder of built pages into the text of a C++ source and the
 * blob it embeds. parse_config and collect_dist prepare the two inputs, and generate combines
 * them. It encodes each file, checks the result, appends it to the blob and collects the hashes of
 * inline scripts. The source is printed only after that loop, because its asset table, blob digest
 * and policy depend on all the files. Failures travel back as Result errors, and writing to disk
 * is left to the caller.
 */
#include "app/shell/gen/shell_gen.h"

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <iterator>
#include <sstream>

#include "json/json.h"

namespace brindlecast_lib::shell_gen {

namespace json = brindlecast_core::json;
using brindlecast_core::Err;

// The two minimum sizes are the only keys read with a default. When both stay 0, generate prints
// no min_size line for the window.
WindowConfig json_read(json::Tag<WindowConfig>, json::ObjectReader& r) {
  WindowConfig w;
  w.label = r.req<std::string>("label");
  w.page = r.req<std::string>("page");
  w.title = r.req<std::string>("title");
  w.width = r.req<double>("width");
  w.height = r.req<double>("height");
  w.min_width = r.def<double>("min_width", 0);
  w.min_height = r.def<double>("min_height", 0);
  w.visible = r.req<bool>("visible");
  w.focused = r.req<bool>("focused");
  w.resizable = r.req<bool>("resizable");
  w.decorations = r.req<bool>("decorations");
  w.transparent = r.req<bool>("transparent");
  w.always_on_top = r.req<bool>("always_on_top");
  w.all_workspaces = r.req<bool>("all_workspaces");
  w.shadow = r.req<bool>("shadow");
  w.exit_on_close = r.req<bool>("exit_on_close");
  return w;
}

namespace {

// Mirrors the nested "security" object of the file. The reader of ConfigFile moves its members
// into the flat ShellConfig.
struct Security {
  std::vector<std::vector<std::string>> csp;
  std::string script_hash_directive;
  std::string style_nonce_placeholder;
};

Security json_read(json::Tag<Security>, json::ObjectReader& r) {
  return {r.req<std::vector<std::vector<std::string>>>("csp"),
          r.req<std::string>("script_hash_directive"),
          r.req<std::string>("style_nonce_placeholder")};
}

struct Capability {
  std::vector<std::string> windows;
};

Capability json_read(json::Tag<Capability>, json::ObjectReader& r) {
  return {r.req<std::vector<std::string>>("windows")};
}

// The type parse_config asks the JSON reader for. Its json_read flattens the nested "security" and
// "capability" objects into one ShellConfig.
struct ConfigFile {
  ShellConfig config;
};

ConfigFile json_read(json::Tag<ConfigFile>, json::ObjectReader& r) {
  ShellConfig c;
  c.product_name = r.req<std::string>("product_name");
  c.version = r.req<std::string>("version");
  c.identifier = r.req<std::string>("identifier");
  c.dev_url = r.req<std::string>("dev_url");
  c.windows = r.req<std::vector<WindowConfig>>("windows");
  auto security = r.req<Security>("security");
  c.csp = std::move(security.csp);
  c.script_hash_directive = std::move(security.script_hash_directive);
  c.style_nonce_placeholder = std::move(security.style_nonce_placeholder);
  c.ipc_windows = r.req<Capability>("capability").windows;
  return {std::move(c)};
}

// Works byte by byte and keeps the length, so an offset in the result is also valid in the input;
// inline_scripts depends on this. The lambda takes unsigned char because std::tolower is undefined
// for negative values.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Writes bits least significant first, as Brotli streams are read.
class BitWriter {
 public:
  // A new byte is started only when a bit needs it. Example: put(1, 1) then put(5, 3) writes the
  // bits 1, 1, 0, 1 from the lowest up, which gives the byte 0x0B with used_ at 4.
  void put(std::uint32_t value, int bits) {
    for (int i = 0; i < bits; ++i) {
      if (used_ == 0) out_.push_back(0);
      if ((value >> i) & 1u) out_.back() |= static_cast<std::uint8_t>(1u << used_);
      used_ = (used_ + 1) % 8;
    }
  }
  void align() { used_ = 0; }  // the rest of the current byte stays zero
  // Raw data must start on a byte boundary. Since used_ is 0 afterwards, the next put opens a
  // fresh byte behind the copied data.
  void bytes(std::span<const std::uint8_t> data) {
    align();
    out_.insert(out_.end(), data.begin(), data.end());
  }
  // Moves the buffer out, so this must be the last call on a writer.
  std::vector<std::uint8_t> take() { return std::move(out_); }

 private:
  std::vector<std::uint8_t> out_;
  // Bits already taken in the last byte, 0 to 7. Zero means that the next put has to append a
  // byte.
  int used_ = 0;
};

bool decodes_to(std::span<const std::uint8_t> stream, std::span<const std::uint8_t> expected) {
  // The spare byte lets a stream that decodes to one byte too many show up as a size mismatch; a
  // longer one makes the decoder fail for lack of room. It also keeps the buffer non-empty for an
  // empty file.
  std::vector<std::uint8_t> out(expected.size() + 1);
  std::size_t size = out.size();
  if (BrotliDecoderDecompress(stream.size(), stream.data(), &size, out.data()) !=
      BROTLI_DECODER_RESULT_SUCCESS)
    return false;
  return size == expected.size() && std::equal(expected.begin(), expected.end(), out.begin());
}

// A C++ string literal for arbitrary bytes (octal escapes for everything outside plain ASCII).
std::string cpp_literal(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f && c != '?') {
      out += static_cast<char>(c);
    } else {
      char buf[5];
      // Exactly three octal digits are printed because an octal escape takes at most three, so a
      // digit that follows in the text is not absorbed. A newline followed by "1" becomes \0121,
      // which reads as \012 and then 1. The buffer holds the backslash, three digits and the
      // terminator.
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    }
  }
  return out + "\"";
}

std::string number(double v) {
  std::ostringstream s;
  // Seventeen significant digits are enough to read back the same double. 800 prints as 800, while
  // 0.1 prints as 0.10000000000000001.
  s.precision(17);
  s << v;
  return s.str();
}

const char* boolean(bool b) { return b ? "true" : "false"; }

std::string hex_digest(std::span<const std::uint8_t> bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md.data(), &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    // The high half of the byte comes first, so 0xAF becomes "af".
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 0xF];
  }
  return out;
}

}  // namespace

Result<ShellConfig> parse_config(std::string_view text) {
  auto file = json::try_read_text<ConfigFile>(text, json::Unknown::Reject);
  if (!file) return Err("shell configuration: " + file.error());
  if (file->config.windows.empty()) return Err(std::string("shell configuration: no window"));
  return std::move(file->config);
}

Result<std::vector<DistFile>> collect_dist(const std::filesystem::path& dist) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::is_directory(dist, ec)) return Err("built pages not found: " + dist.string());
  std::vector<DistFile> files;
  // With the error_code forms a listing failure ends the loop instead of throwing; the check of ec
  // after the loop tells it apart from a normal end.
  for (fs::recursive_directory_iterator it(dist, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    std::ifstream in(it->path(), std::ios::binary);
    if (!in) return Err("cannot read " + it->path().string());
    DistFile f;
    // The path is made relative to the folder and given forward slashes, so assets/a.js below dist
    // becomes "/assets/a.js" on any platform.
    f.path = "/" + it->path().lexically_relative(dist).generic_string();
    f.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) return Err("cannot read " + it->path().string());
    files.push_back(std::move(f));
  }
  if (ec) return Err("cannot list " + dist.string() + ": " + ec.message());
  // Directory iteration has no fixed order. Sorting gives the same files the same blob offsets and
  // table rows on each run, which the comparison with the previous output relies on.
  std::sort(files.begin(), files.end(),
            [](const DistFile& a, const DistFile& b) { return a.path < b.path; });
  // Only an index.html at the top level counts; "/sub/index.html" does not satisfy this.
  if (std::none_of(files.begin(), files.end(),
                   [](const DistFile& f) { return f.path == "/index.html"; }))
    return Err("built pages hold no index.html: " + dist.string());
  return files;
}

bool stored_uncompressed(std::string_view path) {
  auto dot = path.rfind('.');
  if (dot == std::string_view::npos) return false;
  static const std::array<std::string_view, 7> kImages = {"png", "jpg", "jpeg", "webp",
                                                          "gif", "ico", "avif"};
  // The case of the extension does not matter: "/img/LOGO.PNG" gives "png" and matches. A dot in a
  // folder name does no harm, since "/a.b/c" gives "b/c", which is not in the list.
  std::string ext = lower(path.substr(dot + 1));
  return std::find(kImages.begin(), kImages.end(), ext) != kImages.end();
}

std::vector<std::uint8_t> brotli_stored(std::span<const std::uint8_t> bytes) {
  BitWriter w;
  // Window bits 22: a set bit, then 5 in three bits.
  w.put(1, 1);
  // The three-bit value is added to 17, so 5 stands for 22.
  w.put(5, 3);
  constexpr std::size_t kBlock = 1u << 16;  // fits the four-nibble length field
  for (std::size_t at = 0; at < bytes.size(); at += kBlock) {
    // The last block takes what is left: 70000 bytes become blocks of 65536 and 4464. The loop
    // condition keeps n at 1 or more, which the length field needs.
    std::size_t n = std::min(kBlock, bytes.size() - at);
    w.put(0, 1);  // ISLAST
    w.put(0, 2);  // MNIBBLES: 4
    // The field holds the length minus one, so a full block is stored as 65535 and still fits in
    // 16 bits.
    w.put(static_cast<std::uint32_t>(n - 1), 16);
    w.put(1, 1);  // ISUNCOMPRESSED
    // The block header is 20 bits and is padded to a whole byte here. With the four window bits
    // the first header fills exactly three bytes, and later ones are padded to three, so each
    // block costs three bytes.
    w.bytes(bytes.subspan(at, n));
  }
  // An uncompressed block cannot be the last one, so an empty last block closes the stream. Empty
  // input skips the loop and yields only this ending behind the window bits, the single byte 0x3B.
  w.put(1, 1);  // ISLAST
  w.put(1, 1);  // ISLASTEMPTY
  return w.take();
}

Result<std::vector<std::uint8_t>> brotli_compressed(std::span<const std::uint8_t> bytes) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(bytes.size()) + 64);
  // Passed in as the capacity of the buffer and set by the encoder to the length written, to which
  // the buffer is then cut.
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                             bytes.size(), bytes.data(), &size, out.data()))
    return Err(std::string("brotli compression failed"));
  out.resize(size);
  return out;
}

std::vector<std::string> inline_scripts(std::string_view html) {
  std::vector<std::string> out;
  // The search runs on a lower-case copy so that tags match in any case, while the script text is
  // cut from the original at the same offsets, because the hash must cover the exact bytes.
  std::string low = lower(html);
  std::size_t at = 0;
  while ((at = low.find("<script", at)) != std::string::npos) {
    // Skips the seven characters of "<script". In "<script>a()</script>" name_end and tag_end are
    // both 7, close is 11, and the three characters from offset 8 are kept.
    std::size_t name_end = at + 7;
    if (name_end < low.size() && !std::isspace(static_cast<unsigned char>(low[name_end])) &&
        low[name_end] != '>') {
      at = name_end;  // another element whose name starts with "script"
      continue;
    }
    std::size_t tag_end = low.find('>', name_end);
    // An unfinished tag, like a missing end tag below, ends the scan; the scripts found so far are
    // still returned.
    if (tag_end == std::string::npos) break;
    std::string_view attrs = std::string_view(low).substr(name_end, tag_end - name_end);
    bool has_src = false;
    for (std::size_t p = attrs.find("src"); p != std::string_view::npos;
         p = attrs.find("src", p + 1)) {
      // The name must stand alone: "data-src" fails because a hyphen comes before it, and "srcset"
      // fails because a letter follows. Spaces before the equals sign are allowed.
      bool starts = p == 0 || std::isspace(static_cast<unsigned char>(attrs[p - 1]));
      std::size_t q = p + 3;
      while (q < attrs.size() && std::isspace(static_cast<unsigned char>(attrs[q]))) ++q;
      if (starts && (q >= attrs.size() || attrs[q] == '=' || attrs[q] == '/')) has_src = true;
    }
    std::size_t close = low.find("</script", tag_end + 1);
    if (close == std::string::npos) break;
    // The text is kept with its white space, and an empty inline script gives an empty entry. An
    // element with src is passed over but still moves the scan beyond its end tag.
    if (!has_src) out.emplace_back(html.substr(tag_end + 1, close - tag_end - 1));
    at = close + 8;
  }
  return out;
}

std::string script_hash(std::string_view text) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), md.data(), &len, EVP_sha256(), nullptr);
  // Base64 turns each started group of three bytes into four characters, and EVP_EncodeBlock adds
  // a terminator. The 32-byte digest gives 44 characters; the returned length leaves the
  // terminator out.
  std::array<unsigned char, 4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1> b64{};
  int n = EVP_EncodeBlock(b64.data(), md.data(), static_cast<int>(len));
  return "sha256-" +
         std::string(reinterpret_cast<const char*>(b64.data()), static_cast<std::size_t>(n));
}

std::string build_csp(const std::vector<std::vector<std::string>>& directives,
                      std::string_view hash_directive, const std::vector<std::string>& hashes) {
  std::vector<std::vector<std::string>> all = directives;
  // Without hashes the directives stay as configured, and a missing hash directive is not added.
  if (!hashes.empty()) {
    auto it = std::find_if(all.begin(), all.end(), [&](const auto& d) {
      return !d.empty() && d.front() == hash_directive;
    });
    if (it == all.end()) {
      all.push_back({std::string(hash_directive)});
      // push_back may move the elements and so invalidates the old iterator; it is taken again
      // from the new end.
      it = all.end() - 1;
    }
    for (const auto& h : hashes) {
      std::string quoted = "'" + h + "'";
      // The search starts after the directive name. A hash that is already configured or given
      // twice is added once: "script-src 'self'" with the hash sha256-X becomes "script-src 'self'
      // 'sha256-X'".
      if (std::find(it->begin() + 1, it->end(), quoted) == it->end()) it->push_back(quoted);
    }
  }
  std::string out;
  for (const auto& d : all) {
    // Empty directives are skipped before the separator is written, so they leave no stray
    // semicolon.
    if (d.empty()) continue;
    if (!out.empty()) out += "; ";
    for (std::size_t i = 0; i < d.size(); ++i) {
      if (i > 0) out += ' ';
      out += d[i];
    }
  }
  return out;
}

Result<Generated> generate(const ShellConfig& config, const std::vector<DistFile>& files,
                           const std::filesystem::path& blob_path) {
  std::string blob_text = blob_path.string();
  // The path is printed unescaped into an assembler string inside a C++ string literal. A quote,
  // backslash or newline would end or change one of them, so such a path is refused.
  if (blob_text.find_first_of("\"\\\n") != std::string::npos)
    return Err("the blob path cannot be embedded: " + blob_text);

  Generated out;
  // Has the same fields as the Entry struct printed into the generated source. The offset and size
  // describe the encoded stream within the blob, not the original file.
  struct Entry {
    std::string path;
    std::size_t offset, size;
  };
  std::vector<Entry> entries;
  std::vector<std::string> hashes;
  for (const DistFile& f : files) {
    std::vector<std::uint8_t> stream;
    if (stored_uncompressed(f.path)) {
      stream = brotli_stored(f.bytes);
    } else {
      auto compressed = brotli_compressed(f.bytes);
      if (!compressed) return Err(f.path + ": " + compressed.error());
      stream = std::move(*compressed);
    }
    // Both ways of encoding pass through this check before anything reaches the blob.
    if (!decodes_to(stream, f.bytes))
      return Err(f.path + ": the Brotli stream does not decode to the file");
    // The offset is the blob size before the stream is appended, so this must come before the
    // insert. Streams of 100 and 40 bytes get the offsets 0 and 100.
    entries.push_back({f.path, out.blob.size(), stream.size()});
    out.blob.insert(out.blob.end(), stream.begin(), stream.end());
    if (lower(f.path).ends_with(".html")) {
      std::string_view html(reinterpret_cast<const char*>(f.bytes.data()), f.bytes.size());
      for (const auto& script : inline_scripts(html)) hashes.push_back(script_hash(script));
    }
  }
  // std::unique only removes neighbours, so the hashes are sorted first. A script shared by
  // several pages then appears once, in an order that does not depend on the pages.
  std::sort(hashes.begin(), hashes.end());
  hashes.erase(std::unique(hashes.begin(), hashes.end()), hashes.end());
  const std::string csp = build_csp(config.csp, config.script_hash_directive, hashes);

  // The digest in the header comment makes the source text differ whenever the blob does, even at
  // equal size, so the source is compiled again and .incbin picks up the new data. The zero byte
  // after the blob belongs to no table entry.
  std::ostringstream s;
  s << "// Generated by brindlecast_shell_gen from the shell configuration and the built pages; do "
       "not edit.\n"
    << "// Asset blob: " << out.blob.size() << " bytes, sha256 " << hex_digest(out.blob) << "\n"
    << "#include <cstddef>\n#include <cstdint>\n\n#include \"app/shell/shell_context.h\"\n\n"
    << "asm(\".pushsection .rodata\\n\"\n"
    << "    \".balign 16\\n\"\n"
    << "    \".globl bc_shell_asset_blob\\n\"\n"
    << "    \".hidden bc_shell_asset_blob\\n\"\n"
    << "    \"bc_shell_asset_blob:\\n\"\n"
    << "    \".incbin \\\"" << blob_text << "\\\"\\n\"\n"
    << "    \".byte 0\\n\"\n"
    << "    \".popsection\\n\");\n"
    << "extern \"C\" const std::uint8_t bc_shell_asset_blob[];\n\n"
    << "namespace brindlecast_lib::shell_context {\n\nnamespace {\n\n"
    << "struct Entry {\n  const char* path;\n  std::size_t offset;\n  std::size_t size;\n};\n\n"
    << "constexpr Entry kAssets[] = {\n";
  // The generated array needs at least one row to be valid C++. Files from collect_dist satisfy
  // this, since it insists on an index page.
  for (const auto& e : entries)
    s << "    {" << cpp_literal(e.path) << ", " << e.offset << "u, " << e.size << "u},\n";
  s << "};\n\nconstexpr std::string_view kScriptHashes[] = {\n";
  for (const auto& h : hashes) s << "    " << cpp_literal(h) << ",\n";
  // A filler element keeps the array from having zero length. The generated script_hashes() takes
  // its length from the real count, here 0, so the filler is not visible to callers.
  if (hashes.empty()) s << "    \"\",\n";
  s << "};\n\n}  // namespace\n\n"
    << "const Identity& identity() {\n  static const Identity kIdentity{"
    << cpp_literal(config.product_name) << ", " << cpp_literal(config.version) << ", "
    << cpp_literal(config.identifier) << ", " << cpp_literal(config.dev_url)
    << "};\n  return kIdentity;\n}\n\n"
    << "std::span<const std::string_view> script_hashes() {\n  return std::span<const "
       "std::string_view>(kScriptHashes, "
    << hashes.size() << "u);\n}\n\n"
    << "std::string_view content_security_policy() { return " << cpp_literal(csp) << "; }\n\n"
    << "std::string_view style_nonce_placeholder() { return "
    << cpp_literal(config.style_nonce_placeholder) << "; }\n\n"
    << "brindlecast_platform::shell::AppConfig make_config() {\n"
    << "  brindlecast_platform::shell::AppConfig config;\n"
    << "  config.identifier = " << cpp_literal(config.identifier) << ";\n";
  // Each window is printed in its own braces, so the generated code can reuse the variable name w.
  for (const auto& w : config.windows) {
    s << "  {\n    brindlecast_platform::shell::WindowOptions w;\n"
      << "    w.label = " << cpp_literal(w.label) << ";\n"
      << "    w.page = " << cpp_literal(w.page) << ";\n"
      << "    w.title = " << cpp_literal(w.title) << ";\n"
      << "    w.width = " << number(w.width) << ";\n"
      << "    w.height = " << number(w.height) << ";\n";
    // One positive value is enough to print the pair, so a minimum width of 400 alone gives (400,
    // 0).
    if (w.min_width > 0 || w.min_height > 0)
      s << "    w.min_size = std::pair<double, double>(" << number(w.min_width) << ", "
        << number(w.min_height) << ");\n";
    s << "    w.visible = " << boolean(w.visible) << ";\n"
      << "    w.focused = " << boolean(w.focused) << ";\n"
      << "    w.resizable = " << boolean(w.resizable) << ";\n"
      << "    w.decorations = " << boolean(w.decorations) << ";\n"
      << "    w.transparent = " << boolean(w.transparent) << ";\n"
      << "    w.always_on_top = " << boolean(w.always_on_top) << ";\n"
      << "    w.all_workspaces = " << boolean(w.all_workspaces) << ";\n"
      << "    w.shadow = " << boolean(w.shadow) << ";\n"
      << "    w.exit_on_close = " << boolean(w.exit_on_close) << ";\n"
      << "    config.windows.push_back(std::move(w));\n  }\n";
  }
  // The generated loop turns each table row into a span that points into the embedded blob.
  s << "  config.assets.reserve(std::size(kAssets));\n"
    << "  for (const Entry& e : kAssets)\n"
    << "    config.assets.push_back({e.path, std::span<const std::uint8_t>(bc_shell_asset_blob + "
       "e.offset, e.size)});\n"
    << "  config.policy.csp = std::string(content_security_policy());\n"
    << "  config.policy.style_nonce_placeholder = std::string(style_nonce_placeholder());\n"
    << "  config.ipc_windows = {";
  for (std::size_t i = 0; i < config.ipc_windows.size(); ++i)
    s << (i ? ", " : "") << cpp_literal(config.ipc_windows[i]);
  s << "};\n  return config;\n}\n\n}  // namespace brindlecast_lib::shell_context\n";
  out.cpp = s.str();
  return out;
}

}  // namespace brindlecast_lib::shell_gen
