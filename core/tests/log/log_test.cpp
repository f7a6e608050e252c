/*
 * Checks the logging macros and functions by what reaches attached sinks: a test attaches one for
 * a scope, logs, then compares the captured events or their text form. Attached sinks are shared
 * by the whole process, so tests that expect none depend on earlier scopes having detached theirs.
 * A counter raised by touch() shows whether a macro evaluated its field arguments.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "log/log.h"

namespace brindlecast_core::log_test {
namespace log = brindlecast_core::log;

int evaluated = 0;
int touch() { return ++evaluated; }

TEST(Log, FieldsKeepOrderAndTypes) {
  log::ScopedCapture cap;
  BC_WARN("brindlecast_core::engine", "capture failed", {"source", std::string("cam-1")},
          {"attempt", 3}, {"ok", false});
  const auto events = cap->events();
  ASSERT_EQ(events.size(), 1u);
  const log::Event& e = events[0];
  EXPECT_EQ(e.level, log::Level::Warn);
  EXPECT_EQ(e.target, "brindlecast_core::engine");
  EXPECT_EQ(e.message, "capture failed");
  ASSERT_EQ(e.fields.size(), 3u);
  EXPECT_EQ(e.fields[0].name, "source");
  EXPECT_EQ(std::get<std::string>(e.fields[0].value), "cam-1");
  // An int argument is stored widened to 64 bits. The lookup by name returns a pointer, which is
  // null for an absent name.
  EXPECT_EQ(std::get<std::int64_t>(*e.field("attempt")), 3);
  EXPECT_EQ(std::get<bool>(e.fields[2].value), false);
  EXPECT_EQ(e.field("missing"), nullptr);
  EXPECT_EQ(
      cap->lines(),
      std::vector<std::string>{
          "WARN brindlecast_core::engine: capture failed source=\"cam-1\" attempt=3 ok=false"});
}

TEST(Log, DebugFormOfEveryFieldType) {
  // The float 1.7777777777777777f prints as 1.7777778, the digits needed to read the same float
  // back, and 2.0f keeps its ".0". The unsigned case is the largest 64-bit value, which a signed
  // field could not hold.
  const std::vector<std::pair<log::Field, std::string>> cases = {
      {{"t", "say \"hi\"\n"}, R"(t="say \"hi\"\n")"},
      {{"t", std::string_view("back\\slash")}, R"(t="back\\slash")"},
      {{"i", -42}, "i=-42"},
      {{"u", std::uint64_t{18446744073709551615u}}, "u=18446744073709551615"},
      {{"f", 1.5f}, "f=1.5"},
      {{"f", 1.7777777777777777f}, "f=1.7777778"},
      {{"f", 2.0f}, "f=2.0"},
      {{"d", 0.1}, "d=0.1"},
      {{"d", std::nan("")}, "d=NaN"},
      {{"d", -std::numeric_limits<double>::infinity()}, "d=-inf"},
      {{"b", true}, "b=true"},
      {{"bytes", log::Bytes{{0x00, 0xab, 0xff}}}, "bytes=[00 ab ff]"},
      {{"bytes", log::Bytes{}}, "bytes=[]"},
      {{"error", log::Display{"connect: refused"}}, "error=connect: refused"},
  };
  for (const auto& [field, want] : cases) {
    // With an empty message the separator before the first field remains, hence the leading space
    // in the wanted text.
    log::Event e{log::Level::Info, "t", "", {field}};
    EXPECT_EQ(log::format_fields(e), " " + want);
  }
  log::Event with_message{log::Level::Info, "t", "hello", {{"n", 1}, {"m", "x"}}};
  EXPECT_EQ(log::format_fields(with_message), "hello n=1 m=\"x\"");
}

TEST(Log, NothingIsBuiltWithoutAWillingSink) {
  evaluated = 0;
  // A sink left attached by an earlier test would make the checks below meaningless, so stop here.
  ASSERT_FALSE(log::has_sinks());
  EXPECT_FALSE(log::enabled(log::Level::Error));
  BC_ERROR("t", "no sink", {"n", touch()});
  EXPECT_EQ(evaluated, 0);

  log::ScopedCapture cap(log::Level::Info);
  EXPECT_FALSE(log::enabled(log::Level::Debug));
  EXPECT_TRUE(log::enabled(log::Level::Info));
  // Debug is below the sink's Info level, so touch() must not run and the counter stays at 0.
  BC_DEBUG("t", "too verbose", {"n", touch()});
  EXPECT_EQ(evaluated, 0);
  BC_INFO("t", "wanted", {"n", touch()});
  EXPECT_EQ(evaluated, 1);
  log::debug("t", "function form below the level");
  EXPECT_EQ(cap->size(), 1u);
}

TEST(Log, EachSinkGetsTheLevelsItWantsUntilRemoved) {
  auto all = std::make_shared<log::CaptureSink>();
  auto errors = std::make_shared<log::CaptureSink>(log::Level::Error);
  {
    log::ScopedSink a(all);
    log::ScopedSink b(errors);
    log::trace("t", "one");
    log::error("t", "two", {{"k", "v"}});
    BC_INFO("t", "three");
  }
  // Both holders went out of scope above, so neither list below may contain this line.
  log::error("t", "after removal");
  EXPECT_EQ(all->lines(),
            (std::vector<std::string>{"TRACE t: one", "ERROR t: two k=\"v\"", "INFO t: three"}));
  EXPECT_EQ(errors->lines(), std::vector<std::string>{"ERROR t: two k=\"v\""});
  EXPECT_FALSE(log::has_sinks());
}

TEST(Log, ManyThreadsLogAtOnce) {
  log::ScopedCapture cap;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) BC_INFO("t", "tick", {"thread", t}, {"i", i});
    });
  }
  // Adding and removing another sink meanwhile must not disturb the capture.
  for (int i = 0; i < 50; ++i) log::ScopedSink extra(std::make_shared<log::CaptureSink>());
  // Join before counting: 4 threads times 200 events must give 800.
  for (auto& th : threads) th.join();
  EXPECT_EQ(cap->size(), 800u);
}

}  // namespace brindlecast_core::log_test
