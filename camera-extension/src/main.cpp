// The camera extension's process: publishes the default camera device on the media-device
// service and serves the devices until SIGTERM or SIGINT. Its main queue runs on the main
// thread. No arguments; the service folder is $BRINDLECAST_MEDIAIO_DIR, else $XDG_RUNTIME_DIR.

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "base/thread.h"
#include "dispatch/queue.h"
#include "extension/log.h"
#include "extension/provider.h"
#include "mediaio/service.h"

namespace ext = brindlecast_extension;
namespace log = brindlecast_core::log;
namespace mediaio = brindlecast_platform::mediaio;
namespace dispatch = brindlecast_platform::dispatch;

// The one provider of this process, kept for its whole life.
static std::shared_ptr<ext::StudioProvider> providerSource;

int main() {
  // Every thread inherits this mask; one thread waits for the signals that end the process.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  log::ScopedSink console(std::make_shared<ext::extension_log::ConsoleSink>());
  // Started as a service (the extension manager starts it in a session of its own), its
  // messages also go to the system log.
  std::unique_ptr<log::ScopedSink> system_log;
  if (getsid(0) == getpid()) {
    system_log =
        std::make_unique<log::ScopedSink>(std::make_shared<ext::extension_log::SyslogSink>());
  }

  providerSource = ext::StudioProvider::create(nullptr, dispatch::main_queue());
  auto service = mediaio::ServiceProvider::start(providerSource->provider());
  if (!service.ok()) {
    ext::extension_log::error(std::string("cannot serve the devices: ") +
                              mediaio::media_error_text(service.error()));
    providerSource.reset();
    return 1;
  }

  auto waiter = brindlecast_base::start_named_thread("ext.signals", [stop_signals] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    dispatch::stop_main_queue();
  });
  if (!waiter) {
    ext::extension_log::error("cannot start the signal thread: " + waiter.error());
    return 1;
  }

  dispatch::run_main_queue();

  waiter->join();
  service.value().reset();  // no client reaches the devices from here on
  providerSource->shutdown();
  providerSource.reset();
  return 0;
}
