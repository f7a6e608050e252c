// The log ring: the text of each line, the 500-line bound, diagnostics and the export file.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "json/json.h"
#include "lib/logs.h"
#include "base/testing/temp_dir.h"

namespace logs = brindlecast_lib::logs;
namespace log = brindlecast_core::log;
namespace json = brindlecast_core::json;

namespace {

// Builds an event with the fixed target brindlecast_lib, which is why that target appears in the
// expected lines below. The level comes last, so most tests can pass fields alone and get Info.
log::Event event(std::string message, std::vector<log::Field> fields = {},
                 log::Level level = log::Level::Info) {
  return log::Event{level, "brindlecast_lib", std::move(message), std::move(fields)};
}

// Binary mode keeps newlines as written, so exports compare byte for byte. A file that can't be
// opened reads as an empty string, because the iterator is then at its end from the start.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

// Each field is written as a space, the key, = and the value, so an empty message with n=3 gives "
// n=3" with its leading space. String values are quoted and escaped, while Display values and the
// message itself go out as they are, newlines included.
TEST(Logs, MessageTextGoldenTable) {
  struct Case {
    log::Event event;
    std::string text;
  };
  // The numeric rows sit at the edges: 18446744073709551615 must not turn negative through a
  // signed type, 2.0 must keep its decimal part, and 1e-7 gets a two-digit exponent.
  const std::vector<Case> cases = {
      {event("engine ready"), "engine ready"},
      {event("camera created", {{"camera", "default"}, {"n", 3}}),
       "camera created camera=\"default\" n=3"},
      {event("", {{"n", 3}}), " n=3"},
      {event(""), ""},
      {event("say", {{"s", "he said \"hi\"\n\tand \\ left"}}),
       "say s=\"he said \\\"hi\\\"\\n\\tand \\\\ left\""},
      {event("ints",
             {{"a", -5}, {"b", std::uint64_t{18446744073709551615ull}}, {"c", std::int64_t{0}}}),
       "ints a=-5 b=18446744073709551615 c=0"},
      {event("floats", {{"f", 0.5f}, {"d", 2.0}, {"g", 1e-7}}), "floats f=0.5 d=2.0 g=1e-07"},
      {event("flags", {{"on", true}, {"off", false}}), "flags on=true off=false"},
      {event("bytes", {{"b", log::Bytes{{0x0a, 0xff, 0x00}}}, {"e", log::Bytes{}}}),
       "bytes b=[0a ff 00] e=[]"},
      {event("failed", {{"error", log::Display{"camera not found: cam-2"}}}),
       "failed error=camera not found: cam-2"},
      {event("two\nlines"), "two\nlines"},
      {event("unicode", {{"t", "caf\xc3\xa9"}}), "unicode t=\"caf\xc3\xa9\""},
  };
  for (const Case& c : cases) EXPECT_EQ(logs::message_text(c.event), c.text);
}

TEST(Logs, RingKeepsTheNewest500OldestFirst) {
  logs::LogBuffer ring;
  // Pushing i = 0 to 500 makes 501 lines, one over the bound, so i=0 is dropped and i=1 becomes
  // the front. Odd values are Warn and even ones Trace, so the level checks also show that each
  // line kept its own level.
  for (int i = 0; i < 501; ++i)
    ring.push(event("line", {{"i", i}}, i % 2 ? log::Level::Warn : log::Level::Trace));
  auto lines = ring.lines();
  ASSERT_EQ(lines.size(), 500u);
  EXPECT_EQ(lines.front().message, "line i=1");
  EXPECT_EQ(lines.front().level, "WARN");
  EXPECT_EQ(lines.back().message, "line i=500");
  EXPECT_EQ(lines.back().level, "TRACE");
  EXPECT_EQ(lines.back().target, "brindlecast_lib");
  // Equal timestamps are allowed, since many pushes fall within one millisecond.
  for (std::size_t i = 1; i < lines.size(); ++i) EXPECT_LE(lines[i - 1].ts_ms, lines[i].ts_ms);
  // Copies share one ring.
  logs::LogBuffer copy = ring;
  // The ring is already full, so this push through the copy also evicts a line and the size stays
  // at 500.
  copy.push(event("shared"));
  EXPECT_EQ(ring.lines().back().message, "shared");
  EXPECT_EQ(ring.size(), 500u);
}

TEST(Logs, LinesCarryWallClockMilliseconds) {
  logs::LogBuffer ring;
  auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  ring.push(event("now"));
  auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  auto ts = static_cast<long long>(ring.lines().at(0).ts_ms);
  EXPECT_GE(ts, before);
  EXPECT_LE(ts, after);
}

TEST(Logs, DiagnosticsKeysInOrder) {
  logs::LogBuffer ring;
  ring.push(event("engine ready", {}, log::Level::Error));
  // The byte 0xff is not valid UTF-8. The JSON must still be valid text, so the byte comes out as
  // the replacement character U+FFFD, encoded as ef bf bd.
  std::string bad_dir = std::string("/tmp/data-\xff");
  std::string text = json::to_compact(logs::diagnostics(bad_dir, ring));
  std::string ts = std::to_string(ring.lines()[0].ts_ms);
  // Comparing the whole text fixes the key order as well as the values. Only the timestamp is
  // taken from the ring, because it is set at push time.
  EXPECT_EQ(
      text,
      "{\"os\":\"linux\",\"arch\":\"x86_64\",\"version\":\"0.1.0\",\"data_dir\":\"/tmp/"
      "data-\xef\xbf\xbd\","
      "\"logs\":[{\"ts_ms\":" +
          ts +
          ",\"level\":\"ERROR\",\"target\":\"brindlecast_lib\",\"message\":\"engine ready\"}]}");
}

TEST(Logs, ExportWritesHeaderAndLinesAndReplacesTheFile) {
  brindlecast_base::testing::TempDir dir;
  logs::LogBuffer ring;
  // An empty ring still exports successfully, with the header line alone.
  auto first = logs::export_logs(dir.path(), ring);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, dir.path() / "debug-log.txt");
  EXPECT_EQ(read_file(*first), "BrindleCast v0.1.0 linux x86_64\n");

