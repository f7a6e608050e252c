/*
 * Pins the default values of KeyingSettings, what reset keeps, and which values validate accepts.
 * The limit test runs a table of small changes, each applied to a fresh default record, so a
 * failure points at one limit. When validate refuses a record, its error carries the output of
 * printed, so the wording of printed is part of what callers see and is compared exactly here.
 */
#include "keying/keying_settings.h"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace brindlecast_core::keying {
namespace {

TEST(KeyingSettings, DefaultRecord) {
  const KeyingSettings k;
  EXPECT_TRUE(k.auto_keying);
  EXPECT_EQ(k.edge_softness, 0.3f);
  EXPECT_EQ(k.mask_stabilization, 0.5f);
  EXPECT_EQ(k.x, 0.5f);
  EXPECT_EQ(k.y, 0.5f);
  EXPECT_EQ(k.scale, 1.0f);
  EXPECT_EQ(k.fallback, Fallback::Original);
  EXPECT_EQ(k.seg_quality, SegQuality::Fast);
  EXPECT_EQ(k.seg_every, 1u);
  EXPECT_TRUE(k.validate().ok());
}

TEST(KeyingSettings, ResetKeepsSegmentationQualityAndRate) {
  KeyingSettings k;
  k.auto_keying = false;
  k.edge_softness = 0.9f;
  k.x = 0.1f;
  k.scale = 2.0f;
  k.fallback = Fallback::Hide;
  k.seg_quality = SegQuality::Balanced;
  k.seg_every = 3;
  KeyingSettings want;
  // Only the two segmentation fields survive a reset; the other changed fields must return to
  // their defaults, for example edge_softness from 0.9 to 0.3.
  want.seg_quality = SegQuality::Balanced;
  want.seg_every = 3;
  EXPECT_EQ(k.reset(), want);
  EXPECT_EQ(KeyingSettings{}.reset(), KeyingSettings{});
}

struct LimitCase {
  const char* what;
  // A plain function pointer, so the lambdas in the table cannot capture anything. They can still
  // use kInf and kNaN because those are constants at namespace scope.
  void (*change)(KeyingSettings&);
  bool valid;
};

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(KeyingSettings, LimitsAtTheirBoundaries) {
  // Limits are inclusive: 0 to 1 for edge_softness, mask_stabilization, x and y, 0.1 to 3 for
  // scale, and 1 to 4 for seg_every. The nextafter and denorm_min cases sit one float step outside
  // a limit, so a check with a tolerance would fail them. NaN needs its own case because every
  // ordered comparison with it is false: a test written as "below 0 or above 1" would let it
  // through.
  const LimitCase cases[] = {
      {"edge_softness 0", [](KeyingSettings& k) { k.edge_softness = 0.0f; }, true},
      {"edge_softness 1", [](KeyingSettings& k) { k.edge_softness = 1.0f; }, true},
      {"edge_softness just above 1",
       [](KeyingSettings& k) { k.edge_softness = std::nextafter(1.0f, 2.0f); }, false},
      {"edge_softness just below 0",
       [](KeyingSettings& k) { k.edge_softness = -std::numeric_limits<float>::denorm_min(); },
       false},
      {"edge_softness NaN", [](KeyingSettings& k) { k.edge_softness = kNaN; }, false},
      {"mask_stabilization 1", [](KeyingSettings& k) { k.mask_stabilization = 1.0f; }, true},
      {"mask_stabilization 1.01", [](KeyingSettings& k) { k.mask_stabilization = 1.01f; }, false},
      {"x 0", [](KeyingSettings& k) { k.x = 0.0f; }, true},
      {"x -0.1", [](KeyingSettings& k) { k.x = -0.1f; }, false},
      {"y 1", [](KeyingSettings& k) { k.y = 1.0f; }, true},
      {"y infinite", [](KeyingSettings& k) { k.y = kInf; }, false},
      {"scale 0.1", [](KeyingSettings& k) { k.scale = 0.1f; }, true},
      {"scale 3", [](KeyingSettings& k) { k.scale = 3.0f; }, true},
      {"scale 0.09", [](KeyingSettings& k) { k.scale = 0.09f; }, false},
      {"scale just below 0.1f", [](KeyingSettings& k) { k.scale = std::nextafter(0.1f, 0.0f); },
       false},
      {"scale 3.01", [](KeyingSettings& k) { k.scale = 3.01f; }, false},
      {"scale infinite", [](KeyingSettings& k) { k.scale = kInf; }, false},
      {"seg_every 1", [](KeyingSettings& k) { k.seg_every = 1; }, true},
      {"seg_every 4", [](KeyingSettings& k) { k.seg_every = 4; }, true},
      {"seg_every 0", [](KeyingSettings& k) { k.seg_every = 0; }, false},
      {"seg_every 5", [](KeyingSettings& k) { k.seg_every = 5; }, false},
      {"unchecked fields",
       [](KeyingSettings& k) {
         // These three fields have no limits, so changing them all at once must leave the record
         // valid.
         k.auto_keying = false;
         k.fallback = Fallback::Hide;
         k.seg_quality = SegQuality::Balanced;
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new record for each case keeps one bad value from leaking into the next.
    KeyingSettings k;
    c.change(k);
    const auto r = k.validate();
    EXPECT_EQ(r.ok(), c.valid);
    if (!r.ok()) {
      EXPECT_EQ(r.error().kind(), error::ErrorKind::Invalid);
      EXPECT_EQ(r.error().text(), "keying settings out of range: " + k.printed());
    }
  }
}

TEST(KeyingSettings, MessagePrintsTheWholeRecord) {
  KeyingSettings k;
  k.auto_keying = false;
  // Three fields are out of range here, yet the error is a single message with the whole record,
  // not one message per field.
  k.edge_softness = kInf;
  k.scale = 3.01f;
  k.fallback = Fallback::Hide;
  k.seg_quality = SegQuality::Balanced;
  k.seg_every = 0;
  const auto r = k.validate();
  ASSERT_FALSE(r.ok());
  // message puts the "invalid argument: " prefix for the error kind before what text returns.
  // Enums print as Hide and Balanced here, unlike the lower case names in the JSON.
  EXPECT_EQ(r.error().message(),
            "invalid argument: keying settings out of range: KeyingSettings { auto_keying: false, "
            "edge_softness: inf, mask_stabilization: 0.5, x: 0.5, y: 0.5, scale: 3.01, "
            "fallback: Hide, seg_quality: Balanced, seg_every: 0 }");
  EXPECT_EQ(KeyingSettings{}.printed(),
            "KeyingSettings { auto_keying: true, edge_softness: 0.3, mask_stabilization: 0.5, "
            "x: 0.5, y: 0.5, scale: 1.0, fallback: Original, seg_quality: Fast, seg_every: 1 }");
}

}  // namespace
}  // namespace brindlecast_core::keying
