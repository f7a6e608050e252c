// Shared test values for the director tests: the built-in studio and profiles, and short
// builders for answer texts and events.
#pragma once

#include <string>

#include "director/decision.h"
#include "director/machine.h"
#include "director/profile.h"
#include "studio/definition.h"

namespace brindlecast_core::director::testing {

// The built-in studio "ceo_office" (eight cameras, dwell range 7..12 s).
studio::StudioDefinition ceo_office();

// The three built-in profiles, written out field by field from their table.
DirectorProfile corporate();
DirectorProfile dynamic();
DirectorProfile broadcast();

// Every camera id of a studio.
machine::AiSet all_cameras(const studio::StudioDefinition& s);

// Answer texts.
std::string switch_answer(const std::string& camera, const std::string& transition,
                          double confidence);
std::string hold_answer(double confidence);

}  // namespace brindlecast_core::director::testing
