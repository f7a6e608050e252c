#pragma once
// How a shared ring between the UI process and a page is cut into slots (see shared_ring.h).

#include <cstddef>

namespace brindlecast_platform::shell {

struct RingLayout {
  std::size_t upload_slots = 4;
  std::size_t reply_slots = 4;
  std::size_t slot_bytes = std::size_t(32) << 20;  // 32 MiB: a 4K RGBA frame fits
  std::size_t reply_threshold = 64 * 1024;         // smaller byte replies take the plain path
};

}  // namespace brindlecast_platform::shell
