#pragma once
// A provider restart as clients of an in-process host see it, for tests of what clients do
// when the object ids they hold go stale.

#include "mediaio/local_host.h"

namespace brindlecast_platform::mediaio::testing {

// Every device and stream of `host` gets a new object id, every started stream is stopped for
// its clients, queued buffers are dropped. The provider's handles follow the new ids.
void restart_provider(LocalHost& host);

}  // namespace brindlecast_platform::mediaio::testing
