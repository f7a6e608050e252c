/*
 * Pins down the JSON form of a camera, its composition and its layers, in both directions. A
 * sample value is compared with two fixed texts, one pretty and one compact, then read back and
 * written again, so writer and reader are held to each other as well as to the text. The remaining
 * tests probe the reader alone: which members may be left out, which spellings and number forms
 * are refused, and what the error says. Readers return a result that is checked with ok() before
 * the value is used.
 */
#include "config/camera.h"

#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "config/json_io.h"
#include "json/json.h"

namespace brindlecast_core::config {
namespace {

// The first layer moves crop, fit, visible and opacity away from their defaults, while the second
// leaves them untouched. The expected texts therefore show that default values are written out and
// not omitted.
CameraSpec sample_camera() {
  CameraSpec c;
  c.config = {"default", "BrindleCast Camera", 1280, 720, 30};
  c.composition.background = {0, 128, 255};
  Layer l;
  l.id = "main";
  l.source_id = "renderer";
  l.rect = {0.0f, 0.25f, 1.0f, 0.5f};
  l.crop = {0.1f, 0.0f, 0.8f, 1.7777778f};
  l.fit = Fit::Cover;
  l.visible = false;
  l.opacity = 0.3f;
  c.composition.layers.push_back(l);
  Layer pip;
  pip.id = "pip";
  pip.source_id = "cam";
  pip.rect = {0.75f, 0.75f, 0.25f, 0.25f};
  c.composition.layers.push_back(pip);
  c.running = true;
  return c;
}

// The layout itself is under test: two spaces per level, one array element per line and no newline
// at the end. The members of config sit at the top level beside composition, not in an object of
// their own. Floats keep a decimal point even when whole (1.0), while integers have none (1280).
const char* kSamplePretty =
    "{\n"
    "  \"id\": \"default\",\n"
    "  \"name\": \"BrindleCast Camera\",\n"
    "  \"width\": 1280,\n"
    "  \"height\": 720,\n"
    "  \"fps\": 30,\n"
    "  \"composition\": {\n"
    "    \"background\": [\n"
    "      0,\n"
    "      128,\n"
    "      255\n"
    "    ],\n"
    "    \"layers\": [\n"
    "      {\n"
    "        \"id\": \"main\",\n"
    "        \"source_id\": \"renderer\",\n"
    "        \"rect\": {\n"
    "          \"x\": 0.0,\n"
    "          \"y\": 0.25,\n"
    "          \"w\": 1.0,\n"
    "          \"h\": 0.5\n"
    "        },\n"
    "        \"crop\": {\n"
    "          \"x\": 0.1,\n"
    "          \"y\": 0.0,\n"
    "          \"w\": 0.8,\n"
    "          \"h\": 1.7777778\n"
    "        },\n"
    "        \"fit\": \"cover\",\n"
    "        \"visible\": false,\n"
    "        \"opacity\": 0.3\n"
    "      },\n"
    "      {\n"
    "        \"id\": \"pip\",\n"
    "        \"source_id\": \"cam\",\n"
    "        \"rect\": {\n"
    "          \"x\": 0.75,\n"
    "          \"y\": 0.75,\n"
    "          \"w\": 0.25,\n"
    "          \"h\": 0.25\n"
    "        },\n"
    "        \"crop\": {\n"
    "          \"x\": 0.0,\n"
    "          \"y\": 0.0,\n"
    "          \"w\": 1.0,\n"
    "          \"h\": 1.0\n"
    "        },\n"
    "        \"fit\": \"contain\",\n"
    "        \"visible\": true,\n"
    "        \"opacity\": 1.0\n"
    "      }\n"
    "    ]\n"
    "  },\n"
    "  \"running\": true\n"
    "}";

// The same members in the same order as in the pretty text, without white space. The adjacent raw
// strings join into one line, so a space added inside a piece would break the comparison.
const char* kSampleCompositionCompact =
    R"({"background":[0,128,255],"layers":[)"
    R"({"id":"main","source_id":"renderer","rect":{"x":0.0,"y":0.25,"w":1.0,"h":0.5},)"
    R"("crop":{"x":0.1,"y":0.0,"w":0.8,"h":1.7777778},"fit":"cover","visible":false,"opacity":0.3},)"
    R"({"id":"pip","source_id":"cam","rect":{"x":0.75,"y":0.75,"w":0.25,"h":0.25},)"
    R"("crop":{"x":0.0,"y":0.0,"w":1.0,"h":1.0},"fit":"contain","visible":true,"opacity":1.0}]})";

// Writing, reading and writing again catches a loss that equality of the values might not show,
// such as a changed number form.
TEST(CameraJson, CameraSpecPrettyFormByteForByte) {
  EXPECT_EQ(json::to_pretty(sample_camera()), kSamplePretty);
  const auto r = from_text<CameraSpec>(kSamplePretty);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, sample_camera());
  EXPECT_EQ(json::to_pretty(*r), kSamplePretty);
}

TEST(CameraJson, CompositionCompactFormByteForByte) {
  // Binding a const reference to a member of the returned temporary keeps the whole temporary
  // alive until the test ends. Passing it through a function that returns a reference would lose
  // that.
  const Composition& comp = sample_camera().composition;
  EXPECT_EQ(json::to_compact(comp), kSampleCompositionCompact);
  const auto r = from_value<Composition>(json::parse(kSampleCompositionCompact));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, comp);
  EXPECT_EQ(json::to_compact(*r), kSampleCompositionCompact);
  // A parsed document written again must match direct output, so the parsed value has to keep
  // member order and the difference between 0.0 and 0.
  EXPECT_EQ(json::write_pretty(json::parse(kSampleCompositionCompact)), json::to_pretty(comp));
  EXPECT_EQ(json::to_compact(Composition{}), R"({"background":[0,0,0],"layers":[]})");
}

