// Scoped test fixtures: a fresh temporary folder (the base's) and an environment variable, both
// put back as they were when the test's scope ends.
#pragma once

#include <stdlib.h>

#include <optional>
#include <string>
#include <system_error>

#include "base/testing/temp_dir.h"

namespace brindlecast_core::testing {

// A fresh folder, removed with everything in it at the end of the scope.
using brindlecast_base::testing::TempDir;

// Sets (or, with none, unsets) an environment variable for the scope.
struct EnvVar {
  std::string name;
  std::optional<std::string> old;
  EnvVar(std::string n, std::optional<std::string> value) : name(std::move(n)) {
    if (const char* v = ::getenv(name.c_str())) old = v;
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  ~EnvVar() {
    if (old) {
      ::setenv(name.c_str(), old->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;
};

}  // namespace brindlecast_core::testing
