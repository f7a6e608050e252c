#pragma once
// A small provider for tests and the benchmark: one device with a source stream "<name> Video"
// and a sink stream "<name> Sink". Buffers consumed from the sink are kept (the newest) and sent
// again at once, unchanged, on the source stream. The device carries one settable custom text
// property "vccf".

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "dispatch/queue.h"
#include "mediaio/local_host.h"

namespace brindlecast_platform::mediaio::testing {

constexpr std::uint32_t kControlSelector = fourcc("vccf");

class EchoProvider : public std::enable_shared_from_this<EchoProvider> {
 public:
  static std::shared_ptr<EchoProvider> publish(LocalHost& host, const std::string& uid,
                                               const std::string& name, std::int32_t width,
                                               std::int32_t height, std::int32_t fps);

  std::shared_ptr<ProviderDevice> device;
  std::atomic<int> source_starts{0}, source_stops{0}, sink_starts{0}, sink_stops{0};
  std::atomic<std::uint64_t> received{0};
  std::atomic<int> consume_errors{0};
  std::atomic<bool> consuming{false};
  std::atomic<bool> refuse_authorization{false};
  // A started sink is not consumed until resume_sink(): buffers stay in the queue.
  std::atomic<bool> hold_sink{false};
  void resume_sink();

  std::string control() const;
  std::shared_ptr<PixelBuffer> latest() const;
  const ProviderStream& source() const { return device->streams[0]; }
  const ProviderStream& sink() const { return device->streams[1]; }

  // For the provider's own use.
  void consume_once();
  std::mutex m;
  std::string control_text = "[]";
  std::shared_ptr<PixelBuffer> newest;
  ClientId client = 0;
};

}  // namespace brindlecast_platform::mediaio::testing
