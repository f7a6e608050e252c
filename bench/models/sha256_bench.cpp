// SHA-256 of a 256 MiB file: the model installer's checksum (our file reader over OpenSSL's EVP
// digest) beside two peers on the same file in the same run: the `openssl dgst -sha256` command
// (the same OpenSSL code, so the ratio shows what our reading costs) and coreutils' `sha256sum`
// (an independent implementation). bytes/s per case.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "models/models.h"

namespace {
namespace fs = std::filesystem;
constexpr size_t kBytes = 256u << 20;

const fs::path& bench_file() {
  static const fs::path path = [] {
    fs::path p = fs::temp_directory_path() / ("bc-sha-bench-" + std::to_string(::getpid()));
    std::ofstream out(p, std::ios::binary);
    std::mt19937_64 rng(7);
    std::string block(1 << 20, '\0');
    for (size_t done = 0; done < kBytes; done += block.size()) {
      for (size_t i = 0; i < block.size(); i += 8) {
        const std::uint64_t v = rng();
        std::memcpy(&block[i], &v, 8);
      }
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    std::atexit([] { fs::remove(path); });
    return p;
  }();
  return path;
}

void BM_ModelChecksumOverOpenSslEvp(benchmark::State& state) {
  const auto& p = bench_file();
  for (auto _ : state) {
    auto d = brindlecast_core::models::sha256_file(p);
    if (!d) state.SkipWithError(d.error().c_str());
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

// A command over the file, its output thrown away (the command's start is included: about a
// millisecond against a second of hashing).
void run_tool(benchmark::State& state, const std::string& tool) {
  const std::string cmd = tool + " '" + bench_file().string() + "' > /dev/null";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError((tool + " failed").c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

void BM_OpenSslDgstCommand(benchmark::State& state) { run_tool(state, "openssl dgst -sha256"); }
void BM_CoreutilsSha256sum(benchmark::State& state) { run_tool(state, "sha256sum"); }

BENCHMARK(BM_ModelChecksumOverOpenSslEvp)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_OpenSslDgstCommand)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_CoreutilsSha256sum)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

}  // namespace

BENCHMARK_MAIN();
