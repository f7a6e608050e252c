// The transition preferences record: its reader and writer.
#include "config/transition_prefs.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "json/json.h"

namespace brindlecast_core::config {
namespace {

// Runs each text under both unknown-key policies and expects the same outcome: the record itself
// skips an extra key such as "colour", even when the caller asks for rejection.
TEST(TransitionPrefsJson, ReadsAndWrites) {
  struct Row {
    const char* json;
    // Empty marks a text that must fail to read.
    std::optional<TransitionPrefs> want;
  };
  // The style is required and must be a known word, a repeated key fails, and a time of -1 is
  // refused. An absent time and a null one both read as unset.
  const std::vector<Row> rows = {
      {R"({"style":"cut"})", TransitionPrefs{TransitionStyle::Cut, std::nullopt, std::nullopt}},
      {R"({"style":"track","dissolve_ms":400,"track_ms":null,"colour":"red"})",
       TransitionPrefs{TransitionStyle::Track, 400, std::nullopt}},
      {R"({"style":"auto","dissolve_ms":null,"track_ms":2500})",
       TransitionPrefs{TransitionStyle::Auto, std::nullopt, 2500}},
      {R"({"style":"dissolve"})",
       TransitionPrefs{TransitionStyle::Dissolve, std::nullopt, std::nullopt}},
      {R"({"dissolve_ms":400})", std::nullopt},
      {R"({"style":"wipe"})", std::nullopt},
      {R"({"style":"cut","style":"cut"})", std::nullopt},
      {R"({"style":"cut","track_ms":-1})", std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.json);
    for (auto policy : {json::Unknown::Skip, json::Unknown::Reject}) {
      const auto got = json::try_read_text<TransitionPrefs>(r.json, policy);
      if (r.want) {
        ASSERT_TRUE(got.has_value()) << got.error();
        EXPECT_EQ(*got, *r.want);
      } else {
        EXPECT_FALSE(got.has_value());
      }
    }
  }
  // An unset time is written as null instead of being left out, so all three keys appear in the
  // output.
  const TransitionPrefs prefs{TransitionStyle::Track, 400, std::nullopt};
  EXPECT_EQ(json::to_compact(prefs), R"({"style":"track","dissolve_ms":400,"track_ms":null})");
  EXPECT_EQ(json::to_pretty(prefs),
            "{\n  \"style\": \"track\",\n  \"dissolve_ms\": 400,\n  \"track_ms\": null\n}");
}

}  // namespace
}  // namespace brindlecast_core::config
