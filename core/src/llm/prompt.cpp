/*
 * Builds the text that makes a language model pick a camera, and the grammars that limit its reply
 * to one JSON object. The prompt and both grammars draw on the same Context, so the cameras
 * described to the model and the ids it may answer with come from one list. The object's layout is
 * spelled out in the examples, in kForcedPrefix and in each grammar, so a change to a key or its
 * order has to be made in all of them.
 */
#include "llm/prompt.h"

#include "util/utf8.h"

namespace brindlecast_core::llm {
namespace {

struct Example {
  const char* sentence;
  const char* camera;
};
constexpr Example kExamples[] = {
    {"Look at the chart on this slide.", "display"},
    {"Thank you all for coming today.", "presenter"},
    {"The old system was slow because of the database.", "balanced"},
    {"Honestly, I'm grateful to everyone on my team.", "presenter"},
    {"Any questions for me before we continue?", "presenter"},
    {"The table below lists every region and its total.", "display"},
};

std::string quoted_alternatives(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += " | ";
    out += '"' + item + '"';
  }
  return out;
}

// Accepts "0.9", "0.85" and "1.0", but not "1" or "0.905". It ends in its own newline, so the next
// rule can follow directly.
constexpr std::string_view kConf = "conf ::= \"0.\" [0-9] [0-9]? | \"1.0\"\n";

}  // namespace

std::string prompt(const Context& ctx, const std::string& hint) {
  std::string examples;
  for (const auto& e : kExamples) {
    examples += std::string("Sentence: \"") + e.sentence + "\"\n";
    // kForcedPrefix ends inside the opening quote of the camera id, so the text added here starts
    // with the id and closes that quote.
    examples += std::string(kForcedPrefix) + e.camera +
                "\",\"transition\":\"dissolve\",\"confidence\":0.9}\n\n";
  }
  const Sentences s = sentences(ctx);
  // The text ends with the assistant's turn open, so the model's next words are the answer itself.
  return "<|im_start|>system\n"
         "You pick the camera for a live talk. Given the latest sentence, answer with the one "
         "camera that "
         "best shows what the speaker is talking about:\n" +
         camera_list(ctx) +
         "\nUse \"display\" when the speaker points at or describes the slide, screen, chart, "
         "table, numbers, "
         "timeline or map. Use \"presenter\" when the speaker addresses the audience directly, "
         "asks a question, "
         "thanks people, or speaks about themselves or the team. Use \"balanced\" for general "
         "explanation. " +
         hint + "\n\nExamples:\n" + examples +
         "Answer with one JSON object.<|im_end|>\n"
         "<|im_start|>user\n"
         "Earlier: \"" +
         s.earlier +
         "\"\n"
         "Sentence: \"" +
         s.sentence +
         "\"<|im_end|>\n"
         "<|im_start|>assistant\n";
}

std::pair<std::string, std::string> alts(const Context& ctx) {
  std::vector<std::string> ids;
  for (const auto& cam : ctx.cameras) {
    std::string id;
    for (char c : cam.id) {
      // A quote would end the grammar's literal early and a backslash would start an escape, so
      // both are dropped: an id a"b is offered as ab.
      if (c != '"' && c != '\\') id += c;
    }
    ids.push_back(std::move(id));
  }
  return {quoted_alternatives(ids), quoted_alternatives(transition_names(ctx.transitions))};
}

std::string grammar(const Context& ctx) {
  const auto [cams, trs] = alts(ctx);
  return "root ::= sw\n" + std::string(kConf) +
         R"(sw ::= "{\"action\":\"switch\",\"target_camera_id\":\"" cam "\",\"transition\":\"" tr "\",\"confidence\":" conf "}")"
         "\ncam ::= " +
         cams + "\ntr ::= " + trs + "\n";
}

std::string grammar_tail(const Context& ctx) {
  const auto [cams, trs] = alts(ctx);
  // The root starts at the camera id because kForcedPrefix already holds everything before it; the
  // rest must match the sw rule in grammar.
  return R"(root ::= cam "\",\"transition\":\"" tr "\",\"confidence\":" conf "}")"
         "\n" +
         std::string(kConf) + "cam ::= " + cams + "\ntr ::= " + trs + "\n";
}

std::string clean_answer(std::string_view text) {
  std::string_view s = utf8::trim_white_space(text);
  constexpr std::string_view kEnd = "[end of text]";
  // The marker is found only at the very end, hence the trim before; the trim after takes the
  // space that stood in front of it.
  if (s.size() >= kEnd.size() && s.substr(s.size() - kEnd.size()) == kEnd)
    s.remove_suffix(kEnd.size());
  return std::string(utf8::trim_white_space(s));
}

}  // namespace brindlecast_core::llm