TEST(CameraJson, CompactCameraSpecRoundTrips) {
  const std::string compact = json::to_compact(sample_camera());
  const auto r = from_text<CameraSpec>(compact);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(json::to_compact(*r), compact);
}

TEST(CameraJson, FloatsRoundTripThroughText) {
  // Awkward values for a decimal writer: fractions with no exact binary form, the largest float,
  // the smallest subnormal and negative zero. 16777217 is 2^24 + 1, which a float cannot hold, so
  // the literal is already 16777216.
  const float values[] = {0.1f, 1.0f / 3.0f, -2.5e-8f, 3.4028235e38f, 1e-45f, 16777217.0f, -0.0f};
  for (float v : values) {
    SCOPED_TRACE(v);
    Composition c;
    // Each value also goes in negated and halved, and as the opacity. Reading must therefore not
    // limit rectangles or opacity to the range 0 to 1.
    c.layers.push_back(Layer{"l", "s", {v, -v, v * 0.5f, 1.0f}, {}, Fit::Stretch, true, v});
    const auto r = from_text<Composition>(json::to_compact(c));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, c);
  }
}

// Only id, source_id and rect are given; the other four members take their defaults. The rect also
// shows that a float member accepts an integer such as 0 or 1.
TEST(CameraJson, LayerDefaults) {
  const auto r =
      from_text<Layer>(R"({"id":"a","source_id":"s","rect":{"x":0,"y":0,"w":0.5,"h":1}})");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->crop, (Rect{0.0f, 0.0f, 1.0f, 1.0f}));
  EXPECT_EQ(r->fit, Fit::Contain);
  EXPECT_TRUE(r->visible);
  EXPECT_EQ(r->opacity, 1.0f);
  EXPECT_EQ(r->rect, (Rect{0.0f, 0.0f, 0.5f, 1.0f}));
}

