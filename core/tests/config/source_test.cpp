/*
 * Exercises the JSON form of SourceKind and SourceSpec in both directions: written with
 * json::to_compact and json::to_pretty, read back with from_text or from_value. The kKinds table
 * pairs values with their exact compact text and drives the round trip, while further tables hold
 * inputs that may be rewritten differently and inputs that must fail. Each result is checked with
 * ok() before it is dereferenced, and the error text is printed when a read that should succeed
 * does not. The last test leaves JSON aside and checks the variant accessors and equality.
 */
#include "config/source.h"

#include <string>

#include <gtest/gtest.h>

#include "config/json_io.h"
#include "json/json.h"

namespace brindlecast_core::config {
namespace {

struct KindText {
  SourceKind kind;
  const char* compact;
};

// The text is the exact compact output, so member order and escaping are part of what is pinned.
// 4294967295 is the largest 32-bit unsigned id. Quotes, line feed and tab are escaped, while the
// umlauts, the dash, the micro sign and the slash are written as they are.
const KindText kKinds[] = {
    {SourceKind::Webcam{"0x1420000005ac8600"},
     R"({"type":"webcam","device_id":"0x1420000005ac8600"})"},
    {SourceKind::Display{4294967295u}, R"({"type":"display","display_id":4294967295})"},
    {SourceKind::Window{77, "Keynote", "Slides \"Q3\"\n"},
     R"({"type":"window","window_id":77,"app":"Keynote","title":"Slides \"Q3\"\n"})"},
    {SourceKind::File{"/home/u/clip.mp4"}, R"({"type":"video_file","path":"/home/u/clip.mp4"})"},
    {SourceKind::Window{0, "Bühne", "Präsentation – Q3 µ\t/"},
     "{\"type\":\"window\",\"window_id\":0,\"app\":\"Bühne\","
     "\"title\":\"Präsentation – Q3 µ\\t/\"}"},
    {SourceKind::TestPattern{}, R"({"type":"test_pattern"})"},
    {SourceKind::Renderer{}, R"({"type":"renderer"})"},
};

TEST(SourceKindJson, EveryVariantRoundTripsInBothWriters) {
  for (const auto& c : kKinds) {
    SCOPED_TRACE(c.compact);
    EXPECT_EQ(json::to_compact(c.kind), c.compact);
    const std::string pretty = json::to_pretty(c.kind);
    // Pretty-printing the parsed compact text must give the same layout as the typed writer, so
    // the two writers check each other and no second expected string is needed per row.
    EXPECT_EQ(json::write_pretty(json::parse(c.compact)), pretty);
    for (const std::string& text : {std::string(c.compact), pretty}) {
      const auto r = from_text<SourceKind>(text);
      // ASSERT rather than EXPECT, because the lines below dereference r.
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(*r, c.kind);
      EXPECT_EQ(json::to_compact(*r), c.compact);
    }
  }
}

TEST(SourceSpecJson, PrettyFormAndRoundTrip) {
  const SourceSpec spec{"cam-1", "FaceTime HD", SourceKind::Webcam{"dev-9"}};
  // Pins the nested layout: two spaces per level, one space after each colon, the kind as an
  // object of its own, and no line feed at the end.
  const std::string pretty =
      "{\n"
      "  \"id\": \"cam-1\",\n"
      "  \"name\": \"FaceTime HD\",\n"
      "  \"kind\": {\n"
      "    \"type\": \"webcam\",\n"
      "    \"device_id\": \"dev-9\"\n"
      "  }\n"
      "}";
  EXPECT_EQ(json::to_pretty(spec), pretty);
  EXPECT_EQ(json::to_compact(spec),
            R"({"id":"cam-1","name":"FaceTime HD","kind":{"type":"webcam","device_id":"dev-9"}})");
  const auto r = from_text<SourceSpec>(pretty);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, spec);
}

// An input, the value it reads as, and the text that value is written as; text and written differ
// where the reader is more lenient than the writer.
struct Accepted {
  const char* text;
  SourceKind kind;
  const char* written;
};

