// Client process for the multi-process tests.
//   client_helper echo <folder> <uid> <frames>  push frames through the sink, read them back
//                                                from the source, compare byte for byte
//   client_helper hold <folder> <uid>           start both streams, push one frame, keep every
//                                                frame received, print "holding 5" at 5 frames,
//                                                then wait to be killed
//   client_helper connect <folder>              print the connection status
//   client_helper raw <folder>                  connect without checking the peer; print "table"
//                                                when the service answers, "closed" when it hangs
//                                                up

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "dispatch/clock.h"
#include "mediaio/consumer.h"
#include "mediaio/service.h"

using namespace brindlecast_platform;
using namespace brindlecast_platform::mediaio;
using namespace std::chrono_literals;

namespace {

struct Streams {
  ObjectId device = kNoObject, source = kNoObject, sink = kNoObject;
};

// Asks every 20 ms for up to 10 seconds, and accepts the device only when both its streams are
// known. On timeout every id is kNoObject, so callers need to test only the device.
Streams wait_for_device(Host& host, const std::string& uid) {
  const std::uint64_t deadline = dispatch::deadline_after(10s);
  do {
    auto found = find_device(host, uid);
    if (found.ok()) {
      Streams s;
      s.device = found.value().id;
      s.source = found.value().source_stream;
      s.sink = found.value().sink_stream;
      if (s.source != kNoObject && s.sink != kNoObject) return s;
    }
    std::this_thread::sleep_for(20ms);  // the provider may still be starting
  } while (dispatch::now_ns() < deadline);
  return {};
}

int echo(const std::string& dir, const std::string& uid, int frames) {
  ServiceClient client(ServiceSettings{dir});
  const Streams s = wait_for_device(client, uid);
  if (s.device == kNoObject) {
    std::printf("no device\n");
    return 1;
  }
  const auto format = client.get_format(s.sink).value_or({}).video;
  auto pool = PixelBufferPool::create(format.width, format.height);
  auto sink = client.sink_queue(s.sink);
  auto source = client.source_queue(s.source, 4);
  // The tests short-circuit, so the streams are started only once the pool and both queues exist.
  // The source starts before the sink, so the way back is open before frames go in.
  if (!pool || !sink.ok() || !source.ok() || !client.start_stream(s.device, s.source).ok() ||
      !client.start_stream(s.device, s.sink).ok()) {
    std::printf("setup failed\n");
    return 1;
  }
  for (int i = 0; i < frames; ++i) {
    auto b = pool->take();
    if (!b) {
      std::printf("pool exhausted at %d\n", i);
      return 1;
    }
    // Byte k of frame i is (k * 31 + i * 7) mod 256: frame 0 begins 0, 31, 62 and frame 1 begins
    // 7, 38, 69. Neighbouring frames differ in every byte, so a stale frame cannot pass for the
    // current one; the pattern repeats after 256 frames.
    for (std::size_t k = 0; k < b->data_size(); ++k)
      b->mutable_data()[k] = static_cast<std::uint8_t>(k * 31 + i * 7);
    // A private copy, taken before the buffer is moved into the sample, so the comparison does not
    // rest on memory shared with the provider.
    std::vector<std::uint8_t> expected(b->data(), b->data() + b->data_size());
    auto sample = make_sample(std::move(b), Duration{1, 30}, dispatch::now_ns());
    const MediaStatus st = sink.value()->enqueue(std::move(sample.value()));
    if (!st) {
      std::printf("enqueue %d: %s\n", i, status_text(st));
      return 1;
    }
    // Waiting here before the next push keeps one frame under way at a time, so the frame read
    // back belongs to this round's expected bytes.
    auto got = source.value()->wait(dispatch::deadline_after(5s));
    // The sizes are compared first, so memcmp never reads past the shorter buffer.
    if (!got || got->image->data_size() != expected.size() ||
        std::memcmp(got->image->data(), expected.data(), expected.size()) != 0) {
      std::printf("frame %d differs\n", i);
      return 1;
    }
  }
  std::printf("ok %d\n", frames);
  return 0;
}

int hold(const std::string& dir, const std::string& uid) {
  ServiceClient client(ServiceSettings{dir});
  const Streams s = wait_for_device(client, uid);
  auto source = client.source_queue(s.source, 64);
  auto sink = client.sink_queue(s.sink);
  if (s.device == kNoObject || !source.ok() || !sink.ok() ||
      !client.start_stream(s.device, s.source).ok() ||
      !client.start_stream(s.device, s.sink).ok()) {
    std::printf("setup failed\n");
    return 1;
  }
  // One frame of our own through the sink: the provider keeps it as its newest buffer.
  const auto format = client.get_format(s.sink).value_or({}).video;
  auto pool = PixelBufferPool::create(format.width, format.height);
  auto b = pool ? pool->take() : nullptr;
  if (!b) {
    std::printf("no buffer\n");
    return 1;
  }
  // Starts 77, 90, 103, a different step and offset from the echo pattern.
  for (std::size_t k = 0; k < b->data_size(); ++k)
    b->mutable_data()[k] = static_cast<std::uint8_t>(k * 13 + 77);
  auto sample = make_sample(std::move(b), Duration{1, 30}, dispatch::now_ns());
  if (!sample || !sink.value()->enqueue(std::move(sample.value()))) {
    std::printf("enqueue failed\n");
    return 1;
  }
  // Each kept sample holds on to its image, so none of these buffers is given back while the
  // process lives. Only one frame is pushed above, so reaching five depends on the provider
  // sending more by itself.
  std::vector<SampleBuffer> kept;
  while (kept.size() < 5) {
    auto f = source.value()->wait(dispatch::deadline_after(10s));
    if (!f) {
      std::printf("no frames\n");
      return 1;
    }
    kept.push_back(std::move(*f));
  }
  std::printf("holding %zu\n", kept.size());
  // Output to a pipe is block buffered, and a killed process flushes nothing; without this the
  // parent would never see the line.
  std::fflush(stdout);
  pause();  // until killed
  return 0;
}

// Speaks to the socket directly instead of through ServiceClient. The exit code is 0 when a packet
// arrives, 3 when the connection ends or recv fails, and 2 when connect fails.
int raw(const std::string& dir) {
  const std::string path = dir + "/" + kSocketName;
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address was zeroed and the last byte is never written, so the path stays terminated.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::printf("connect failed\n");
    return 2;
  }
  // As large as kMaxMessage (64 * 1024 = 65536), so one recv takes a whole packet.
  char buf[65536];
  const ssize_t n = recv(fd, buf, sizeof buf, 0);
  std::printf(n > 0 ? "table\n" : "closed\n");
  return n > 0 ? 0 : 3;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  // argc counts the program name, so echo with its three arguments makes 5. A frame count that is
  // not a number becomes 0, which runs the setup and prints "ok 0".
  if (mode == "echo" && argc == 5) return echo(argv[2], argv[3], std::atoi(argv[4]));
  if (mode == "hold" && argc == 4) return hold(argv[2], argv[3]);
  if (mode == "raw" && argc == 3) return raw(argv[2]);
  if (mode == "connect" && argc == 3) {
    ServiceClient client(ServiceSettings{argv[2]});
    const MediaStatus st = client.connect();
    std::printf("%s\n", status_text(st));
    return status_code(st);
  }
  std::fprintf(stderr, "bad arguments\n");
  return 2;
}
