/*
 * Checks how a KeyingSettings record becomes JSON text and comes back. Text goes through read,
 * which lets unknown members pass, while an already parsed value goes through keying_from_value;
 * both return a Result holding a record or an error. Reading and range checking are separate
 * steps, so a record can be read without error and still fail validate. The writers are compared
 * by exact text, which pins member order and number format as well as values.
 */
#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "json/json.h"
#include "keying/keying_settings.h"

namespace brindlecast_core::keying {
namespace {

Result<KeyingSettings> read(const std::string& text) {
  return json::try_read_text<KeyingSettings>(text, json::Unknown::Skip);
}

TEST(KeyingJson, DefaultRecordInBothWriters) {
  // Whole floats keep a decimal point (1.0) while the integer seg_every has none, and enums are
  // written in lower case. Reordering members or changing the number format breaks this comparison
  // even if reading still works.
  const std::string pretty =
      "{\n"
      "  \"auto_keying\": true,\n"
      "  \"edge_softness\": 0.3,\n"
      "  \"mask_stabilization\": 0.5,\n"
      "  \"x\": 0.5,\n"
      "  \"y\": 0.5,\n"
      "  \"scale\": 1.0,\n"
      "  \"fallback\": \"original\",\n"
      "  \"seg_quality\": \"fast\",\n"
      "  \"seg_every\": 1\n"
      "}";
  const std::string compact =
      "{\"auto_keying\":true,\"edge_softness\":0.3,\"mask_stabilization\":0.5,\"x\":0.5,"
      "\"y\":0.5,\"scale\":1.0,\"fallback\":\"original\",\"seg_quality\":\"fast\",\"seg_every\":1}";
  EXPECT_EQ(json::to_pretty(KeyingSettings{}), pretty);
  EXPECT_EQ(json::to_compact(KeyingSettings{}), compact);
  for (const std::string& text : {pretty, compact}) {
    const auto r = read(text);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, KeyingSettings{});
  }
}

TEST(KeyingJson, RoundTripOfAChangedRecord) {
  KeyingSettings k;
  k.auto_keying = false;
  // This value lies above the limit of 1 that validate sets, so the round trip also shows that
  // neither writing nor reading checks ranges. All eight digits are needed: 1.777778 would read
  // back as a different float.
  k.edge_softness = 1.7777778f;
  k.mask_stabilization = 0.0f;
  k.x = 1.0f;
  k.y = 0.1f;
  k.scale = 2.5f;
  k.fallback = Fallback::Hide;
  k.seg_quality = SegQuality::Balanced;
  // The largest 32-bit value, 2^32 - 1; one more is among the rejected inputs below.
  k.seg_every = 4294967295u;
  const std::string compact = json::to_compact(k);
  EXPECT_EQ(compact,
            "{\"auto_keying\":false,\"edge_softness\":1.7777778,\"mask_stabilization\":0.0,"
            "\"x\":1.0,\"y\":0.1,\"scale\":2.5,\"fallback\":\"hide\",\"seg_quality\":\"balanced\","
            "\"seg_every\":4294967295}");
  for (const std::string& text : {compact, json::to_pretty(k)}) {
    const auto r = read(text);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, k);
    EXPECT_EQ(json::to_compact(*r), compact);
  }
}

TEST(KeyingJson, MissingMembersTakeTheirOwnDefaults) {
  const auto empty = read("{}");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, KeyingSettings{});

  // An integer literal is accepted for a float member, and an unknown member is skipped together
  // with its nested contents.
  const auto some = read(R"({"seg_quality": "balanced", "edge_softness": 1, "extra": [1, {}]})");
  ASSERT_TRUE(some.ok()) << some.error();
  KeyingSettings want;
  want.seg_quality = SegQuality::Balanced;
  want.edge_softness = 1.0f;
  EXPECT_EQ(*some, want);
  EXPECT_TRUE(some->validate().ok());
}

TEST(KeyingJson, HugeFloatReadsAsInfinityAndFailsValidation) {
  // The largest float is about 3.4e38, so 1e39 overflows to infinity instead of failing the read;
  // only validate turns it down.
  const auto r = read(R"({"scale": 1e39})");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(std::isinf(r->scale));
  const auto v = r->validate();
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().text(), "keying settings out of range: " + r->printed());
}

TEST(KeyingJson, RejectedInputs) {
  // Enum names are case sensitive, null does not count as absent, and seg_every takes only plain
  // integer literals, so 2.0 and 1e0 fail although their values are whole. A repeated member fails
  // even when both values agree or the name is unknown, so skipping unknown members does not skip
  // the duplicate check.
  const char* cases[] = {
      R"({"seg_quality": "Fast"})",      R"({"fallback": "none"})",  R"({"fallback": 0})",
      R"({"auto_keying": 1})",           R"({"auto_keying": null})", R"({"edge_softness": null})",
      R"({"edge_softness": "0.3"})",     R"({"seg_every": -1})",     R"({"seg_every": 4294967296})",
      R"({"seg_every": 2.0})",           R"({"seg_every": 1e0})",    R"({"x": 0.5, "x": 0.5})",
      R"({"unknown": 1, "unknown": 2})", R"([true, 0.3])",           R"(null)",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(read(text).ok());
  }
}

TEST(KeyingJson, ReadFromAParsedValue) {
  const auto ok = keying_from_value(json::parse(R"({"seg_every": 3})"));
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok->seg_every, 3u);
  const auto bad = keying_from_value(json::parse(R"({"seg_quality": "Fast"})"));
  ASSERT_FALSE(bad.ok());
  // The error must name the member and list the spellings it accepts, not just say that reading
  // failed.
  EXPECT_NE(bad.error().find("seg_quality"), std::string::npos) << bad.error();
  EXPECT_NE(bad.error().find("\"fast\", \"balanced\""), std::string::npos) << bad.error();
}

}  // namespace
}  // namespace brindlecast_core::keying
