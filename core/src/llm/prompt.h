// The chat prompt and the GBNF grammars for the local llama.cpp tools, and the answer clean-up.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "llm/ask.h"

namespace brindlecast_core::llm {

// The text the server is asked to continue from; the asker puts it back before the answer.
inline constexpr std::string_view kForcedPrefix = R"({"action":"switch","target_camera_id":")";

// The ChatML prompt with the cameras, the hint, six examples and the two sentences.
std::string prompt(const Context& ctx, const std::string& hint);

// (camera alternatives, transition alternatives): quoted ids / names joined by " | ".
std::pair<std::string, std::string> alts(const Context& ctx);

// The whole-answer grammar (one-shot tool) and the continuation grammar after kForcedPrefix.
std::string grammar(const Context& ctx);
std::string grammar_tail(const Context& ctx);

// Trims white space, drops a trailing "[end of text]", trims again.
std::string clean_answer(std::string_view text);

}  // namespace brindlecast_core::llm
