// The compiled shell context against the pages this build embedded: every built file is served
// by its path with its content type and exact bytes, images keep their size, the main window and
// the command windows are those of the configuration, and HTML carries the security policy.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>

#include "app/shell/gen/shell_gen.h"
#include "app/shell/shell_context.h"
#include "shell/assets.h"

namespace sh = brindlecast_platform::shell;
namespace ctx = brindlecast_lib::shell_context;
namespace gen = brindlecast_lib::shell_gen;

namespace {

// Maps each regular file under the build's web folder to its exact bytes. The key is "/" plus the
// path relative to that folder with forward slashes, so "assets/a.js" becomes "/assets/a.js", the
// form in which the asset table is asked for it.
std::map<std::string, std::vector<std::uint8_t>> built_files() {
  std::map<std::string, std::vector<std::uint8_t>> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(BC_WEB_DIST)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    out["/" + e.path().lexically_relative(BC_WEB_DIST).generic_string()] =
        std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in),
                                  std::istreambuf_iterator<char>());
  }
  return out;
}

std::string text_of(const std::vector<std::uint8_t>& b) { return {b.begin(), b.end()}; }

// The search resumes after the inserted text, so a `to` that contains `from` is not replaced
// again. `from` must not be empty: an empty one matches everywhere and the loop would not end with
// a non-empty `to`.
std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

// "a b c; d e" -> {a: [b, c], d: [e]}
std::map<std::string, std::vector<std::string>> directives(const std::string& csp) {
  std::map<std::string, std::vector<std::string>> out;
  std::stringstream parts(csp);
  std::string part;
  while (std::getline(parts, part, ';')) {
    // Reading by words drops the space left after each ";", so " d e" gives the name "d" and the
    // list [e].
    std::stringstream words(part);
    std::string name, word;
    words >> name;
    // Taking the entry before reading values keeps a directive without values in the map, with an
    // empty list. A repeated name adds to the same list.
    auto& list = out[name];
    while (words >> word) list.push_back(word);
  }
  return out;
}

}  // namespace

TEST(ShellContext, IdentityAndWindows) {
  EXPECT_EQ(ctx::identity().product_name, "BrindleCast");
  EXPECT_EQ(ctx::identity().version, "0.1.0");
  EXPECT_EQ(ctx::identity().identifier, "marrowfieldsoft.brindlecast");
  sh::AppConfig config = ctx::make_config();
  EXPECT_EQ(config.identifier, "marrowfieldsoft.brindlecast");
  EXPECT_EQ(config.ipc_windows, (std::vector<std::string>{"main", "overlay", "renderer"}));
  ASSERT_EQ(config.windows.size(), 1u);
  const sh::WindowOptions& w = config.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.page, "index.html");
  EXPECT_EQ(w.title, "BrindleCast");
  EXPECT_EQ(w.width, 1280);
  EXPECT_EQ(w.height, 860);
  ASSERT_TRUE(w.min_size);
  EXPECT_EQ(*w.min_size, (std::pair<double, double>(900, 620)));
  EXPECT_FALSE(w.position);  // not centred, no fixed place
  EXPECT_TRUE(w.visible && w.focused && w.resizable && w.decorations && w.shadow);
  EXPECT_FALSE(w.transparent || w.always_on_top || w.all_workspaces);
  EXPECT_TRUE(w.exit_on_close);
  EXPECT_EQ(config.policy.style_nonce_placeholder, "__STYLE_NONCE__");
}

