/*
 * Pins down the exact prompt given to the model, the exact grammar that limits its answer, and the
 * clean-up of raw output. A context of cameras, transitions and recent sentences goes in and plain
 * strings come out, with no process or file involved. The expected texts are written out in full,
 * so a changed word, blank or line break fails the test. Prompt and grammar are built from the
 * same context because the camera ids the prompt offers are those the grammar allows.
 */
#include "llm/prompt.h"

#include <gtest/gtest.h>

namespace brindlecast_core::llm {
namespace {

// The order of the cameras shows in both the prompt's list and the grammar. There are two
// sentences because they are treated differently: the last is the one to answer, the one before it
// only gives context.
Context studio_context() {
  Context c;
  c.cameras = {{"wide", "the room"},
               {"presenter", "the speaker"},
               {"balanced", "both"},
               {"display", "the screen"}};
  c.transitions = {Transition::Cut, Transition::Dissolve};
  c.finals = {"one", "two"};
  return c;
}

TEST(Prompt, GoldenText) {
  // The shared end of the example answers. It starts with the quote that closes the camera id and
  // ends with the blank line between examples.
  const std::string example_tail = "\",\"transition\":\"dissolve\",\"confidence\":0.9}\n\n";
  // Neighbouring literals are joined as they stand, so a break in the source adds nothing to the
  // text; only a written \n is a line break.
  const std::string want =
      "<|im_start|>system\n"
      "You pick the camera for a live talk. Given the latest sentence, answer with the one camera "
      "that best shows "
      "what the speaker is talking about:\n"
      "- wide: the room\n- presenter: the speaker\n- balanced: both\n- display: the screen\n"
      "Use \"display\" when the speaker points at or describes the slide, screen, chart, table, "
      "numbers, timeline "
      "or map. Use \"presenter\" when the speaker addresses the audience directly, asks a "
      "question, thanks people, "
      "or speaks about themselves or the team. Use \"balanced\" for general explanation. Be calm.\n"
      "\n"
      "Examples:\n"
      "Sentence: \"Look at the chart on this slide.\"\n"
      "{\"action\":\"switch\",\"target_camera_id\":\"display" +
      example_tail +
      "Sentence: \"Thank you all for coming today.\"\n"
      "{\"action\":\"switch\",\"target_camera_id\":\"presenter" +
      example_tail +
      "Sentence: \"The old system was slow because of the database.\"\n"
      "{\"action\":\"switch\",\"target_camera_id\":\"balanced" +
      example_tail +
      "Sentence: \"Honestly, I'm grateful to everyone on my team.\"\n"
      "{\"action\":\"switch\",\"target_camera_id\":\"presenter" +
      example_tail +
      "Sentence: \"Any questions for me before we continue?\"\n"
      "{\"action\":\"switch\",\"target_camera_id\":\"presenter" +
      example_tail +
      "Sentence: \"The table below lists every region and its total.\"\n"
      "{\"action\":\"switch\",\"target_camera_id\":\"display" +
      example_tail +
      "Answer with one JSON object.<|im_end|>\n"
      "<|im_start|>user\n"
      "Earlier: \"one\"\n"
      "Sentence: \"two\"<|im_end|>\n"
      "<|im_start|>assistant\n";
  // The hint goes at the end of the instructions, after one blank and before the examples.
  EXPECT_EQ(prompt(studio_context(), "Be calm."), want);
}

TEST(Grammar, GoldenTexts) {
  const Context c = studio_context();
  // The pair holds the camera alternatives first and the transitions second.
  EXPECT_EQ(alts(c).first, "\"wide\" | \"presenter\" | \"balanced\" | \"display\"");
  EXPECT_EQ(alts(c).second, "\"cut\" | \"dissolve\"");
  // The confidence is "0." with one or two digits, or "1.0": 0.9 and 0.85 fit, 0.855 and 1 do not.
  // Quotes are escaped twice, once for C++ and once for the grammar, so \\\" here is \" in the
  // grammar and a bare quote in the answer.
  EXPECT_EQ(grammar(c),
            "root ::= sw\n"
            "conf ::= \"0.\" [0-9] [0-9]? | \"1.0\"\n"
            "sw ::= \"{\\\"action\\\":\\\"switch\\\",\\\"target_camera_id\\\":\\\"\" cam "
            "\"\\\",\\\"transition\\\":\\\"\" tr \"\\\",\\\"confidence\\\":\" conf \"}\"\n"
            "cam ::= \"wide\" | \"presenter\" | \"balanced\" | \"display\"\n"
            "tr ::= \"cut\" | \"dissolve\"\n");
  // The tail starts at the camera id, because everything before it is already in the prompt. The
  // shared rules must stay equal to those of the full grammar.
  EXPECT_EQ(
      grammar_tail(c),
      "root ::= cam \"\\\",\\\"transition\\\":\\\"\" tr \"\\\",\\\"confidence\\\":\" conf \"}\"\n"
      "conf ::= \"0.\" [0-9] [0-9]? | \"1.0\"\n"
      "cam ::= \"wide\" | \"presenter\" | \"balanced\" | \"display\"\n"
      "tr ::= \"cut\" | \"dissolve\"\n");
}

TEST(Grammar, OddIdsAndNoCameras) {
  Context c;
  // A quote or backslash in an id would break the grammar's own quoting. Both are dropped, not
  // escaped, so a"b\c becomes abc.
  c.cameras = {{"a\"b\\c", ""}};
  EXPECT_EQ(alts(c).first, "\"abc\"");
  // An empty context still yields both rules, with nothing on the right-hand side.
  EXPECT_NE(grammar_tail(Context{}).find("\ncam ::= \ntr ::= \n"), std::string::npos);
}

TEST(CleanAnswer, Table) {
  // The marker is removed only at the very end, so one in mid-text stays. White space goes both
  // before and after that step: in the first row the line break must go before the marker is at
  // the end, and the blank in front of it is left over afterwards. The last row has U+00A0, U+3000
  // and U+2028 around the answer.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  {\"a\":1} [end of text]\n", "{\"a\":1}"},
      {"{\"a\":1}", "{\"a\":1}"},
      {"[end of text]", ""},
      {"x [end of text] y", "x [end of text] y"},
      {"\n\t", ""},
      {"\xC2\xA0{\"a\":1}\xE3\x80\x80[end of text]\xE2\x80\xA8",
       "{\"a\":1}"},  // Unicode white space too
  };
  for (const auto& c : cases) EXPECT_EQ(clean_answer(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace brindlecast_core::llm
