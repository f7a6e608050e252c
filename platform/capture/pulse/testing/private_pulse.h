#pragma once
// A PulseAudio daemon for one test alone: its own runtime folder and socket, a null sink (whose
// monitor is a source too) and a pipe source "pipe_mic" described as "Pipe". What is written into
// the pipe is what the source records: nothing while nobody writes. The source is suspended while
// no stream records from it.

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/testing/temp_dir.h"

namespace brindlecast_platform::capture::pulse::testing {

// The pipe source's sample format; empty or 0 leaves the daemon's default.
struct PipeFormat {
  std::string format;  // "float32le", "s16le", ...
  unsigned rate = 0;
  unsigned channels = 0;
};

class PrivatePulse {
 public:
  explicit PrivatePulse(
      PipeFormat pipe = {});  // starts the daemon; running() tells whether that worked
  ~PrivatePulse();            // ends it and waits until it is gone
  PrivatePulse(const PrivatePulse&) = delete;
  PrivatePulse& operator=(const PrivatePulse&) = delete;
  bool running() const { return daemon_ > 0; }

  std::string server;  // "unix:<socket>", for PULSE_SERVER or a lister
  std::string fifo;    // the pipe source's pipe

 private:
  brindlecast_base::testing::TempDir dir_;
  pid_t daemon_ = 0;
};

}  // namespace brindlecast_platform::capture::pulse::testing

namespace brindlecast_platform::capture::pulse::testing {

// The writing end of a pipe source's pipe; while it is open the source sees a writer.
class PipeWriter {
 public:
  explicit PipeWriter(const std::string& fifo);  // opens without waiting
  ~PipeWriter();
  PipeWriter(const PipeWriter&) = delete;
  PipeWriter& operator=(const PipeWriter&) = delete;
  bool valid() const { return fd_ >= 0; }
  // Writes all of it (waiting while the pipe is full); false on a write error.
  bool write(const void* data, std::size_t bytes);
  bool write(const std::vector<float>& samples) {
    return write(samples.data(), samples.size() * sizeof(float));
  }

 private:
  int fd_ = -1;
};

// `seconds` of a sine of `amplitude` at `hz`, interleaved over `channels` (each the same), at
// `rate`.
std::vector<float> sine(double seconds, double amplitude, double hz, unsigned rate,
                        unsigned channels);

}  // namespace brindlecast_platform::capture::pulse::testing
