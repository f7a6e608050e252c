/*
 * Text is read into typed values, written back and compared byte for byte, which pins both the
 * accepted JSON and the exact wording of the errors. Two small records, Pose and Rig, and the
 * enumeration Mode plug into the library through json_read, json_write and json_enum. Most rules
 * are rows of one table fed by roundtrip(); the later tests cover the indented layout, string
 * escapes, the reader's treatment of unknown keys and the raw Value.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json/json.h"

namespace brindlecast_core::json_test {
namespace json = brindlecast_core::json;

enum class Mode { Fast, Slow };
// The reader and the writer find this overload through the type in the tag. The order of the
// entries is also the order in which the texts are listed in the error for an unknown value.
constexpr std::array<json::EnumName<Mode>, 2> json_enum(json::Tag<Mode>) {
  return {{{Mode::Fast, "fast"}, {Mode::Slow, "slow"}}};
}

// Nested inside Rig, so that error texts with a path such as poses[0].position[1] can be tested.
struct Pose {
  std::array<float, 3> position{};
  float fov = 0;
};
// The braces matter: their elements are evaluated from left to right, so position is asked for
// before fov. That order shows in the list of expected keys when an unknown one is refused.
Pose json_read(json::Tag<Pose>, json::ObjectReader& r) {
  return {r.req<std::array<float, 3>>("position"), r.req<float>("fov")};
}
void json_write(json::ObjectWriter& w, const Pose& p) {
  w.add("position", p.position).add("fov", p.fov);
}

// Has a field of each kind the tests need: required, optional, defaulted, enumeration, list of
// records and map.
struct Rig {
  std::uint32_t version = 0;
  std::optional<std::string> asset;
  std::vector<std::string> tags;
  bool enabled = true;
  Mode mode = Mode::Fast;
  std::vector<Pose> poses;
  std::map<std::string, bool> flags;
};
// The three calls differ when a key is missing or null. req refuses both, opt takes both as "no
// value", and def uses its default for a missing key but refuses null. The order of the calls is
// the order of the keys in the error for an unknown key.
Rig json_read(json::Tag<Rig>, json::ObjectReader& r) {
  Rig rig;
  rig.version = r.req<std::uint32_t>("version");
  rig.asset = r.opt<std::string>("asset");
  rig.tags = r.def("tags", std::vector<std::string>{});
  rig.enabled = r.def("enabled", true);
  rig.mode = r.def("mode", Mode::Fast);
  rig.poses = r.def("poses", std::vector<Pose>{});
  rig.flags = r.def("flags", std::map<std::string, bool>{});
  return rig;
}
// Keys are written in the order of these calls, whatever their order in the text that was read. An
// asset without a value is written as null, not left out, and the map comes out sorted by key.
void json_write(json::ObjectWriter& w, const Rig& r) {
  w.add("version", r.version).add("asset", r.asset).add("tags", r.tags).add("enabled", r.enabled);
  w.add("mode", r.mode).add("poses", r.poses).add("flags", r.flags);
}

// Reads `text` as T and returns the compact form, or "error: " and the error text.
template <class T>
std::string roundtrip(const std::string& text, json::Unknown unknown = json::Unknown::Reject) {
  // Only json::Error becomes text; an exception of another type leaves the function and fails the
  // whole test. Unknown keys are refused unless the caller asks for Skip.
  try {
    return json::to_compact(json::read_text<T>(text, unknown));
  } catch (const json::Error& e) {
    return std::string("error: ") + e.what();
  }
}

// Arrays within arrays, the innermost empty: depth 2 gives [[]]. The text is already compact, so
// reading and writing it must return it unchanged.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// got is worked out while the table is being built, so all the reading and writing is over before
// the first comparison.
struct Case {
  const char* name;
  std::string got;
  std::string want;
};

TEST(JsonConformance, Table) {
  // The numbers are integers here and come back as 1.0, 2.0, 3.0 and 40.0, because the fields they
  // are read into are floats.
  const std::string pose = R"("poses":[{"position":[1,2,3],"fov":40}])";
  // Some rows need a second look. A key repeated in a record is an error even when unknown keys
  // are skipped, as with k3 in the object of 18 different keys. 1e39 is too large for a float and
  // becomes infinity, which JSON can't express, so null is written. Texts with a NUL byte are
  // built with an explicit length, since the string would otherwise end at that byte. Where a row
  // keeps only 46 characters, it compares the line and column and leaves the rest of the
  // tokenizer's message open.
  const std::vector<Case> cases = {
      // Duplicate keys: an error in a record, the last value in a map.
      {"duplicate key in record", roundtrip<Rig>(R"({"version":1,"version":1})"),
       "error: duplicate key \"version\""},
      {"duplicate key in nested record",
       roundtrip<Rig>(R"({"version":1,"poses":[{"position":[1,2,3],"fov":1,"fov":2}]})"),
       "error: duplicate key \"fov\" at poses[0]"},
      {"repeated map key keeps last",
       roundtrip<std::map<std::string, bool>>(R"({"a":true,"b":true,"a":false})"),
       R"({"a":false,"b":true})"},
      {"duplicate key in a large object",
       roundtrip<Rig>(
           R"({"k0":0,"k1":0,"k2":0,"k3":0,"k4":0,"k5":0,"k6":0,"k7":0,"k8":0,"k9":0,)"
           R"("k10":0,"k11":0,"k12":0,"k13":0,"k14":0,"k15":0,"k16":0,"version":1,"k3":1})",
           json::Unknown::Skip),
       "error: duplicate key \"k3\""},
      // Depth: 127 levels read, 128 fail.
      {"depth 127", roundtrip<json::Value>(nested(127)), nested(127)},
      {"depth 128", roundtrip<json::Value>(nested(128)), "error: nesting deeper than 127 levels"},
      // Integers are not floats.
      {"u32", roundtrip<std::uint32_t>("1280"), "1280"},
      {"u32 from float text", roundtrip<std::uint32_t>("1280.0"),
       "error: expected an unsigned 32-bit integer, found 1280.0"},
      {"u32 from exponent", roundtrip<std::uint32_t>("1e3"),
       "error: expected an unsigned 32-bit integer, found 1e3"},
      {"u32 negative", roundtrip<std::uint32_t>("-1"),
       "error: -1 is out of range for an unsigned 32-bit integer"},
      {"u32 too large", roundtrip<std::uint32_t>("4294967296"),
       "error: 4294967296 is out of range for an unsigned 32-bit integer"},
      {"u32 max", roundtrip<std::uint32_t>("4294967295"), "4294967295"},
      {"u64 beyond 64 bits", roundtrip<std::uint64_t>("18446744073709551616"),
       "error: 18446744073709551616 is out of range for an unsigned 64-bit integer"},
      {"i64 min", roundtrip<std::int64_t>("-9223372036854775808"), "-9223372036854775808"},
      {"i8 range", roundtrip<std::int8_t>("-129"),
       "error: -129 is out of range for a signed 8-bit integer"},
      {"u32 from string", roundtrip<std::uint32_t>(R"("7")"),
       "error: expected an unsigned 32-bit integer, found a string \"7\""},
      {"f32 from integer", roundtrip<float>("7"), "7.0"},
      {"f64 from integer", roundtrip<double>("-3"), "-3.0"},
      // Shortest floats.
      {"f32 shortest", roundtrip<float>("1.7777777777777777"), "1.7777778"},
      {"f32 0.3", roundtrip<float>("0.3"), "0.3"},
      {"f32 exponent", roundtrip<float>("1e20"), "1e+20"},
      {"f32 overflow saturates",
       json::write_compact(json::Value::f32(json::read_text<float>("1e39"))), "null"},
      {"f64 0.1", roundtrip<double>("0.1"), "0.1"},
      {"f64 third", json::write_compact(json::Value::f64(1.0 / 3.0)), "0.3333333333333333"},
      {"f32 negative zero", json::write_compact(json::Value::f32(-0.0f)), "-0.0"},
      {"f32 nan", json::write_compact(json::Value::f32(std::nanf(""))), "null"},
      {"f64 infinity",
       json::write_compact(json::Value::f64(-std::numeric_limits<double>::infinity())), "null"},
      // Null only for optionals.
      {"null for optional", roundtrip<Rig>(R"({"version":1,"asset":null})"),
       R"({"version":1,"asset":null,"tags":[],"enabled":true,"mode":"fast","poses":[],"flags":{}})"},
      {"null for defaulted", roundtrip<Rig>(R"({"version":1,"tags":null})"),
       "error: expected an array, found null at tags"},
      {"null for required", roundtrip<Rig>(R"({"version":null})"),
       "error: expected an unsigned 32-bit integer, found null at version"},
      {"missing required", roundtrip<Rig>(R"({"asset":"a.glb"})"),
       "error: missing key \"version\""},
      {"missing nested", roundtrip<Rig>(R"({"version":1,"poses":[{"position":[1,2,3]}]})"),
       "error: missing key \"fov\" at poses[0]"},
      {"wrong type nested",
       roundtrip<Rig>(R"({"version":1,"poses":[{"position":[1,"x",3],"fov":1}]})"),
       "error: expected a number, found a string \"x\" at poses[0].position[1]"},
      {"array length", roundtrip<Rig>(R"({"version":1,"poses":[{"position":[1,2],"fov":1}]})"),
       "error: expected an array of 3 elements, found 2 at poses[0].position"},
      // Unknown keys: rejected or skipped (and not written back), inherited by nested records.
      {"unknown rejected", roundtrip<Rig>(R"({"version":1,"extra":2})"),
       "error: unknown key \"extra\" (expected one of \"version\", \"asset\", \"tags\", "
       "\"enabled\", "
       "\"mode\", \"poses\", \"flags\")"},
      {"unknown rejected nested",
       roundtrip<Rig>(R"({"version":1,"poses":[{"position":[1,2,3],"fov":1,"x":0}]})"),
       "error: unknown key \"x\" (expected one of \"position\", \"fov\") at poses[0]"},
      {"unknown skipped",
       roundtrip<Rig>(R"({"version":1,"extra":{"a":[1]},)" + pose + "}", json::Unknown::Skip),
       R"({"version":1,"asset":null,"tags":[],"enabled":true,"mode":"fast","poses":[{"position":[1.0,2.0,3.0],"fov":40.0}],"flags":{}})"},
      {"unknown skipped nested",
       roundtrip<Rig>(R"({"version":1,"poses":[{"position":[1,2,3],"fov":1,"x":0}]})",
                      json::Unknown::Skip),
       R"({"version":1,"asset":null,"tags":[],"enabled":true,"mode":"fast","poses":[{"position":[1.0,2.0,3.0],"fov":1.0}],"flags":{}})"},
      // Tagged enumerations.
      {"enum", roundtrip<Mode>(R"("slow")"), R"("slow")"},
      {"enum unknown", roundtrip<Mode>(R"("Slow")"),
       "error: unknown value \"Slow\" (expected one of \"fast\", \"slow\")"},
      {"enum not a string", roundtrip<Mode>("1"),
       "error: expected one of \"fast\", \"slow\", found 1"},
      // Malformed text: the tokenizer's message with its position.
      {"trailing text", roundtrip<json::Value>("{} x"),
       "error: parse error at line 1, column 4: syntax error while parsing value - invalid "
       "literal; "
       "last read: '{} x'; expected end of input"},
      {"NUL byte after the value",
       roundtrip<json::Value>(std::string("{\"sources\":[],\"cameras\":[]}\0garbage", 35)),
       "error: parse error at line 1, column 28: syntax error while parsing value - unexpected NUL "
       "byte; "
       "expected end of input"},
      {"NUL byte on a later line", roundtrip<json::Value>(std::string("{}\n  \0", 6)),
       "error: parse error at line 2, column 3: syntax error while parsing value - unexpected NUL "
       "byte; "
       "expected end of input"},
      {"NUL byte inside the value",
       roundtrip<json::Value>(std::string("[1,\0 2]", 7)).substr(0, 46),
       "error: parse error at line 1, column 4: syntax"},
      {"white space around", roundtrip<json::Value>(" \t\r\n{\"a\" : [ 1 ] }\n "), R"({"a":[1]})"},
      {"empty text", roundtrip<json::Value>(""),
       "error: parse error at line 1, column 1: syntax error while parsing value - unexpected end "
       "of input; "
       "expected '[', '{', or a literal"},
      {"byte order mark before the value", roundtrip<json::Value>("\xEF\xBB\xBF{}"),
       "error: parse error at line 1, column 1: syntax error while parsing value - unexpected byte "
       "order mark; "
       "expected '[', '{', or a literal"},
      {"second line", roundtrip<json::Value>("{\n  \"a\": 1,\n  x}").substr(0, 46),
       "error: parse error at line 3, column 3: syntax"},
  };
  // A failing row is reported by name and the loop goes on, so one run shows every row that
  // differs.
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(JsonWriter, IndentedAndCompactByteForByte) {
  Rig rig;
  rig.version = 1;
  rig.tags = {"a", "b"};
  rig.mode = Mode::Slow;
  // Floats are written with the fewest digits that read back to the same float, so 0.9f gives 0.9
  // and not 0.899999976. A whole number keeps a decimal point: 37 becomes 37.0.
  rig.poses = {Pose{{0.9f, 0.5f, -2.6f}, 37}};
  // Given with z first, but the map orders its keys, so the text has a before z.
  rig.flags = {{"z", false}, {"a", true}};
  EXPECT_EQ(json::to_pretty(rig),
            "{\n"
            "  \"version\": 1,\n"
            "  \"asset\": null,\n"
            "  \"tags\": [\n"
            "    \"a\",\n"
            "    \"b\"\n"
            "  ],\n"
            "  \"enabled\": true,\n"
            "  \"mode\": \"slow\",\n"
            "  \"poses\": [\n"
            "    {\n"
            "      \"position\": [\n"
            "        0.9,\n"
            "        0.5,\n"
            "        -2.6\n"
            "      ],\n"
            "      \"fov\": 37.0\n"
            "    }\n"
            "  ],\n"
            "  \"flags\": {\n"
            "    \"a\": true,\n"
            "    \"z\": false\n"
            "  }\n"
            "}");
  // The same record without any white space: the two forms may differ in layout only, not in key
  // order or number format.
  EXPECT_EQ(json::to_compact(rig),
            R"({"version":1,"asset":null,"tags":["a","b"],"enabled":true,"mode":"slow",)"
            R"("poses":[{"position":[0.9,0.5,-2.6],"fov":37.0}],"flags":{"a":true,"z":false}})");
  // Without a json_read call the record holds its member defaults, so version is written as 0.
  // Empty arrays and objects stay on one line as [] and {} in the indented form too.
  Rig empty;
  EXPECT_EQ(json::to_pretty(empty),
            "{\n  \"version\": 0,\n  \"asset\": null,\n  \"tags\": [],\n  \"enabled\": true,\n"
            "  \"mode\": \"fast\",\n  \"poses\": [],\n  \"flags\": {}\n}");
  EXPECT_EQ(json::write_pretty(json::Value::array()), "[]");
  EXPECT_EQ(json::write_pretty(json::Value::object()), "{}");
}

TEST(JsonWriter, PrettyTextReadsBackToTheSameText) {
  // The input has more digits than a float holds, and integers where floats are expected. The
  // first pass settles both, so the second must reproduce the text exactly.
  const std::string text = json::to_pretty(json::read_text<Rig>(
      R"({"version":3,"asset":"x.glb","tags":["t"],"enabled":false,"mode":"slow",)"
      R"("poses":[{"position":[1.7777777777777777,0.3,1e-7],"fov":90}],"flags":{"b":true}})"));
  EXPECT_EQ(json::to_pretty(json::read_text<Rig>(text)), text);
  // 1.7777777777777777 is cut to the shortest text that still names the same float.
  EXPECT_NE(text.find("1.7777778"), std::string::npos);
  // The exponent is written with at least two digits, so 1e-7 becomes 1e-07.
  EXPECT_NE(text.find("1e-07"), std::string::npos);
}

TEST(JsonQuote, EscapesLikeJson) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "\"plain\""},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"line\nfeed\ttab\r\b\f", R"("line\nfeed\ttab\r\b\f")"},
      {std::string("nul\0x\x1f", 6), R"("nul\u0000x\u001f")"},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
      {"bad \xff byte", "\"bad \xef\xbf\xbd byte\""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(json::quote(in), want) << in;
}

TEST(JsonReader, SetUnknownOverridesForOneObject) {
  const json::Value v = json::parse(R"({"known":1,"other":2})");
  // A reference into v, used by both readers below, so v has to outlive them.
  const json::Object& object = v.as_object();
  json::ObjectReader strict(object, json::Unknown::Reject);
  // Reading a known key succeeds even though the object also holds an unknown one. The refusal
  // comes from finish(), which can tell what was not asked for once the reads are done.
  EXPECT_EQ(strict.req<int>("known"), 1);
  EXPECT_THROW(strict.finish(), json::Error);
  json::ObjectReader relaxed(object, json::Unknown::Reject);
  // Replaces the choice made in the constructor and must come before finish(), where it takes
  // effect. The strict reader over the same object is not affected.
  relaxed.set_unknown(json::Unknown::Skip);
  EXPECT_EQ(relaxed.req<int>("known"), 1);
  EXPECT_NO_THROW(relaxed.finish());
  // has() answers for the object's keys, whether or not they have been read or are known.
  EXPECT_TRUE(relaxed.has("other"));
}

// The same reading as in roundtrip(), but failure comes back as a result and not as an exception.
// The text has no "error: " in front; that prefix is added by roundtrip().
TEST(JsonReader, TryReadTextGivesValueOrErrorText) {
  auto good = json::try_read_text<Pose>(R"({"position":[0,1,2],"fov":15.5})");
  ASSERT_TRUE(good.ok());
  // 15.5 has an exact float value, so comparing with == is sound here.
  EXPECT_EQ(good->fov, 15.5f);
  auto bad = json::try_read_text<Pose>(R"({"position":[0,1,2]})");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "missing key \"fov\"");
}

TEST(JsonValue, EqualityAndBooleanVectors) {
  // std::vector<bool> packs its elements and hands out proxy objects instead of bool references,
  // so code written for ordinary vectors may not work for it in either direction.
  const std::vector<bool> flags = {true, false};
  EXPECT_EQ(json::to_compact(flags), "[true,false]");
  EXPECT_EQ(json::read_text<std::vector<bool>>("[false,true]"), (std::vector<bool>{false, true}));
  // White space doesn't count, and 2.5 equals 2.50 although a float keeps the text it was read
  // from.
  EXPECT_EQ(json::parse(R"({"a":[1,2.5,"x",null]})"),
            json::parse(R"( { "a" : [ 1, 2.50, "x", null ] } )"));
  // An integer and a float differ even when their values are the same, and two objects with the
  // same entries differ if the order of their keys does.
  EXPECT_FALSE(json::parse("[1]") == json::parse("[1.0]"));
  EXPECT_FALSE(json::parse(R"({"a":1,"b":2})") == json::parse(R"({"b":2,"a":1})"));
  // Reads from a Value that is already parsed, where 300 is a valid integer; the limit of 255
  // applies only once the target type is known.
  auto r = json::try_read<std::uint8_t>(json::parse("300"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "300 is out of range for an unsigned 8-bit integer");
}

TEST(JsonValue, KeepsIntegersFloatsAndRawText) {
  // The last number is 2^64 - 1, which fits neither a signed 64-bit integer nor, exactly, a
  // double, so it shows that integers are kept as such.
  const json::Value v = json::parse(R"([1, -2, 1.50, 18446744073709551615])");
  const auto& items = v.items();
  ASSERT_EQ(items.size(), 4u);
  EXPECT_TRUE(items[0].is_integer());
  // The sign is held apart from the number, which lets one integer type cover both the full
  // unsigned range and negative values.
  EXPECT_TRUE(items[1].as_integer().negative);
  EXPECT_EQ(items[1].as_integer().as_signed(), -2);
  EXPECT_TRUE(items[2].is_float());
  // A float keeps its spelling from the source, including the final zero. Writing goes by the
  // value instead, so the text below has 1.5.
  EXPECT_EQ(items[2].as_float().text, "1.50");
  EXPECT_EQ(items[3].as_integer().as_unsigned(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(json::write_compact(v), "[1,-2,1.5,18446744073709551615]");
}

}  // namespace brindlecast_core::json_test
