// The command line: which self-test runs, with what, or the application.

#include <gtest/gtest.h>

#include "lib/entry.h"

using brindlecast_lib::choose_start;
using brindlecast_lib::StartChoice;
using Kind = StartChoice::Kind;

// Every row passes its arguments through choose_start and compares the whole StartChoice, so a
// right kind with a wrong number or path can still fail.
TEST(Entry, SwitchTable) {
  struct Case {
    std::vector<std::string> args;  // after the program path
    StartChoice want;
  };
  // A default-constructed StartChoice stands for the application, so changing a default member
  // value in that type changes what these rows expect.
  const StartChoice app{};
  auto segment = [](std::uint64_t s) { return StartChoice{Kind::Segment, s, std::nullopt}; };
  auto capture = [](std::optional<std::string> v) {
    return StartChoice{Kind::Capture, 10, std::move(v)};
  };
  const StartChoice ruru{Kind::Ruru, 10, std::nullopt};
  // Precedence goes by switch, not position: ruru beats segment, and segment beats capture even
  // when --selftest comes first. A repeated segment switch uses its first number, 5 rather than 6.
  // One leading plus is accepted, but a number that does not parse as a whole falls back to 10.
  // 18446744073709551615 is the largest 64-bit value; one more must give 10, not wrap round to 0.
  const std::vector<Case> cases = {
      {{}, app},
      {{"--verbose", "file.mp4"}, app},
      {{"--selftest-segment"}, segment(10)},
      {{"--selftest-segment", "+7"}, segment(7)},
      {{"--selftest-segment", "7"}, segment(7)},
      {{"--selftest-segment", "0"}, segment(0)},
      {{"--selftest-segment", "007"}, segment(7)},
      {{"--selftest-segment", "-7"}, segment(10)},
      {{"--selftest-segment", "7s"}, segment(10)},
      {{"--selftest-segment", ""}, segment(10)},
      {{"--selftest-segment", "+"}, segment(10)},
      {{"--selftest-segment", "++7"}, segment(10)},
      {{"--selftest-segment", " 7"}, segment(10)},
      {{"--selftest-segment", "18446744073709551615"}, segment(18446744073709551615ull)},
      {{"--selftest-segment", "18446744073709551616"}, segment(10)},
      {{"--selftest-segment", "99999999999999999999"}, segment(10)},
      {{"--selftest"}, capture(std::nullopt)},
      {{"--selftest", "/videos/talk.mp4"}, capture("/videos/talk.mp4")},
      {{"--selftest=1"}, app},
      {{"--SELFTEST"}, app},
      {{"--selftestx"}, app},
      {{"--selftest-ruru=1"}, app},
      {{"-selftest-segment", "3"}, app},
      {{"--selftest", "--selftest-segment", "3"}, segment(3)},
      {{"--selftest-segment", "3", "--selftest-ruru"}, ruru},
      {{"--selftest", "x", "--selftest-ruru", "--reinstall"}, ruru},
      {{"--selftest-segment", "--selftest"}, segment(10)},
      {{"\xff\xfe", "--selftest\xff"}, app},
      {{"--selftest-segment", "5", "--selftest-segment", "6"}, segment(5)},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"/usr/bin/brindlecast"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // Brackets keep empty arguments and leading spaces visible in a failure message: an empty
    // number prints as [--selftest-segment][].
    std::string shown;
    for (const auto& a : c.args) shown += "[" + a + "]";
    EXPECT_EQ(choose_start(args), c.want) << shown;
  }
}

// The switch sits where the program path normally goes. Only the kind is compared.
TEST(Entry, ProgramPathIsAnArgumentToo) {
  // Only whole arguments count, position 0 included.
  EXPECT_EQ(choose_start(std::vector<std::string>{"--selftest"}).kind, Kind::Capture);
}
