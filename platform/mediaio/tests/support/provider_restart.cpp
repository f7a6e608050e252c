/*
 * Gives every device and stream of the host a new id under the core's lock, then passes the work
 * collected in the Deferred to finish() once the lock is released.
 */
#include "support/provider_restart.h"

#include "mediaio/local_host_internal.h"

namespace brindlecast_platform::mediaio::testing {

void restart_provider(LocalHost& host) {
  detail::HostCore& core = *host.core();
  detail::Deferred d;
  {
    std::lock_guard lk(core.m);
    core.streams.clear();
    for (auto& dev : core.devices) {
      dev->info.id = core.next_id++;
      // Rebuilt below, because these entries are copies of each stream's info and would keep the
      // old ids.
      dev->info.streams.clear();
      for (auto& s : dev->streams) {
        core.clear_stream_locked(*s, MediaError::stream_stopped, true, d);
        s->info.id = core.next_id++;
        s->device = dev->info.id;
        dev->info.streams.push_back(s->info);
        core.streams[s->info.id] = s;
      }
    }
    d.devices_changed = true;
  }
  core.finish(d);
}

}  // namespace brindlecast_platform::mediaio::testing
