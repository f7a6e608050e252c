// Provider process for the multi-process tests: serves one echo device on the socket service in
// the folder given, prints "ready" and runs until SIGTERM or SIGINT.
//   provider_helper <folder> <uid> <name> <width> <height>

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "echo_provider.h"
#include "mediaio/service.h"

using namespace brindlecast_platform::mediaio;

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: provider_helper <folder> <uid> <name> <width> <height>\n");
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before any thread starts, so all inherit it

  LocalHost host(ProviderInfo{"BrindleCast", "BrindleCast"});
  auto provider = testing::EchoProvider::publish(host, argv[2], argv[3], std::atoi(argv[4]),
                                                 std::atoi(argv[5]), 30);
  if (!provider) {
    std::printf("error publish\n");
    return 2;
  }
  ServiceSettings settings;
  settings.dir = argv[1];
  auto service = ServiceProvider::start(host, settings);
  if (!service.ok()) {
    std::printf("error %s\n", media_error_text(service.error()));
    return 2;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}
