#include <cstdio>
#include <cstdlib>

#include "json/json.h"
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

Result<Manifest> parse_manifest(std::string_view text) {
  auto m = json::try_read_text<Manifest>(text, json::Unknown::Skip);
  if (!m) return Err(m.error());
  if (m->version != 1) return Err("unsupported catalogue version " + std::to_string(m->version));
  return m;
}

std::vector<Model> manifest() {
  auto m = parse_manifest(kCatalogue);
  if (!m) {
    std::fprintf(stderr, "built-in model catalogue is broken: %s\n", m.error().c_str());
    std::abort();
  }
  return std::move(m->models);
}

std::optional<Model> find(std::string_view id) {
  for (auto& m : manifest()) {
    if (m.id == id) return std::move(m);
  }
  return std::nullopt;
}

}  // namespace brindlecast_core::models
