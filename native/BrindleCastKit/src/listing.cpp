// Source listing and permissions: not implemented yet; until the device backends exist the listing
// offers no display, window, camera or microphone; the permissions answer granted, since Linux has
// no privacy prompts.

#include "BrindleCastKit.h"
#include "kit_text.h"

extern "C" {

char* vc_list_sources(void) {
  return brindlecast_kit::heap_copy(
      R"({"displays":[],"windows":[],"cameras":[],"microphones":[],"mic_permission":1,)"
      R"("screen_permission":true,"camera_permission":1})");
}

int32_t vc_screen_permission(int32_t) { return 1; }
int32_t vc_camera_permission(int32_t) { return 1; }
int32_t vc_mic_permission(int32_t) { return 1; }

}  // extern "C"