// Unknown members are skipped at each level tried here and are not kept, so the "z" of the first
// layer is gone when it is written again.
TEST(CameraJson, AcceptedVariations) {
  const auto opacity = from_text<Layer>(
      R"({"id":"a","source_id":"s","rect":{"x":0,"y":0,"w":1,"h":1},"opacity":1,"z":9})");
  ASSERT_TRUE(opacity.ok()) << opacity.error();
  EXPECT_EQ(opacity->opacity, 1.0f);
  EXPECT_EQ(json::to_compact(*opacity).find("\"z\""), std::string::npos);

  // Members may come in any order; the writer puts background first, this text puts it last.
  const auto empty = from_text<Composition>(R"({"layers":[],"background":[1,2,3]})");
  ASSERT_TRUE(empty.ok()) << empty.error();
  EXPECT_TRUE(empty->layers.empty());

  const auto stopped =
      from_text<CameraSpec>(R"({"id":"c","name":"n","width":1,"height":2,"fps":3,"extra":true,)"
                            R"("composition":{"background":[0,0,0],"layers":[]}})");
  ASSERT_TRUE(stopped.ok()) << stopped.error();
  // A camera without "running" reads as stopped.
  EXPECT_FALSE(stopped->running);
  EXPECT_EQ(stopped->config, (VirtualCameraConfig{"c", "n", 1, 2, 3}));

  // Read on its own, the config takes its five members and ignores "composition", even though 5 is
  // no valid composition. The limits are those of the type: 4294967295 is the largest 32-bit
  // value, and a height of 0 and an empty name are accepted.
  const auto config = from_value<VirtualCameraConfig>(json::parse(
      R"({"fps":4294967295,"height":0,"width":1920,"name":"","id":"x","composition":5})"));
  ASSERT_TRUE(config.ok()) << config.error();
  EXPECT_EQ(*config, (VirtualCameraConfig{"x", "", 1920, 0, 4294967295u}));
}

