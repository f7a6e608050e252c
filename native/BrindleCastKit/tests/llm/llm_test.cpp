// The on-device language model through the C interface: Linux has none.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "BrindleCastKit.h"

namespace {

// A null text counts as empty here. The copy is made before the original is freed.
std::string take(char* text) {
  std::string s = text ? text : "";
  vc_free(text);
  return s;
}

TEST(KitLlm, TheDeviceIsNotEligibleAndQuestionsAnswerErrTexts) {
  EXPECT_EQ(vc_llm_available(), 0);
  EXPECT_EQ(take(vc_llm_reason()), "device_not_eligible");
  vc_llm_prewarm("instructions");
  vc_llm_prewarm(nullptr);
  // An unreadable camera list is treated like a null one. This text wins over the missing model,
  // so the lists are checked first.
  EXPECT_EQ(take(vc_llm_ask("sys", "user", "not json", R"(["cut"])", 1000)),
            "ERR:no cameras or transitions");
  EXPECT_EQ(take(vc_llm_ask(nullptr, nullptr, nullptr, nullptr, 1000)),
            "ERR:no cameras or transitions");
  // Only with both lists filled does the answer name the device.
  EXPECT_EQ(take(vc_llm_ask("sys", "user", R"(["wide","close"])", R"(["cut","dissolve"])", 3000)),
            "ERR:this device has no on-device language model");
}

}  // namespace
