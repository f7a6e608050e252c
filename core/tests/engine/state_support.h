#pragma once
// Helpers for the state-file tests: a private folder removed at the end, whole-file reads and
// writes, and a render-thread starter whose threads do nothing (so camera counters stay 0 and a
// snapshot is the same in every run).

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/temp_dir.h"
#include "engine/engine.h"
#include "engine/state_file.h"
#include "util/result.h"

namespace brindlecast_core::engine::testing {

using brindlecast_base::testing::TempDir;

// The file's bytes, or none when it cannot be opened.
inline std::optional<std::string> slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void spit(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  ASSERT_TRUE(out.good()) << path;
}

// The temporary files of saves of `state` in its folder (none once every save has ended).
inline std::vector<std::filesystem::path> temps_of(const std::filesystem::path& state) {
  std::vector<std::filesystem::path> out;
  const std::string prefix = temp_prefix_of(state).filename().string();
  std::error_code ec;
  for (std::filesystem::directory_iterator it(state.parent_path(), ec), end; !ec && it != end;
       it.increment(ec)) {
    if (it->path().filename().string().starts_with(prefix)) out.push_back(it->path());
  }
  return out;
}

// Render threads that end at once: the camera's counters stay 0.
inline ThreadStarter idle_threads() {
  return [](const std::string&, std::function<void()>) -> Result<std::thread> {
    return std::thread([] {});
  };
}

}  // namespace brindlecast_core::engine::testing