TEST(SourceKindJson, AcceptedInputs) {
  // "file" is read as a second spelling of "video_file", the type may come after the members it
  // governs, and members of another variant are skipped even when their value would be wrong
  // there, such as "display_id":"y" on a renderer. Zero ids and empty strings count as present
  // values.
  const Accepted cases[] = {
      {R"({"type":"file","path":"/a.mov"})", SourceKind::File{"/a.mov"},
       R"({"type":"video_file","path":"/a.mov"})"},
      {R"({"path":"/a.mov","type":"video_file"})", SourceKind::File{"/a.mov"},
       R"({"type":"video_file","path":"/a.mov"})"},
      {R"({"display_id":3,"type":"display"})", SourceKind::Display{3},
       R"({"type":"display","display_id":3})"},
      {R"({"type":"renderer","path":"/x","display_id":"y","extra":{"a":[1]}})",
       SourceKind::Renderer{}, R"({"type":"renderer"})"},
      {R"({"type":"test_pattern","device_id":null})", SourceKind::TestPattern{},
       R"({"type":"test_pattern"})"},
      {R"({"type":"webcam","device_id":"d","display_id":5})", SourceKind::Webcam{"d"},
       R"({"type":"webcam","device_id":"d"})"},
      {R"({"type":"display","display_id":0})", SourceKind::Display{0},
       R"({"type":"display","display_id":0})"},
      {R"({"type":"window","window_id":1,"app":"","title":""})", SourceKind::Window{1, "", ""},
       R"({"type":"window","window_id":1,"app":"","title":""})"},
      {" \t\r\n{\"type\":\"renderer\"}\n ", SourceKind::Renderer{}, R"({"type":"renderer"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto r = from_text<SourceKind>(c.text);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, c.kind);
    EXPECT_EQ(json::to_compact(*r), c.written);
  }
}

TEST(SourceKindJson, RejectedInputs) {
  // Type names match exactly, so a capital or a trailing space fails. A repeated key is refused
  // even if the variant would skip that key. A display id has to be written as an integer:
  // 4294967296 is one too large for 32 bits, and 1.0 and 1e3 fail although their values are whole.
  const char* cases[] = {
      R"({"type":"Webcam","device_id":"d"})",
      R"({"type":"camera","device_id":"d"})",
      R"({"type":"webcam ","device_id":"d"})",
      R"({"device_id":"d"})",
      R"({"type":null})",
      R"({"type":3})",
      R"({"type":"webcam","type":"webcam","device_id":"d"})",
      R"({"type":"renderer","x":1,"x":2})",
      R"({"type":"webcam"})",
      R"({"type":"webcam","device_id":null})",
      R"({"type":"webcam","device_id":7})",
      R"({"type":"display","display_id":4294967296})",
      R"({"type":"display","display_id":-1})",
      R"({"type":"display","display_id":1.5})",
      R"({"type":"display","display_id":1.0})",
      R"({"type":"display","display_id":1e3})",
      R"({"type":"display","display_id":"1"})",
      R"({"type":"display","display_id":null})",
      R"({"type":"window","window_id":1,"app":"a"})",
      R"({"type":"file"})",
      R"("webcam")",
      R"(["webcam","d"])",
      R"({"type":"renderer"} x)",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(from_text<SourceKind>(text).ok());
  }
}

TEST(SourceKindJson, UnknownTypeErrorListsTheAcceptedValues) {
  const auto r = from_text<SourceKind>(R"({"type":"Webcam"})");
  ASSERT_FALSE(r.ok());
  // Both file spellings must be listed, in this order; searching for a substring leaves the rest
  // of the message free to change.
  EXPECT_NE(r.error().find(R"("webcam", "display", "window", "file", "video_file", )"
                           R"("test_pattern", "renderer")"),
            std::string::npos)
      << r.error();
}

TEST(SourceSpecJson, RequiredAndSkippedMembers) {
  // A missing or null name, a missing kind and a repeated id each fail, although the repeated id
  // has the same value both times.
  EXPECT_FALSE(from_text<SourceSpec>(R"({"id":"a","kind":{"type":"renderer"}})").ok());
  EXPECT_FALSE(from_text<SourceSpec>(R"({"id":"a","name":"b"})").ok());
  EXPECT_FALSE(from_text<SourceSpec>(R"({"id":"a","name":null,"kind":{"type":"renderer"}})").ok());
  EXPECT_FALSE(
      from_text<SourceSpec>(R"({"id":"a","id":"a","name":"b","kind":{"type":"renderer"}})").ok());
  // Empty strings satisfy the required members. The unknown key is dropped, and the output follows
  // the writer's order, not the input's.
  const auto r =
      from_text<SourceSpec>(R"({"kind":{"type":"renderer"},"extra":1,"name":"","id":""})");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(json::to_compact(*r), R"({"id":"","name":"","kind":{"type":"renderer"}})");
}

TEST(SourceKindJson, ReadFromAParsedCommandArgument) {
  // Starts from an already parsed value instead of text; required members are enforced on this
  // path too, so a window with nothing but its id fails.
  const auto r = from_value<SourceKind>(json::parse(R"({"type":"file","path":"/v.mp4"})"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, SourceKind{SourceKind::File{"/v.mp4"}});
  EXPECT_FALSE(from_value<SourceKind>(json::parse(R"({"type":"window","window_id":1})")).ok());
}

TEST(SourceKindJson, ConvertsToAValueWithTheWrittenMembers) {
  const json::Value v = to_json_value(SourceKind::Window{9, "Safari", "Docs"});
  ASSERT_TRUE(v.is_object());
  ASSERT_NE(v.find("type"), nullptr);
  EXPECT_EQ(v.find("type")->as_string(), "window");
  ASSERT_TRUE(v.find("window_id")->is_integer());
  EXPECT_EQ(v.find("window_id")->as_integer().as_unsigned(), 9u);
  EXPECT_EQ(v.find("app")->as_string(), "Safari");
  EXPECT_EQ(v.find("title")->as_string(), "Docs");
  EXPECT_EQ(to_json_value(SourceKind::File{"/f"}).find("type")->as_string(), "video_file");
  // A renderer has no data of its own, so "type" is its single member.
  EXPECT_EQ(to_json_value(SourceKind::Renderer{}).as_object().members.size(), 1u);
}

TEST(SourceKind, TypeAndAccessors) {
  const SourceKind k = SourceKind::Window{1, "a", "t"};
  EXPECT_EQ(k.type(), SourceKind::Type::Window);
  EXPECT_TRUE(k.is<SourceKind::Window>());
  ASSERT_NE(k.get_if<SourceKind::Window>(), nullptr);
  EXPECT_EQ(k.get_if<SourceKind::Window>()->title, "t");
  // Asking for a variant that is not held gives null, not an error.
  EXPECT_EQ(k.get_if<SourceKind::Webcam>(), nullptr);
  EXPECT_EQ(type_name(SourceKind::Type::File), "video_file");
  SourceSpec a{"s", "n", SourceKind::Webcam{"d"}};
  SourceSpec b = a;
  EXPECT_EQ(a, b);
  // The variant stays Webcam and just its device id changes, so inequality here proves that the
  // payload is compared, not merely the type.
  b.kind = SourceKind::Webcam{"e"};
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace brindlecast_core::config
