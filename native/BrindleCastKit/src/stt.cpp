// On-device speech session: not implemented yet; until the on-device recogniser exists it answers
// "not available": not available, start refused with 1, no languages.

#include "BrindleCastKit.h"
#include "kit_text.h"

extern "C" {

int32_t vc_stt_available(void) { return 0; }
int32_t vc_stt_start(const char*, SpeechCallback) { return 1; }
char* vc_stt_languages(void) { return brindlecast_kit::heap_copy("[]"); }
void vc_stt_stop(void) {}

}  // extern "C"
