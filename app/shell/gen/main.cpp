// brindlecast_shell_gen --config FILE --dist DIR --out-cpp FILE --out-blob FILE [--stamp FILE]
// Writes the generated context source and its asset blob, each only when its content changed,
// so that an unchanged page build recompiles nothing.

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "app/shell/gen/shell_gen.h"

namespace {

namespace gen = brindlecast_lib::shell_gen;

// A file that cannot be opened counts as different, so a first build goes on to write it.
bool same_content(const std::filesystem::path& path, const std::string& data) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::string old((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return old == data;
}

bool write_if_changed(const std::filesystem::path& path, const std::string& data) {
  if (same_content(path, data)) return true;
  // The data goes to a sibling file first, so a write that fails partway leaves the old target
  // untouched. The inner block ends before the rename so that the stream is flushed and closed by
  // then.
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    if (!out) return false;
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  return !ec;
}

int fail(const std::string& text) {
  std::fprintf(stderr, "brindlecast_shell_gen: %s\n", text.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> opts;
  // Options are read in pairs and a repeated one keeps its last value. A trailing option without a
  // value is dropped: with argc 4, argv[1] and argv[2] form a pair and argv[3] is ignored.
  for (int i = 1; i + 1 < argc; i += 2) opts[argv[i]] = argv[i + 1];
  for (const char* key : {"--config", "--dist", "--out-cpp", "--out-blob"})
    if (!opts.count(key)) return fail(std::string("missing ") + key);

  std::ifstream in(opts["--config"], std::ios::binary);
  if (!in) return fail("cannot read " + opts["--config"]);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto config = gen::parse_config(text);
  if (!config) return fail(config.error());
  auto files = gen::collect_dist(opts["--dist"]);
  if (!files) return fail(files.error());
  // The path ends up inside the generated source, so it must not depend on the directory the
  // compiler later runs in.
  std::filesystem::path blob_path = std::filesystem::absolute(opts["--out-blob"]);
  auto generated = gen::generate(*config, *files, blob_path);
  if (!generated) return fail(generated.error());

  std::string blob(generated->blob.begin(), generated->blob.end());
  // The blob is written before the source that embeds it, so a new source does not appear ahead of
  // its data.
  if (!write_if_changed(blob_path, blob)) return fail("cannot write " + blob_path.string());
  if (!write_if_changed(opts["--out-cpp"], generated->cpp))
    return fail("cannot write " + opts["--out-cpp"]);
  // Unlike the two outputs, the stamp is rewritten on every successful run, so its time advances
  // even when nothing else changed.
  if (opts.count("--stamp")) {
    std::ofstream stamp(opts["--stamp"], std::ios::trunc);
    stamp << files->size() << " assets\n";
    if (!stamp) return fail("cannot write " + opts["--stamp"]);
  }
  return 0;
}
