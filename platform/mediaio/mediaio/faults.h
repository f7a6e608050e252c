#pragma once
// Fault hooks for tests, process-wide. Each counter fault fires for the next N operations.
// Faults that act on a host (removing a device, restarting the provider) are methods of the host.

#include <atomic>
#include <cstdint>

namespace brindlecast_platform::mediaio {

struct Faults {
  std::atomic<int> refuse_enqueues{0};           // the next N sink enqueues answer `refused`
  std::atomic<bool> exhaust_pools{false};        // PixelBufferPool::take answers nothing
  std::atomic<int> fail_property_writes{0};      // the next N property writes answer `refused`
  std::atomic<std::int64_t> stream_delay_ms{0};  // streams of devices added later appear this late

  void reset();
  // Uses up one firing of a counter fault; true when it fired.
  static bool take(std::atomic<int>& counter);
};

Faults& faults();

}  // namespace brindlecast_platform::mediaio