// Each case breaks one rule in otherwise valid text. The fragments carry no outer braces, so a
// case can add or repeat a member before closing the object. The loops use EXPECT, so one wrongly
// accepted case does not hide the others, and the trace gives its name.
TEST(CameraJson, RejectedInputs) {
  const std::string rect = R"("rect":{"x":0,"y":0,"w":1,"h":1})";
  const std::string layer = R"("id":"a","source_id":"s",)" + rect;
  const std::string comp = R"("composition":{"background":[0,0,0],"layers":[]})";
  const std::string cam = R"("id":"c","name":"n","width":1280,"height":720,"fps":30)";
  struct Case {
    const char* what;
    std::string text;
  };
  // Null is not the same as absent: crop, fit, visible and opacity may be left out but not set to
  // null. Fit names are matched with their case, and a repeated key fails at the layer's level as
  // well as inside rect.
  const Case layers[] = {
      {"opacity null", "{" + layer + R"(,"opacity":null})"},
      {"crop null", "{" + layer + R"(,"crop":null})"},
      {"fit null", "{" + layer + R"(,"fit":null})"},
      {"visible null", "{" + layer + R"(,"visible":null})"},
      {"crop incomplete", "{" + layer + R"(,"crop":{"x":0,"y":0,"w":1}})"},
      {"fit capitalised", "{" + layer + R"(,"fit":"Cover"})"},
      {"fit unknown", "{" + layer + R"(,"fit":"fill"})"},
      {"opacity string", "{" + layer + R"(,"opacity":"1"})"},
      {"visible number", "{" + layer + R"(,"visible":1})"},
      {"no rect", R"({"id":"a","source_id":"s"})"},
      {"no source_id", "{\"id\":\"a\"," + rect + "}"},
      {"rect x null", R"({"id":"a","source_id":"s","rect":{"x":null,"y":0,"w":1,"h":1}})"},
      {"repeated key", "{" + layer + R"(,"id":"b"})"},
      {"repeated rect key", R"({"id":"a","source_id":"s","rect":{"x":0,"x":0,"y":0,"w":1,"h":1}})"},
  };
  for (const auto& c : layers) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(from_text<Layer>(c.text).ok());
  }
  // A background is exactly three integers from 0 to 255. 1.0 is refused for its form although its
  // value is whole, and one bad layer fails the whole composition.
  const Case comps[] = {
      {"background of two", R"({"background":[0,0],"layers":[]})"},
      {"background of four", R"({"background":[0,0,0,0],"layers":[]})"},
      {"background 256", R"({"background":[256,0,0],"layers":[]})"},
      {"background -1", R"({"background":[-1,0,0],"layers":[]})"},
      {"background 0.5", R"({"background":[0.5,0,0],"layers":[]})"},
      {"background 1.0", R"({"background":[1.0,0,0],"layers":[]})"},
      {"background null", R"({"background":null,"layers":[]})"},
      {"no background", R"({"layers":[]})"},
      {"no layers", R"({"background":[0,0,0]})"},
      {"layers null", R"({"background":[0,0,0],"layers":null})"},
      {"bad layer", R"({"background":[0,0,0],"layers":[{"id":"a"}]})"},
  };
  for (const auto& c : comps) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(from_text<Composition>(c.text).ok());
  }
  // 4294967296 is one more than 32 bits can hold. Repeats are refused even when both copies are
  // identical, as with composition, and also for members that belong to the inner config, as with
  // id.
  const Case cams[] = {
      {"width 1280.0",
       R"({"id":"c","name":"n","width":1280.0,"height":720,"fps":30,)" + comp + "}"},
      {"width negative",
       R"({"id":"c","name":"n","width":-1280,"height":720,"fps":30,)" + comp + "}"},
      {"height too large",
       R"({"id":"c","name":"n","width":1280,"height":4294967296,"fps":30,)" + comp + "}"},
      {"no fps", R"({"id":"c","name":"n","width":1280,"height":720,)" + comp + "}"},
      {"no composition", "{" + cam + "}"},
      {"running null", "{" + cam + "," + comp + R"(,"running":null})"},
      {"running twice", "{" + cam + "," + comp + R"(,"running":true,"running":false})"},
      {"id twice", "{" + cam + "," + comp + R"(,"id":"d"})"},
      {"composition twice", "{" + cam + "," + comp + "," + comp + "}"},
      {"name null", R"({"id":"c","name":null,"width":1,"height":1,"fps":1,)" + comp + "}"},
  };
  for (const auto& c : cams) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(from_text<CameraSpec>(c.text).ok());
  }
  // The integer rule holds for an already parsed value too, so the parser must keep 1280.0
  // distinct from 1280.
  EXPECT_FALSE(from_value<VirtualCameraConfig>(
                   json::parse(R"({"id":"c","name":"n","width":1280.0,"height":720,"fps":30})"))
                   .ok());
  EXPECT_FALSE(
      from_value<VirtualCameraConfig>(json::parse(R"({"id":"c","name":"n","width":1,"height":1})"))
          .ok());
}

TEST(CameraJson, MissingKeyIsNamed) {
  const auto r = from_text<CameraSpec>(
      R"({"id":"c","name":"n","width":1,"height":1,"composition":{"background":[0,0,0],"layers":[]}})");
  ASSERT_FALSE(r.ok());
  // The key is looked for with its quotes, so the message must name the member itself and not just
  // contain the letters.
  EXPECT_NE(r.error().find("\"fps\""), std::string::npos) << r.error();
}

// JSON has no infinity, so the writer puts null in its place. A float member does not accept null,
// so the text fails to load and does not turn into some other number.
TEST(CameraJson, NonFiniteFloatsAreWrittenAsNull) {
  Composition c;
  Layer l;
  l.rect.x = std::numeric_limits<float>::infinity();
  c.layers.push_back(l);
  const std::string text = json::to_compact(c);
  EXPECT_NE(text.find(R"("x":null)"), std::string::npos) << text;
  EXPECT_FALSE(from_text<Composition>(text).ok());
}

}  // namespace
}  // namespace brindlecast_core::config
