// The shell configuration generator: Brotli streams, inline-script hashes, the policy text, the
// configuration reader and the generated source over a small fixture of built pages.

#include <brotli/decode.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <random>
#include <sstream>

#include "app/shell/gen/shell_gen.h"
#include "base/testing/temp_dir.h"

namespace gen = brindlecast_lib::shell_gen;

namespace {

// Decodes a whole Brotli stream in one call. The 16 spare bytes let a stream that yields slightly
// too much still decode, so the extra length shows up in the caller's comparison. A broken stream
// gives a two-byte marker, which then differs from the bytes the caller expects.
std::vector<std::uint8_t> decode(std::span<const std::uint8_t> stream, std::size_t expected) {
  std::vector<std::uint8_t> out(expected + 16);
  std::size_t size = out.size();
  if (BrotliDecoderDecompress(stream.size(), stream.data(), &size, out.data()) !=
      BROTLI_DECODER_RESULT_SUCCESS)
    return {0xde, 0xad};
  out.resize(size);
  return out;
}

// The seed is fixed, so a failure repeats with the same bytes. Each 32-bit draw keeps its low
// byte.
std::vector<std::uint8_t> random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

// A file that cannot be opened reads as an empty string, so the failure appears where the text is
// used.
std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

TEST(ShellGen, StoredStreamsDecodeToTheirBytesAndKeepTheirSize) {
  // The sizes sit on both sides of the 65536-byte block limit. For 65537 bytes the bound below is
  // 65537 + 2 + 4 * (1 + 1) = 65547, and for 200000 bytes it is 200000 + 2 + 4 * 4 = 200018.
  for (std::size_t n : {0u, 1u, 65535u, 65536u, 65537u, 200000u}) {
    SCOPED_TRACE(n);
    auto bytes = random_bytes(n, static_cast<unsigned>(n));
    auto stream = gen::brotli_stored(bytes);
    EXPECT_EQ(decode(stream, n), bytes);
    // one header byte, four header bytes per 64 KiB block, one closing byte
    EXPECT_LE(stream.size(), n + 2 + 4 * (n / 65536 + 1));
  }
}

TEST(ShellGen, CompressedStreamsDecodeAndShrinkText) {
  std::string text;
  // The loop makes 2000 lines of 34 bytes with only seven different texts, 68000 bytes in all, so
  // the stream must come out below 6800 bytes.
  for (int i = 0; i < 2000; ++i)
    text += "const studio = 'ceo_office'; // " + std::to_string(i % 7) + "\n";
  std::vector<std::uint8_t> bytes(text.begin(), text.end());
  auto stream = gen::brotli_compressed(bytes);
  ASSERT_TRUE(stream) << stream.error();
  EXPECT_EQ(decode(*stream, bytes.size()), bytes);
  EXPECT_LT(stream->size(), bytes.size() / 10);
}

TEST(ShellGen, ImagesAreStoredUncompressed) {
  struct Case {
    const char* path;
    bool stored;
  };
  // The extension is matched without regard to case, as .WEBP shows, and a path with no extension
  // is compressed.
  for (const Case& c :
       {Case{"/assets/icon-ab12.png", true}, Case{"/assets/wood-x.WEBP", true},
        Case{"/a.jpg", true}, Case{"/a.jpeg", true}, Case{"/assets/main-1.js", false},
        Case{"/index.html", false}, Case{"/assets/x-1.css", false}, Case{"/noext", false}}) {
    EXPECT_EQ(gen::stored_uncompressed(c.path), c.stored) << c.path;
  }
}

TEST(ShellGen, InlineScriptsAreThoseWithoutSource) {
  struct Case {
    std::string html;
    std::vector<std::string> scripts;
  };
  // Tag names match in any case, and an unquoted src counts as a source. A longer tag name such as
  // scripts and an attribute such as data-src do not. The body must come back exactly, line breaks
  // included, because a browser hashes that exact text.
  const std::vector<Case> cases = {
      {"<script>a()</script>", {"a()"}},
      {"<script type=\"module\" src=\"/assets/m.js\"></script>", {}},
      {"<SCRIPT nonce=\"n\">\nb()\n</SCRIPT><script src=/x.js></script><script>c</script>",
       {"\nb()\n", "c"}},
      {"<scripts>no</scripts><script data-src=\"x\">d</script>", {"d"}},
      {"<p>no script</p>", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(gen::inline_scripts(c.html), c.scripts) << c.html;
}

TEST(ShellGen, ScriptHashIsSha256InBase64) {
  // The 32 digest bytes become 44 characters of standard base64, with + and / and one = of
  // padding. The result has no quotes around it; the policy text adds them.
  EXPECT_EQ(gen::script_hash(""), "sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=");
  EXPECT_EQ(gen::script_hash("abc"), "sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=");
}

TEST(ShellGen, PolicyTextAddsHashesToTheirDirective) {
  // The first string of each row is the directive's name and the rest are its sources.
  const std::vector<std::vector<std::string>> directives = {
      {"default-src", "'self'"},
      {"img-src", "'self'", "data:", "blob:"},
      {"connect-src", "ipc:", "ipc://localhost"}};
  struct Case {
    std::string directive;
    std::vector<std::string> hashes;
    std::string csp;
  };
  // With no hashes the directives are only joined. Hashes go behind the existing sources, each in
  // single quotes. A directive that is not in the list is added at the end with the hashes as its
  // only sources.
  const std::vector<Case> cases = {
      {"default-src",
       {},
       "default-src 'self'; img-src 'self' data: blob:; connect-src ipc: ipc://localhost"},
      {"default-src",
       {"sha256-A", "sha256-B"},
       "default-src 'self' 'sha256-A' 'sha256-B'; img-src 'self' data: blob:; connect-src ipc: "
       "ipc://localhost"},
      {"script-src",
       {"sha256-A"},
       "default-src 'self'; img-src 'self' data: blob:; connect-src ipc: ipc://localhost; "
       "script-src 'sha256-A'"},
  };
  for (const Case& c : cases) EXPECT_EQ(gen::build_csp(directives, c.directive, c.hashes), c.csp);
}

TEST(ShellGen, ReadsTheProjectConfiguration) {
  // This reads the project's own configuration, so a change to the values checked here has to be
  // made in both places.
  auto config = gen::parse_config(read_text(BC_SHELL_CONFIG));
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->product_name, "BrindleCast");
  EXPECT_EQ(config->version, "0.1.0");
  EXPECT_EQ(config->identifier, "marrowfieldsoft.brindlecast");
  ASSERT_EQ(config->windows.size(), 1u);
  EXPECT_EQ(config->windows[0].label, "main");
  // The list of windows that may use IPC is separate from the declared windows: it has three
  // labels while only one window is configured.
  EXPECT_EQ(config->ipc_windows, (std::vector<std::string>{"main", "overlay", "renderer"}));
}

TEST(ShellGen, RefusesConfigurationMistakes) {
  std::string good = read_text(BC_SHELL_CONFIG);
  struct Case {
    std::string from, to, error_part;
  };
  // Each case makes one edit to a valid text, so the refusal can come from that edit alone: two
  // misspelt keys and one number given as a string. The message must name the key. Since dev_urll
  // begins with dev_url, the first case accepts either spelling.
  const std::vector<Case> cases = {
      {"\"dev_url\"", "\"dev_urll\"", "dev_url"},
      {"\"min_width\": 900", "\"min_widht\": 900", "min_widht"},
      {"\"height\": 860", "\"height\": \"860\"", "height"},
  };
  for (const Case& c : cases) {
    std::string text = good;
    auto at = text.find(c.from);
    // If the configuration is reworded, the test stops here with the text it looked for; replace
    // would throw on npos.
    ASSERT_NE(at, std::string::npos) << c.from;
    text.replace(at, c.from.size(), c.to);
    auto config = gen::parse_config(text);
    ASSERT_FALSE(config) << c.to;
    EXPECT_NE(config.error().find(c.error_part), std::string::npos) << config.error();
  }
}

TEST(ShellGen, CollectsTheBuiltFilesByPath) {
  auto files = gen::collect_dist(BC_SHELL_FIXTURE);
  ASSERT_TRUE(files) << files.error();
  std::vector<std::string> paths;
  for (const auto& f : *files) paths.push_back(f.path);
  // The order matters as well as the names: paths start with a slash and come sorted, which lets
  // the next check take index 1 as the script.
  EXPECT_EQ(paths, (std::vector<std::string>{"/assets/icon.png", "/assets/m.js", "/index.html"}));
  EXPECT_EQ((*files)[1].bytes,
            (std::vector<std::uint8_t>{'e', 'x', 'p', 'o', 'r', 't', ' ', 'c', 'o', 'n',
                                       's', 't', ' ', 'm', ' ', '=', ' ', '1', ';', '\n'}));

  // A folder with a script but no page is refused, and so is a folder that does not exist.
  brindlecast_base::testing::TempDir empty;
  empty.write("assets/a.js", "1");
  EXPECT_FALSE(gen::collect_dist(empty.path()));
  EXPECT_FALSE(gen::collect_dist(empty.path() / "missing"));
}

TEST(ShellGen, GeneratedSourceNamesEveryFileAndHashesItsInlineScripts) {
  auto config = gen::parse_config(read_text(BC_SHELL_CONFIG));
  ASSERT_TRUE(config);
  auto files = gen::collect_dist(BC_SHELL_FIXTURE);
  ASSERT_TRUE(files);
  auto out = gen::generate(*config, *files, "/tmp/blob.br");
  ASSERT_TRUE(out) << out.error();

  // Every entry's stream decodes to its file. Entries are lines: {"path", offset, size},
  std::size_t seen = 0;
  std::istringstream lines(out->cpp);
  for (std::string line; std::getline(lines, line);) {
    // For the line {"/a.js", 0u, 24u}, open is 0 and close is 7, so the path is the 5 characters
    // from index 2. The scan then starts at index 8 and must read both numbers, each followed by a
    // literal u.
    auto open = line.find("{\"/");
    if (open == std::string::npos) continue;
    auto close = line.find('"', open + 2);
    std::string path = line.substr(open + 2, close - open - 2);
    std::size_t offset = 0, size = 0;
    ASSERT_EQ(std::sscanf(line.c_str() + close + 1, ", %zuu, %zuu}", &offset, &size), 2) << line;
    // The entries must follow the order of the collected files, since they are paired by position.
    // The check also keeps the index within the list.
    ASSERT_LT(seen, files->size());
    const auto& f = (*files)[seen++];
    EXPECT_EQ(path, f.path);
    // This has to hold before subspan is called, because a range outside the blob is undefined
    // behaviour.
    ASSERT_LE(offset + size, out->blob.size());
    EXPECT_EQ(decode(std::span(out->blob).subspan(offset, size), f.bytes.size()), f.bytes)
        << f.path;
    // Below 128 KiB the stored format adds at most 2 + 4 * 2 = 10 bytes, so a larger result means
    // the image was not simply stored.
    if (gen::stored_uncompressed(f.path)) {
      EXPECT_LE(size, f.bytes.size() + 10) << f.path;
    }
  }
  // Without this count, a file left out at the end of the table would go unnoticed.
  EXPECT_EQ(seen, files->size());

  EXPECT_NE(out->cpp.find(gen::script_hash("window.a = 1;")), std::string::npos);
  EXPECT_NE(out->cpp.find(gen::script_hash("\nconsole.log(\"two\")\n")), std::string::npos);
  // The blob's path stands inside a string literal of the generated source, hence the escaped
  // quotes. A path that holds a quote would end that literal early, so generate refuses it.
  EXPECT_NE(out->cpp.find(".incbin \\\"/tmp/blob.br\\\""), std::string::npos);
  EXPECT_FALSE(gen::generate(*config, *files, "/tmp/a\"b.br"));
}
