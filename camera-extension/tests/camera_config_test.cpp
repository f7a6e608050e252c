/*
 * Pins down how camera configurations are read from and written to JSON text, and how the values
 * in them (placeholder colour, UUID, size and rate) are interpreted. The table tests run rows of
 * inputs through one function and put the failing input in the message. Most decoding tests splice
 * a variation into one valid entry, while the writer tests feed their output back through the
 * decoder, which holds both sides to the same format. The tests share no mutable state, so they
 * can run in any order.
 */
#include "extension_config/camera_config.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace brindlecast_extension {
namespace {

// `extra` lands just before the closing brace, so it must be empty or start with a comma, as in
// `,"running":true`. The result is a bare object; callers add the list's brackets.
std::string entry(const std::string& extra) {
  return R"({"id":"cam","name":"Cam","uuid":"8068CC6B-4E07-4652-B209-09CA6B99AAE5","width":640,"height":360,"fps":30)" +
         extra + "}";
}

// Decoding is all or nothing: one bad entry after a good one fails the whole list, so a caller
// never receives part of it. Known keys are strict in type, spelling and number form; 1280.0 and
// 1e3 are refused although both are whole values.
TEST(CameraConfig, DecodingRules) {
  struct Case {
    const char* what;
    std::string text;
    bool valid;
    std::size_t count;
  };
  // Decoding checks form, not meaning: the uuid "x" passes, and so do two entries with the same
  // id. Such values have to be judged later, by parse_uuid and within_device_bounds for example.
  const Case cases[] = {
      {"empty list", "[]", true, 0},
      {"white space around", " \n[ ]\t", true, 0},
      {"one entry", "[" + entry("") + "]", true, 1},
      {"extra key ignored", "[" + entry(R"(,"running":true)") + "]", true, 1},
      {"placeholder null", "[" + entry(R"(,"placeholder":null)") + "]", true, 1},
      {"placeholder text", "[" + entry(R"(,"placeholder":"#00ff00")") + "]", true, 1},
      {"keys in any order", R"([{"fps":24,"width":1,"uuid":"x","name":"n","id":"a","height":2}])",
       true, 1},
      {"two entries", "[" + entry("") + "," + entry("") + "]", true, 2},
      {"width as text only",
       R"([{"id":"a","name":"n","uuid":"u","width":"1280","height":720,"fps":30}])", false, 0},
      {"width with a fraction",
       R"([{"id":"a","name":"n","uuid":"u","width":1280.0,"height":720,"fps":30}])", false, 0},
      {"width with an exponent",
       R"([{"id":"a","name":"n","uuid":"u","width":1e3,"height":720,"fps":30}])", false, 0},
      {"missing fps", R"([{"id":"a","name":"n","uuid":"u","width":1,"height":2}])", false, 0},
      {"key in another case", R"([{"ID":"a","name":"n","uuid":"u","width":1,"height":2,"fps":3}])",
       false, 0},
      {"id as a number", R"([{"id":1,"name":"n","uuid":"u","width":1,"height":2,"fps":3}])", false,
       0},
      {"name null", R"([{"id":"a","name":null,"uuid":"u","width":1,"height":2,"fps":3}])", false,
       0},
      {"placeholder as a number", "[" + entry(R"(,"placeholder":255)") + "]", false, 0},
      {"one bad entry spoils the list", "[" + entry("") + R"(,{"id":"b"}])", false, 0},
      {"key given twice",
       R"([{"id":"a","id":"b","name":"n","uuid":"u","width":1,"height":2,"fps":3}])", false, 0},
      {"not an array", entry(""), false, 0},
      {"entry not an object", "[1]", false, 0},
      {"not JSON", "[{", false, 0},
      {"empty text", "", false, 0},
      {"invalid UTF-8 in a string",
       "[{\"id\":\"a\xff\",\"name\":\"n\",\"uuid\":\"u\",\"width\":1,\"height\":2,\"fps\":3}]",
       false, 0},
  };
  for (const auto& c : cases) {
    auto r = decode_list(c.text);
    EXPECT_EQ(r.ok(), c.valid) << c.what;
    // The count is compared only after a success, so the 0 in the invalid rows is just a filler.
    if (r.ok()) {
      EXPECT_EQ(r->size(), c.count) << c.what;
    }
  }
}

TEST(CameraConfig, DecodesEveryField) {
  auto r = decode_list("[" + entry(R"(,"placeholder":"#102030")") + "]");
  ASSERT_TRUE(r.ok());
  const CameraConfig want{"cam", "Cam",    "8068CC6B-4E07-4652-B209-09CA6B99AAE5", 640, 360,
                          30,    "#102030"};
  EXPECT_EQ(r->at(0), want);
}

// A missing key and an explicit null both mean no placeholder and compare equal. "#000000" differs
// from them although placeholder_colour gives black for all three: equality is about the
// configuration, not the picture.
TEST(CameraConfig, EqualityCountsAnAbsentPlaceholder) {
  auto missing = decode_list("[" + entry("") + "]");
  auto null = decode_list("[" + entry(R"(,"placeholder":null)") + "]");
  auto black = decode_list("[" + entry(R"(,"placeholder":"#000000")") + "]");
  ASSERT_TRUE(missing.ok() && null.ok() && black.ok());
  EXPECT_EQ(missing->at(0), null->at(0));
  EXPECT_NE(missing->at(0), black->at(0));
  CameraConfig other = missing->at(0);
  other.fps = 24;
  EXPECT_NE(missing->at(0), other);
}

TEST(CameraConfig, RecordWriterUsesFieldOrderAndWritesAPresentPlaceholderOnly) {
  // The quotes in the name make the writer's escaping part of the check.
  CameraConfig c{"a", "Cam \"1\"", "u", 1280, 720, 30, std::nullopt};
  EXPECT_EQ(encode(c),
            R"({"id":"a","name":"Cam \"1\"","uuid":"u","width":1280,"height":720,"fps":30})");
  c.placeholder = "#ff0000";
  EXPECT_EQ(
      encode(c),
      R"({"id":"a","name":"Cam \"1\"","uuid":"u","width":1280,"height":720,"fps":30,"placeholder":"#ff0000"})");
  // The decoder takes lists only, so the single record needs brackets around it.
  auto back = decode_list("[" + encode(c) + "]");
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->at(0), c);
}

// Unlike encode, this form orders the keys alphabetically and leaves the placeholder out even
// where a camera has one. The colour is therefore lost on the way back: the second camera goes in
// with "#ffffff" and returns without any.
TEST(CameraConfig, ControlTextIsTheApplicationsFixedForm) {
  std::vector<CameraConfig> cams{baseConfig(), CameraConfig{"b", "B", "u", 1, 2, 3, "#ffffff"}};
  const std::string text = control_text(cams);
  EXPECT_EQ(
      text,
      R"([{"fps":30,"height":720,"id":"default","name":"BrindleCast Camera","uuid":"8068CC6B-4E07-4652-B209-09CA6B99AAE5","width":1280},)"
      R"({"fps":3,"height":2,"id":"b","name":"B","uuid":"u","width":1}])");
  auto back = decode_list(text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->at(0), baseConfig());
  EXPECT_FALSE(back->at(1).placeholder);
  EXPECT_EQ(control_text({}), "[]");
}

TEST(CameraConfig, PlaceholderColour) {
  struct Case {
    std::optional<std::string> text;
    Rgb want;
  };
  // Only "#" and exactly six hex digits count. "#+0ff00" would come out as {0, 255, 0} from a
  // number parser that accepts a sign, and "#00ff0g" likewise from one that stops at the first bad
  // character; both must give black.
  const Case cases[] = {
      {"#00ff00", {0, 255, 0}},
      {"#00FF00", {0, 255, 0}},
      {"#102030", {0x10, 0x20, 0x30}},
      {"#FfEeDd", {0xff, 0xee, 0xdd}},
      {std::nullopt, {0, 0, 0}},
      {"00ff00", {0, 0, 0}},
      {"#0f0", {0, 0, 0}},
      {"#00ff00 ", {0, 0, 0}},
      {"#gghhii", {0, 0, 0}},
      {"#00ff0g", {0, 0, 0}},
      {"#+0ff00", {0, 0, 0}},
      {"", {0, 0, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(placeholder_colour(c.text), c.want) << c.text.value_or("(absent)");
  }
}

TEST(CameraConfig, UuidParsingAndUpperCaseText) {
  const auto lower = parse_uuid("8068cc6b-4e07-4652-b209-09ca6b99aae5");
  const auto upper = parse_uuid("8068CC6B-4E07-4652-B209-09CA6B99AAE5");
  ASSERT_TRUE(lower && upper);
  EXPECT_EQ(*lower, *upper);
  EXPECT_EQ(lower->text(), "8068CC6B-4E07-4652-B209-09CA6B99AAE5");
  // Bytes follow the order of the text: the first pair, 80, is byte 0 and the last, E5, is byte
  // 15.
  EXPECT_EQ(lower->bytes[0], 0x80);
  EXPECT_EQ(lower->bytes[15], 0xE5);
  // Each text breaks one rule: empty, no hyphens, a digit short, a trailing space, braces, an
  // underscore for the last hyphen, G as a digit.
  for (const char* bad :
       {"", "8068CC6B4E074652B20909CA6B99AAE5", "8068CC6B-4E07-4652-B209-09CA6B99AAE",
        "8068CC6B-4E07-4652-B209-09CA6B99AAE5 ", "{8068CC6B-4E07-4652-B209-09CA6B99AAE5}",
        "8068CC6B-4E07-4652-B209_09CA6B99AAE5", "8068CC6G-4E07-4652-B209-09CA6B99AAE5"}) {
    EXPECT_FALSE(parse_uuid(bad)) << bad;
  }
}

TEST(CameraConfig, DeviceBounds) {
  struct Case {
    std::int64_t w, h, fps;
    bool ok;
  };
  // The limits are inclusive, 1 to 3840 by 1 to 2160 at 1 to 60, and each failing row breaks just
  // one of them.
  const Case cases[] = {{1, 1, 1, true},        {3840, 2160, 60, true}, {0, 720, 30, false},
                        {3841, 720, 30, false}, {1280, 0, 30, false},   {1280, 2161, 30, false},
                        {1280, 720, 0, false},  {1280, 720, 61, false}, {-1280, 720, 30, false}};
  for (const auto& c : cases) {
    CameraConfig cfg = baseConfig();
    cfg.width = c.w;
    cfg.height = c.h;
    cfg.fps = c.fps;
    EXPECT_EQ(within_device_bounds(cfg), c.ok) << c.w << "x" << c.h << "@" << c.fps;
  }
}

TEST(CameraConfig, SharedConstants) {
  EXPECT_EQ(baseDeviceUUID().text(), "8068CC6B-4E07-4652-B209-09CA6B99AAE5");
  const CameraConfig& b = baseConfig();
  EXPECT_EQ(b, (CameraConfig{"default", "BrindleCast Camera",
                             "8068CC6B-4E07-4652-B209-09CA6B99AAE5", 1280, 720, 30, std::nullopt}));
  EXPECT_EQ(controlProperty.selector, 0x76636366u);
  EXPECT_EQ(controlProperty.scope, 0x676C6F62u);
  EXPECT_EQ(controlProperty.element, 0u);
  EXPECT_EQ(controlProperty.initial_value, "[]");
  // The interface's form of a custom property: "4cc_", selector, "_", scope, "_", element.
  auto four = [](std::uint32_t v) {
    // The highest byte gives the first character.
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 8), static_cast<char>(v)};
  };
  char element[8];
  // Padding to four digits turns element 0 into "0000".
  std::snprintf(element, sizeof element, "%04u", controlProperty.element);
  EXPECT_EQ(controlProperty.name, "4cc_" + four(controlProperty.selector) + "_" +
                                      four(controlProperty.scope) + "_" + element);
}

}  // namespace
}  // namespace brindlecast_extension
