// The on-device speech session of the kit over the recogniser port: at most one session is
// current; while it is, the microphone feeds it instead of the sample sink. Tests hand in a
// scripted recogniser; the C interface uses PocketSphinx.
#pragma once

#include <memory>
#include <string>

#include "BrindleCastKit.h"
#include "speech/port.h"

namespace brindlecast_kit {

// The recogniser behind the C interface (PocketSphinx unless a test replaced it).
std::shared_ptr<brindlecast_platform::speech::Recognizer> speech_recognizer();
void set_speech_recognizer(std::shared_ptr<brindlecast_platform::speech::Recognizer> recognizer);

}  // namespace brindlecast_kit
