// Virtual-camera client: not implemented yet; until the media-service client exists no camera
// device is found ("not available", never a crash).

#include "BrindleCastKit.h"

extern "C" {

int32_t vc_ruru_sync(const char*) { return -1; }
int32_t vc_ruru_device_present(const char*) { return 0; }
int32_t vc_ruru_start(const char*, int32_t, int32_t, int32_t, int32_t) { return -1; }
void vc_ruru_stop(const char*) {}
int32_t vc_ruru_push(const char*, uint32_t, uint32_t, int64_t, const uint8_t*, uint64_t) {
  return -1;
}

}  // extern "C"
