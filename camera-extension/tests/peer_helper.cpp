// A peer of the extension in a process of its own, for the tests that end or stop a peer.
//   peer_helper produce <folder> <uid> <width> <height> <fps>
//       feeds the device's sink stream at <fps>; prints "producing" after the first frame went in
//   peer_helper watch <folder> <uid>
//       opens the device's output stream and never reads it; prints "watching" once it is open

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "dispatch/clock.h"
#include "mediaio/consumer.h"
#include "mediaio/service.h"

using namespace brindlecast_platform;
using namespace brindlecast_platform::mediaio;
using namespace std::chrono_literals;

namespace {

MediaResult<DeviceEntry> wait_for_device(Host& host, const std::string& uid) {
  const std::uint64_t deadline = dispatch::deadline_after(10s);
  for (;;) {
    auto found = find_device(host, uid);
    if (found.ok() || dispatch::now_ns() > deadline) return found;
    std::this_thread::sleep_for(20ms);  // the device may not be published yet
  }
}

int produce(const std::string& dir, const std::string& uid, int width, int height, int fps) {
  ServiceClient client(ServiceSettings{dir});
  auto d = wait_for_device(client, uid);
  if (!d.ok()) return std::printf("no device\n"), 1;
  auto queue = client.sink_queue(d.value().sink_stream);
  if (!queue.ok() || !client.start_stream(d.value().id, d.value().sink_stream).ok()) {
    return std::printf("no sink\n"), 1;
  }
  auto pool = PixelBufferPool::create(width, height, 8);
  if (!pool) return std::printf("no pool\n"), 1;
  bool told = false;
  std::uint64_t next = dispatch::now_ns();
  for (std::uint8_t n = 0;; ++n) {
    if (auto b = pool->take()) {
      for (std::size_t k = 0; k < b->data_size(); ++k)
        b->mutable_data()[k] = static_cast<std::uint8_t>(k + n);
      auto s = make_sample(std::move(b), Duration{1, fps}, dispatch::now_ns());
      if (queue.value()->enqueue(std::move(s.value())).ok() && !told) {
        std::printf("producing\n");
        std::fflush(stdout);
        told = true;
      }
    }
    next += 1'000'000'000ull / static_cast<std::uint64_t>(fps);
    std::this_thread::sleep_until(dispatch::to_time_point(next));
  }
}

int watch(const std::string& dir, const std::string& uid) {
  auto client = std::make_shared<ServiceClient>(ServiceSettings{dir});
  if (!wait_for_device(*client, uid).ok()) return std::printf("no device\n"), 1;
  auto consumer = Consumer::open(client, uid, 4);
  if (!consumer.ok()) return std::printf("no stream\n"), 1;
  std::printf("watching\n");
  std::fflush(stdout);
  for (;;) pause();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "produce" && argc == 7) {
    return produce(argv[2], argv[3], std::atoi(argv[4]), std::atoi(argv[5]), std::atoi(argv[6]));
  }
  if (mode == "watch" && argc == 4) return watch(argv[2], argv[3]);
  std::fprintf(stderr,
               "usage: peer_helper produce <folder> <uid> <w> <h> <fps> | watch <folder> <uid>\n");
  return 2;
}
