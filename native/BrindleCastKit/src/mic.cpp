// Microphone meter and sample sink: not implemented yet; until the audio backend exists there is no
// microphone, so a start answers "microphone not found" ("not available", never a crash); the sink
// registration is kept.

#include <atomic>

#include "BrindleCastKit.h"
#include "kit_text.h"

namespace {
std::atomic<MicSampleSink> g_sink{nullptr};
}  // namespace

extern "C" {

char* vc_mic_start(const char*) { return brindlecast_kit::heap_copy("microphone not found"); }
void vc_mic_stop(void) {}
float vc_mic_level(void) { return 0.0f; }
void vc_mic_set_sink(MicSampleSink sink) { g_sink.store(sink); }

}  // extern "C"
