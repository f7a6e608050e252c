/*
 * Supplies the list of downloadable models, either from the JSON text built in here or from a file
 * named by an environment variable. Both pass through parse_manifest, which reads the JSON, checks
 * the version and then checks each entry's file name and address. A broken built-in text ends the
 * program, while a broken file is logged and gives an empty list. Nothing is cached: each call of
 * manifest or find reads and checks the catalogue anew, and the only state kept is the last
 * warning.
 */
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>

#include "json/json.h"
#include "log/log.h"
#include "models/models.h"

namespace brindlecast_core::models {

// Catalogue entries reject unknown keys: the text is ours, so a stray key is a defect.
Model json_read(json::Tag<Model>, json::ObjectReader& r) {
  r.set_unknown(json::Unknown::Reject);
  Model m;
  m.id = r.req<std::string>("id");
  m.kind = r.req<std::string>("kind");
  m.name = r.req<std::string>("name");
  m.file = r.req<std::string>("file");
  m.size = r.req<std::uint64_t>("size");
  m.sha256 = r.req<std::string>("sha256");
  m.license = r.req<std::string>("license");
  m.url = r.req<std::string>("url");
  return m;
}

Manifest json_read(json::Tag<Manifest>, json::ObjectReader& r) {
  // Entries in braces are evaluated left to right, so the version is read before the models.
  return {r.req<std::uint32_t>("version"), r.req<std::vector<Model>>("models")};
}

namespace {

// The download addresses are the public model-hosting repositories of the whisper.cpp model
// files and of the model maker's GGUF files.
constexpr std::string_view kCatalogue = R"catalog({
  "version": 1,
  "models": [
    {
      "id": "stt-base",
      "kind": "stt",
      "name": "Whisper base (multilingual)",
      "file": "ggml-base.bin",
      "size": 147951465,
      "sha256": "60ed5bc3dd14eea856493d334349b405782ddcaf0028d4b5df4088345fba2efe",
      "license": "MIT (OpenAI Whisper weights, whisper.cpp ggml)",
      "url": "https://huggingface.co/ggerganov/whisper.cpp/resolve/main/ggml-base.bin"
    },
    {
      "id": "stt-tiny",
      "kind": "stt",
      "name": "Whisper tiny (multilingual)",
      "file": "ggml-tiny.bin",
      "size": 77691713,
      "sha256": "be07e048e1e599ad46341c8d2a135645097a538221678b7acdd1b1919c6e1b21",
      "license": "MIT (OpenAI Whisper weights, whisper.cpp ggml)",
      "url": "https://huggingface.co/ggerganov/whisper.cpp/resolve/main/ggml-tiny.bin"
    },
    {
      "id": "llm-qwen-1.5b",
      "kind": "llm",
      "name": "Qwen2.5 1.5B Instruct Q4_K_M",
      "file": "qwen2.5-1.5b-instruct-q4_k_m.gguf",
      "size": 1117320736,
      "sha256": "6a1a2eb6d15622bf3c96857206351ba97e1af16c30d7a74ee38970e434e9407e",
      "license": "Apache-2.0",
      "url": "https://huggingface.co/Qwen/Qwen2.5-1.5B-Instruct-GGUF/resolve/main/qwen2.5-1.5b-instruct-q4_k_m.gguf"
    },
    {
      "id": "llm-qwen-0.5b",
      "kind": "llm",
      "name": "Qwen2.5 0.5B Instruct Q4_K_M",
      "file": "qwen2.5-0.5b-instruct-q4_k_m.gguf",
      "size": 491400032,
      "sha256": "74a4da8c9fdbcd15bd1f6d01d621410d31c6fc00986f5eb687824e7b93d7a9db",
      "license": "Apache-2.0",
      "url": "https://huggingface.co/Qwen/Qwen2.5-0.5B-Instruct-GGUF/resolve/main/qwen2.5-0.5b-instruct-q4_k_m.gguf"
    }
  ]
})catalog";

}  // namespace

namespace {

// A model's file lives directly in the models folder, and its address goes to curl as the
// address, never as one of its options.
Status check_entry(const Model& m) {
  // The length 2 is needed because "/\0" taken as a plain C string would end before the NUL. "a/b"
  // and ".." are refused, while "..a" passes.
  if (m.file.empty() || m.file == "." || m.file == ".." ||
      m.file.find_first_of(std::string_view("/\0", 2)) != std::string::npos)
    return Err("model " + m.id + ": file must be a plain file name");
  if (!m.url.starts_with("https://") && !m.url.starts_with("http://"))
    return Err("model " + m.id + ": url must be an http or https address");
  return ok();
}

std::vector<Model> built_in() {
  // The built-in text gets the same checks as a file; a failure is a defect in the program, not
  // something the user can mend.
  auto m = parse_manifest(kCatalogue);
  if (!m) {
    std::fprintf(stderr, "built-in model catalogue is broken: %s\n", m.error().c_str());
    std::abort();
  }
  return std::move(m->models);
}

Result<Manifest> read_catalogue_file(const std::string& path) {
  std::error_code ec;
  // With the error code this does not throw: a missing path, a folder and a failed lookup all give
  // false.
  if (!std::filesystem::is_regular_file(path, ec)) return Err(std::string("not a readable file"));
  std::ifstream in(path, std::ios::binary);
  std::string text;
  try {
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } catch (const std::exception&) {
    return Err(std::string("not a readable file"));
  }
  // A failed open is caught here. An empty file is not; it reaches the JSON parser as empty text.
  if (!in && !in.eof()) return Err(std::string("not a readable file"));
  return parse_manifest(text);
}

// The catalogue is read at every call: a broken file is logged when its error first shows (and
// again after the file changed to another error), not at every poll of the pages.
void warn_broken(const std::string& path, const std::string& error) {
  // Shared by all callers, hence the mutex. Only the latest text is remembered, so errors A, B, A
  // are logged three times. The lock is released before logging, so no sink runs under it.
  static std::mutex mu;
  static std::string last;
  const std::string text = path + ": " + error;
  {
    std::lock_guard lock(mu);
    if (text == last) return;
    last = text;
  }
  BC_WARN("brindlecast_core::models", "model catalogue unusable, no models offered", {"file", path},
          {"error", error});
}

}  // namespace

Result<Manifest> parse_manifest(std::string_view text) {
  // Skip lets the catalogue itself carry unknown keys, while each model entry switches to Reject
  // for its own.
  auto m = json::try_read_text<Manifest>(text, json::Unknown::Skip);
  if (!m) return Err(m.error());
  if (m->version != 1) return Err("unsupported catalogue version " + std::to_string(m->version));
  // The first bad entry refuses the whole catalogue; the good ones are not kept.
  for (const auto& model : m->models) {
    if (auto checked = check_entry(model); !checked) return Err(checked.error());
  }
  return m;
}

std::vector<Model> manifest() {
  const char* path = std::getenv(kCatalogueVariable);
  // An empty variable counts as unset. A file that is named replaces the built-in list and is not
  // merged with it, and if it fails there is no return to the built-in models.
  if (path == nullptr || *path == '\0') return built_in();
  auto m = read_catalogue_file(path);
  if (!m) {
    warn_broken(path, m.error());
    return {};
  }
  return std::move(m->models);
}

std::optional<Model> find(std::string_view id) {
  // The loop keeps the temporary list alive, so the match can be moved out of it. With duplicate
  // ids the first one wins.
  for (auto& m : manifest()) {
    if (m.id == id) return std::move(m);
  }
  return std::nullopt;
}

}  // namespace brindlecast_core::models
