/*
 * Keeps the process-wide fault switches, cleared together, with counters spent one firing at a
 * time.
 */
#include "mediaio/faults.h"

namespace brindlecast_platform::mediaio {

Faults& faults() {
  static Faults f;
  return f;
}

void Faults::reset() {
  refuse_enqueues = 0;
  exhaust_pools = false;
  fail_property_writes = 0;
  stream_delay_ms = 0;
}

bool Faults::take(std::atomic<int>& counter) {
  int n = counter.load();
  while (n > 0) {
    // A failed exchange reloads n, so racing callers cannot take the count below zero.
    if (counter.compare_exchange_weak(n, n - 1)) return true;
  }
  return false;
}

}  // namespace brindlecast_platform::mediaio
