#pragma once
// The command-line self-tests. Each runs without a window and returns the process exit code.

#include <cstdint>
#include <optional>
#include <string>

namespace brindlecast_lib::selftest {

// Virtual camera end to end ("--selftest-ruru"; looks for "--reinstall" itself).
int run_ruru(int argc, char** argv);
// Presenter segmentation for `seconds` ("--selftest-segment").
int run_segment(std::uint64_t seconds);
// Permissions, sources and capture probes, with an optional video file ("--selftest").
int run(std::optional<std::string> video);

}  // namespace brindlecast_lib::selftest