  ring.push(event("engine ready"));
  ring.push(event("two\nlines", {{"n", 1}}, log::Level::Warn));
  // The second export goes to the same path. Had it appended, the header would appear twice in the
  // text compared below.
  auto second = logs::export_logs(dir.path(), ring);
  ASSERT_TRUE(second);
  auto lines = ring.lines();
  EXPECT_EQ(read_file(*second),
            "BrindleCast v0.1.0 linux x86_64\n" + std::to_string(lines[0].ts_ms) +
                " INFO brindlecast_lib: engine ready\n" + std::to_string(lines[1].ts_ms) +
                " WARN brindlecast_lib: two\nlines n=1\n");
}

TEST(Logs, ExportFailureIsTheSystemText) {
  brindlecast_base::testing::TempDir dir;
  logs::LogBuffer ring;
  // The directory gone is never created, so the export has to fail rather than make it, and the
  // error is the bare system text without the path.
  auto missing = logs::export_logs(dir.path() / "gone", ring);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");
}

TEST(Logs, StdoutLineHasTimeLevelTargetAndText) {
  // 1766122446123 ms is 1766122446 s plus 123 ms, which gives 05:34:06.123 in UTC. Two spaces
  // stand before WARN here, while the export file has one.
  EXPECT_EQ(logs::stdout_line(event("camera created", {{"camera", "default"}}, log::Level::Warn),
                              1766122446123ull),
            "2025-12-19T05:34:06.123Z  WARN brindlecast_lib: camera created camera=\"default\"");
}

TEST(Logs, InitInstallsTheRingOnce) {
  // Installation is process-wide, so this has to be the first init in the test process. A ring
  // from a later call receives no events.
  logs::LogBuffer ring = logs::init();
  BC_WARN("brindlecast_core::engine", "could not persist state", {"error", "disk full"});
  auto lines = ring.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().target, "brindlecast_core::engine");
  EXPECT_EQ(lines.back().message, "could not persist state error=\"disk full\"");
  EXPECT_EQ(lines.back().level, "WARN");

  testing::internal::CaptureStderr();
  // A second init reports on stderr and returns a separate ring that stays empty, while events
  // keep flowing to the first one.
  logs::LogBuffer second = logs::init();
  std::string err = testing::internal::GetCapturedStderr();
  BC_INFO("brindlecast_lib", "after");
  EXPECT_EQ(second.size(), 0u);
  EXPECT_EQ(ring.lines().back().message, "after");
  EXPECT_NE(err.find("already installed"), std::string::npos);
}
