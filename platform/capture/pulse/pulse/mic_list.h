#pragma once
// Microphone discovery: the PulseAudio server's sources (PipeWire serves the same protocol),
// leaving out the monitors of its sinks, which carry what is played rather than what is heard.

#include <chrono>
#include <string>
#include <vector>

namespace brindlecast_platform::capture::pulse {

struct MicDesc {
  std::string id;    // the source's name, what a capture of it is asked for
  std::string name;  // its description
};

class MicLister {
 public:
  virtual ~MicLister() = default;
  // Microphones in the server's order; none when the server cannot be reached.
  virtual std::vector<MicDesc> microphones() = 0;
};

class PulseLister final : public MicLister {
 public:
  // `server` empty: the client library's default (PULSE_SERVER, the session's server). A
  // server that has not answered within `timeout` counts as unreachable.
  explicit PulseLister(std::string server = {},
                       std::chrono::milliseconds timeout = std::chrono::seconds(3))
      : server_(std::move(server)), timeout_(timeout) {}
  std::vector<MicDesc> microphones() override;

 private:
  std::string server_;
  std::chrono::milliseconds timeout_;
};

class FakeMicLister final : public MicLister {
 public:
  explicit FakeMicLister(std::vector<MicDesc> list = {}) : list_(std::move(list)) {}
  std::vector<MicDesc> microphones() override { return list_; }
  std::vector<MicDesc> list_;
};

}  // namespace brindlecast_platform::capture::pulse
