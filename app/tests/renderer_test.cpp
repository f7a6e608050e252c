// The renderer host's pure parts: the options record, the page address, the visibility rule, the
// statistics line, the reopen options and the overlay's position.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/json.h"
#include "lib/renderer.h"

namespace brindlecast_lib::commands {
// Declared by hand, so the parameter types here must match the definition or the test won't link.
int overlay_x(int monitor_width_px, double scale);
}

namespace brindlecast_lib {
namespace {

namespace json = brindlecast_core::json;

// Unknown::Skip lets a key such as extra pass without an error, as one case below relies on.
RendererOpts opts(const std::string& text) {
  return json::read_text<RendererOpts>(text, json::Unknown::Skip);
}

// The cases cover the visibility rule: visible=true wins even over placement hidden, and with
// visible=false the window counts as shown only for placement offscreen. An absent placement
// behaves like hidden. A null loop_mode reads like an absent one and gives raf.
TEST(RendererOptions, ReadRulesAndAddress) {
  struct Case {
    std::string text;
    std::uint32_t w, h;
    std::string url;
    bool shown;
  };
  const std::vector<Case> cases = {
      {R"({"visible":true,"no_nap":false})", 1280, 720,
       "renderer.html?w=1280&h=720&loop=raf&path=readpixels&bench=0&lose=0&probe=0", true},
      {R"({"visible":false,"no_nap":true,"loop_mode":"timer","probe":true,"bench_frames":120,"extra":1})",
       1920, 1080,
       "renderer.html?w=1920&h=1080&loop=timer&path=readpixels&bench=120&lose=0&probe=1", false},
      {R"({"visible":false,"no_nap":true,"placement":"offscreen","path":"bitmap","lose_after_s":3})",
       640, 360, "renderer.html?w=640&h=360&loop=raf&path=bitmap&bench=0&lose=3&probe=0", true},
      {R"({"visible":false,"no_nap":true,"placement":"hidden","loop_mode":null})", 1280, 720,
       "renderer.html?w=1280&h=720&loop=raf&path=readpixels&bench=0&lose=0&probe=0", false},
      {R"({"visible":true,"no_nap":true,"placement":"hidden"})", 1280, 720,
       "renderer.html?w=1280&h=720&loop=raf&path=readpixels&bench=0&lose=0&probe=0", true},
  };
  for (const auto& c : cases) {
    const RendererOpts o = opts(c.text);
    EXPECT_EQ(renderer::url(o, c.w, c.h), c.url) << c.text;
    EXPECT_EQ(renderer::shown(o), c.shown) << c.text;
  }
}

// Skipping unknown keys doesn't relax the rest: visible and no_nap must both be there, a key may
// appear once, and nothing may follow the closing brace.
TEST(RendererOptions, RequiredKeysAndRepeatedKeysAreErrors) {
  EXPECT_FALSE(json::try_read_text<RendererOpts>(R"({"visible":true})", json::Unknown::Skip));
  EXPECT_FALSE(json::try_read_text<RendererOpts>(R"({"no_nap":true})", json::Unknown::Skip));
  EXPECT_FALSE(json::try_read_text<RendererOpts>(
      R"({"visible":true,"no_nap":true,"visible":false})", json::Unknown::Skip));
  EXPECT_FALSE(json::try_read_text<RendererOpts>(R"({"visible":true,"no_nap":true} x)",
                                                 json::Unknown::Skip));
}

TEST(RendererOptions, TheStartUpThreadReopensHiddenOffscreenOnTheTimer) {
  // The address carries the loop mode but neither no_nap nor the placement, so those two are
  // checked on the record itself.
  const RendererOpts o = renderer::reopen_options();
  EXPECT_EQ(renderer::url(o, 1280, 720),
            "renderer.html?w=1280&h=720&loop=timer&path=readpixels&bench=0&lose=0&probe=0");
  EXPECT_TRUE(o.no_nap);
  EXPECT_EQ(o.placement, "offscreen");
}

TEST(RendererStats, OneCompactLineWithTimeFirst) {
  brindlecast_core::ingest::IngestStats stats;
  stats.accepted = 3;
  const std::string line = renderer::stats_line(1700000000123, stats);
  // rfind with position 0 tests for a prefix, which leaves the later statistics fields free to
  // change. The closing newline and the absence of spaces keep each record to one compact line.
  EXPECT_EQ(line.rfind("{\"ts_ms\":1700000000123,\"stats\":{\"accepted\":3,", 0), 0u) << line;
  EXPECT_EQ(line.back(), '\n');
  EXPECT_EQ(line.find(' '), std::string::npos);
}

// The width is turned into logical points before centring: 2880 / 2.0 = 1440 and (1440 - 300) / 2
// = 570. At scale 1.0, (1920 - 300) / 2 = 810, so both cases imply an overlay 300 points wide.
TEST(Overlay, CentredOnThePrimaryMonitorInLogicalPoints) {
  EXPECT_EQ(commands::overlay_x(2880, 2.0), 570);
  EXPECT_EQ(commands::overlay_x(1920, 1.0), 810);
}

}  // namespace
}  // namespace brindlecast_lib
