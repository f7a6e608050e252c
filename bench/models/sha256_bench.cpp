// SHA-256 of a 256 MiB file: our reader beside the system's sha256sum on the same file.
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

void BM_Sha256File(benchmark::State& state) {
  const auto& p = bench_file();
  for (auto _ : state) {
    auto d = brindlecast_core::models::sha256_file(p);
    if (!d) state.SkipWithError(d.error().c_str());
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

void BM_Sha256sumTool(benchmark::State& state) {
  const std::string cmd = "sha256sum '" + bench_file().string() + "' > /dev/null";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("sha256sum failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

BENCHMARK(BM_Sha256File)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_Sha256sumTool)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

}  // namespace

BENCHMARK_MAIN();