TEST(ShellContext, EveryBuiltFileIsServedWithItsTypeAndBytes) {
  const auto files = built_files();
  ASSERT_TRUE(files.count("/index.html"));
  sh::AppConfig config = ctx::make_config();
  sh::AssetTable table(config.assets);
  // Together with the lookup of each path below, equal counts mean the table holds exactly the
  // built files, with no extra entry.
  EXPECT_EQ(table.size(), files.size());

  const std::map<std::string, std::string> types = {
      {"html", "text/html"}, {"js", "text/javascript"}, {"css", "text/css"},
      {"png", "image/png"},  {"webp", "image/webp"},    {"glb", "model/gltf-binary"}};
  const std::string nonce = "TESTNONCE";
  for (const auto& [path, bytes] : files) {
    SCOPED_TRACE(path);
    const sh::Asset* asset = table.find(path);
    ASSERT_NE(asset, nullptr);
    if (gen::stored_uncompressed(path)) {
      // Stored data may grow only by its framing: 2 bytes plus 4 for each started block of 65536.
      // For 100000 bytes that is 2 + 4 * 2, so at most 100010; an empty file may take 6.
      EXPECT_LE(asset->brotli.size(), bytes.size() + 2 + 4 * (bytes.size() / 65536 + 1));
    }
    sh::ServedAsset served = sh::serve_asset(table, path, config.policy, nonce);
    EXPECT_EQ(served.status, 200);
    std::string ext = path.substr(path.rfind('.') + 1);
    // A file type new to the build fails here until its content type is added to the map.
    ASSERT_TRUE(types.count(ext)) << "no expected type for " << ext;
    // Only the start is compared, so a parameter such as a charset may follow the type.
    EXPECT_EQ(served.content_type.substr(0, types.at(ext).size()), types.at(ext));
    if (ext == "html") {
      EXPECT_EQ(text_of(served.body), replace_all(text_of(bytes), "__STYLE_NONCE__", nonce));
      EXPECT_FALSE(served.csp.empty());
    } else {
      EXPECT_EQ(served.body, bytes);
      EXPECT_TRUE(served.csp.empty());
    }
  }
  EXPECT_EQ(sh::serve_asset(table, "/missing.js", config.policy, nonce).status, 404);
  // "/" answers with the index page. The comparison is with the bytes as built, so it also needs
  // an index page without the style nonce placeholder.
  EXPECT_EQ(text_of(sh::serve_asset(table, "/", config.policy, nonce).body),
            text_of(files.at("/index.html")));
}

TEST(ShellContext, PagesAreServedWithThePolicyAndTheirScriptHashes) {
  const auto files = built_files();
  // A set, so a script shared by several pages counts once and the hashes come out sorted.
  std::set<std::string> hashes;
  for (const auto& [path, bytes] : files) {
    if (!path.ends_with(".html")) continue;
    for (const auto& script : gen::inline_scripts(text_of(bytes)))
      hashes.insert("'" + gen::script_hash(script) + "'");
  }
  std::set<std::string> listed;
  for (auto h : ctx::script_hashes()) listed.insert("'" + std::string(h) + "'");
  // Equality works both ways: a script without a listed hash fails, and so does a listed hash that
  // no page needs any more.
  EXPECT_EQ(listed, hashes);

  sh::AppConfig config = ctx::make_config();
  sh::AssetTable table(config.assets);
  for (const auto& [path, bytes] : files) {
    if (!path.ends_with(".html")) continue;
    SCOPED_TRACE(path);
    sh::ServedAsset served = sh::serve_asset(table, path, config.policy, "N0NCE");
    auto d = directives(served.csp);
    std::vector<std::string> default_src = {"'self'"};
    // Each page's policy carries the hashes of all pages, not just its own.
    default_src.insert(default_src.end(), hashes.begin(), hashes.end());
    std::vector<std::string> style_src = {"'self'", "'unsafe-inline'"};
    // The nonce is expected only on pages that contain the placeholder.
    if (text_of(bytes).find("__STYLE_NONCE__") != std::string::npos)
      style_src.push_back("'nonce-N0NCE'");
    std::vector<std::string> got_default = d["default-src"];
    // 'self' must stay first; the hashes after it may come in any order, so they are sorted to
    // match the set.
    std::sort(got_default.begin() + 1, got_default.end());
    EXPECT_EQ(got_default, default_src);
    // Looking up a missing directive adds it with an empty list, which then fails its own
    // comparison; the final count catches directives beyond these four.
    EXPECT_EQ(d["img-src"], (std::vector<std::string>{"'self'", "data:", "blob:"}));
    EXPECT_EQ(d["style-src"], style_src);
    EXPECT_EQ(d["connect-src"], (std::vector<std::string>{"ipc:", "ipc://localhost"}));
    EXPECT_EQ(d.size(), 4u) << served.csp;  // no script-src: scripts fall back to default-src
  }
}
