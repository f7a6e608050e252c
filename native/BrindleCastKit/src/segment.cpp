// Person segmentation: not implemented yet; until the segmentation model runs here, segmenters
// are made and destroyed as usual but every run answers -2 (segmentation failed), "not available",
// never a crash.

#include <mutex>
#include <set>

#include "BrindleCastKit.h"

namespace {

struct Segmenters {
  std::mutex mu;
  std::set<int64_t> handles;
  int64_t next = 1;
};

Segmenters& segmenters() {
  static auto* s = new Segmenters;
  return *s;
}

bool known(int64_t handle) {
  auto& s = segmenters();
  std::lock_guard lock(s.mu);
  return s.handles.count(handle) != 0;
}

}  // namespace

extern "C" {

int64_t vc_segment_create(void) {
  auto& s = segmenters();
  std::lock_guard lock(s.mu);
  const int64_t handle = s.next++;
  s.handles.insert(handle);
  return handle;
}

void vc_segment_set_quality(int64_t, int32_t) {}

void vc_segment_destroy(int64_t handle) {
  auto& s = segmenters();
  std::lock_guard lock(s.mu);
  s.handles.erase(handle);
}

int32_t vc_segment_run(int64_t handle, const uint8_t*, int32_t, int32_t, int64_t, uint8_t*, int64_t,
                       int32_t*, int32_t*) {
  return known(handle) ? -2 : -9;
}

}  // extern "C"
