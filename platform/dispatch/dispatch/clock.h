#pragma once
// The host clock: CLOCK_MONOTONIC in nanoseconds. Every deadline in this library is a value of it.

#include <chrono>
#include <cstdint>

namespace brindlecast_platform::dispatch {

// Nanoseconds of CLOCK_MONOTONIC now.
std::uint64_t now_ns();

// A deadline `delay` from now on the host clock (saturates instead of wrapping).
std::uint64_t deadline_after(std::chrono::nanoseconds delay);

// std::chrono::steady_clock reads CLOCK_MONOTONIC on Linux, so host-clock values map 1:1.
inline std::chrono::steady_clock::time_point to_time_point(std::uint64_t host_ns) {
  constexpr auto kMax =
      static_cast<std::uint64_t>(std::chrono::steady_clock::duration::max().count());
  return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(
      static_cast<std::int64_t>(host_ns > kMax ? kMax : host_ns)));
}

}  // namespace brindlecast_platform::dispatch
