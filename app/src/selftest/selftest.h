#pragma once
// The command-line self-tests. Each runs without a window, prints a plain-text report on standard
// output and returns the process exit code.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "config/source.h"
#include "presenter/segment.h"
#include "sources/capture.h"

namespace brindlecast_lib::selftest {

// Sets "RURU_INCLUDE_VIRTUAL" so that the listing and webcam captures include this system's own
// virtual cameras. Called on the main thread before the virtual-camera self-test's thread starts.
void prepare_ruru();

// One capture probe: starts `kind` as a source named `label`, reports after 3 s, stops it. True
// when at least one frame arrived.
bool capture(brindlecast_core::sources::CaptureProvider& provider, const std::string& label,
             brindlecast_core::config::SourceKind kind);

// Virtual camera end to end ("--selftest-ruru"; looks for "--reinstall" itself).
int run_ruru(int argc, char** argv);
// Presenter segmentation for `seconds` ("--selftest-segment").
int run_segment(std::uint64_t seconds);
// The same with the segmenter `make` gives.
int run_segment_with(
    std::uint64_t seconds,
    const std::function<std::unique_ptr<brindlecast_core::presenter::Segment>()>& make);
// Permissions, sources and capture probes, with an optional video file ("--selftest").
int run(std::optional<std::string> video);

}  // namespace brindlecast_lib::selftest
