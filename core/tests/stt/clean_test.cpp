/*
 * Checks by table how raw transcriber text is cleaned, how a language tag becomes the recogniser's
 * argument and how event kinds are named, with no session or thread involved.
 */
#include <gtest/gtest.h>

#include "stt/stt.h"
#include "stt/whisper.h"

namespace brindlecast_core::stt {
namespace {

struct CleanCase {
  std::string in;
  std::optional<std::string> out;
};

TEST(SttClean, Table) {
  // Text is dropped when brackets enclose all of it after trimming, or when it holds a music note.
  // The no-break space literal is split because its hex escape would otherwise take the b of
  // "break" as another digit.
  const CleanCase cases[] = {
      {"  hello   there \n world ", "hello there world"},
      {"\tone\r\ntwo", "one two"},
      {"no\xC2\xA0"
       "break\xE2\x80\x83space\xE3\x80\x80wide",
       "no break space wide"},  // Unicode spaces
      {"", std::nullopt},
      {" \n\t ", std::nullopt},
      {"(music)", std::nullopt},
      {"  (wind blowing)  ", std::nullopt},
      {"[BLANK_AUDIO]", std::nullopt},
      {"[ Silence ]", std::nullopt},
      {"la la \xE2\x99\xAA", std::nullopt},
      {"\xE2\x99\xAA", std::nullopt},
      {"(laughs) that was fun", "(laughs) that was fun"},  // opens with "(" but ends with a letter
      {"see [1]", "see [1]"},
      {"(", "("},
      {"Look at the chart.", "Look at the chart."},
      {"caf\xC3\xA9  cr\xC3\xA8me", "caf\xC3\xA9 cr\xC3\xA8me"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean(c.in), c.out) << '"' << c.in << '"';
}

// Only the part before the first hyphen counts; "-x" leaves that part empty, so it gives "auto"
// just as "" does.
TEST(SttWhisper, LanguageArgument) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "auto"}, {"en-US", "en"},      {"de-DE", "de"},
      {"pt", "pt"}, {"zh-Hant-TW", "zh"}, {"-x", "auto"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(Whisper::language_arg(in), out) << in;
}

TEST(SttEventKinds, DisplayNames) {
  EXPECT_STREQ(kind_name(SttEvent::Kind::Partial), "Partial");
  EXPECT_STREQ(kind_name(SttEvent::Kind::Final), "Final");
  EXPECT_STREQ(kind_name(SttEvent::Kind::Error), "Error");
  EXPECT_STREQ(kind_name(SttEvent::Kind::Info), "Info");
}

}  // namespace
}  // namespace brindlecast_core::stt
