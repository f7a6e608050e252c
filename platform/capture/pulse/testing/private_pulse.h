#pragma once
// A PulseAudio daemon for one test alone: its own runtime folder and socket, a null sink (whose
// monitor is a source too) and a pipe source "pipe_mic" described as "Pipe".

#include <sys/types.h>

#include <string>

#include "base/testing/temp_dir.h"

namespace brindlecast_platform::capture::pulse::testing {

class PrivatePulse {
 public:
  PrivatePulse();   // starts the daemon; running() tells whether that worked
  ~PrivatePulse();  // ends it and waits until it is gone
  PrivatePulse(const PrivatePulse&) = delete;
  PrivatePulse& operator=(const PrivatePulse&) = delete;
  bool running() const { return daemon_ > 0; }

  std::string server;  // "unix:<socket>", for PULSE_SERVER or a lister

 private:
  brindlecast_base::testing::TempDir dir_;
  pid_t daemon_ = 0;
};

}  // namespace brindlecast_platform::capture::pulse::testing
