#pragma once
// The display check of the tests that run the application under X, on its own so that tests with
// helpers of their own can use it without the whole harness.

#include <gtest/gtest.h>

#include <cstdlib>

// Skips a test when there is no X display to run the application on.
#define REQUIRE_DISPLAY()                                                            \
  do {                                                                               \
    if (!std::getenv("DISPLAY") || !*std::getenv("DISPLAY"))                         \
      GTEST_SKIP() << "no X display: DISPLAY is not set (scripts/test starts Xvfb)"; \
  } while (0)
