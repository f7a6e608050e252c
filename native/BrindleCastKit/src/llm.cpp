// On-device language model: not implemented yet; no on-device model exists, so it answers "not
// available": reason "unavailable", every question an "ERR:" text.

#include "BrindleCastKit.h"
#include "kit_text.h"

extern "C" {

int32_t vc_llm_available(void) { return 0; }
char* vc_llm_reason(void) { return brindlecast_kit::heap_copy("unavailable"); }
void vc_llm_prewarm(const char*) {}
char* vc_llm_ask(const char*, const char*, const char*, const char*, int32_t) {
  return brindlecast_kit::heap_copy("ERR:no on-device language model");
}

}  // extern "C"
