/*
 * Runs an X tool for each query and returns its text, which callers search for properties or
 * numbers; a macro skips tests that need a window manager.
 */
#pragma once
// Reading window state through the X tools (xprop, xwininfo), as an outside observer sees it.

#include <cstdio>
#include <string>

#include "harness.h"

namespace shell_test {

inline std::string xprop(unsigned long xid) {
  return capture("xprop -id " + std::to_string(xid) + " 2>/dev/null");
}
inline std::string xwininfo(unsigned long xid) {
  return capture("xwininfo -id " + std::to_string(xid) + " 2>/dev/null");
}

// With key "Width", a line "Width: 300" gives 300. A missing key or a value that is no number
// gives -1.
inline int xwininfo_value(const std::string& info, const std::string& key) {
  auto at = info.find(key + ":");
  if (at == std::string::npos) return -1;
  int value = -1;
  return std::sscanf(info.c_str() + at + key.size() + 1, " %d", &value) == 1 ? value : -1;
}

inline bool have_window_manager() {
  return capture("xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null").find("window id") !=
         std::string::npos;
}

// GTEST_SKIP returns from the enclosing function, so this belongs directly in the test body.
#define REQUIRE_WINDOW_MANAGER()                                                        \
  do {                                                                                  \
    if (!shell_test::have_window_manager())                                             \
      GTEST_SKIP() << "no window manager on the display (scripts/test starts openbox)"; \
  } while (0)

}  // namespace shell_test
