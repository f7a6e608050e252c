// On-device language model over the model port (platform/lm). Linux has no on-device model: the
// port reports the device as not eligible ("device_not_eligible") and every question that gets
// past the list check is answered with an "ERR:" text.

#include <exception>
#include <string>

#include "BrindleCastKit.h"
#include "kit_text.h"
#include "lm/on_device_lm.h"
#include "lm/port.h"

namespace {

namespace lm = brindlecast_platform::lm;

lm::OnDeviceLm& model() {
  // Never destroyed: a question that outlived its deadline may still be running at exit.
  static auto* m = new lm::OnDeviceLm(lm::linux_port());
  return *m;
}

std::string text(const char* t) { return std::string(brindlecast_kit::text_of(t)); }

}  // namespace

extern "C" {

int32_t vc_llm_available(void) { return model().available() ? 1 : 0; }

char* vc_llm_reason(void) { return brindlecast_kit::heap_copy(model().reason()); }

void vc_llm_prewarm(const char* instructions) {
  try {
    model().prewarm(text(instructions));
  } catch (...) {
    // A prewarm that fails leaves the spare session as it was.
  }
}

char* vc_llm_ask(const char* system_text, const char* user_text, const char* camera_ids_json,
                 const char* transition_names_json, int32_t deadline_ms) {
  std::string answer;
  try {
    answer = model().ask(text(system_text), text(user_text), text(camera_ids_json),
                         text(transition_names_json), deadline_ms);
  } catch (const std::exception& e) {
    answer = std::string("ERR:") + e.what();
  }
  return brindlecast_kit::heap_copy(answer);
}

}  // extern "C"
