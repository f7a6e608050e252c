/*
 * Checks how the whole saved state is written and read, and how the presenter and display roles
 * follow the list of sources. The JSON tests go from the exact default text, through a filled
 * state that must survive both layouts, to tables of inputs the reader must take or refuse.
 * read_state returns a result, so each test looks at ok() before it uses the value or the error.
 * The role tests need no JSON: they copy a starting table, call assign_free or prune on it and
 * compare the outcome.
 */
#include "config/persisted_state.h"

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/json_io.h"
#include "json/json.h"

namespace brindlecast_core::config {
namespace {

// Unset optionals are written as null and empty maps as {}, so a default file still lists all of
// these members. Renaming a member, reordering members or changing a default makes this text fail.
const char* kDefaultState =
    "{\n"
    "  \"schema_version\": 4,\n"
    "  \"sources\": [],\n"
    "  \"cameras\": [],\n"
    "  \"roles\": {\n"
    "    \"presenter\": null,\n"
    "    \"display\": null\n"
    "  },\n"
    "  \"keying\": {\n"
    "    \"auto_keying\": true,\n"
    "    \"edge_softness\": 0.3,\n"
    "    \"mask_stabilization\": 0.5,\n"
    "    \"x\": 0.5,\n"
    "    \"y\": 0.5,\n"
    "    \"scale\": 1.0,\n"
    "    \"fallback\": \"original\",\n"
    "    \"seg_quality\": \"fast\",\n"
    "    \"seg_every\": 1\n"
    "  },\n"
    "  \"studio\": {\n"
    "    \"easing\": \"smooth\",\n"
    "    \"active\": null,\n"
    "    \"placements\": {},\n"
    "    \"looks\": {},\n"
    "    \"display_fit\": {},\n"
    "    \"ai\": {}\n"
    "  },\n"
    "  \"director\": {\n"
    "    \"enabled\": false,\n"
    "    \"profile\": null,\n"
    "    \"transitions\": {\n"
    "      \"style\": \"auto\",\n"
    "      \"dissolve_ms\": null,\n"
    "      \"track_ms\": null\n"
    "    }\n"
    "  },\n"
    "  \"perf\": null\n"
    "}";

// The text is also read back, so the reader's idea of each member shown must agree with the
// defaults of a fresh PersistedState.
TEST(PersistedStateJson, DefaultStateIsWrittenExactly) {
  EXPECT_EQ(write_state(PersistedState{}), kDefaultState);
  const auto r = read_state(kDefaultState);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, PersistedState{});
}

// Puts something other than the default into sources, cameras, roles, keying, studio, director and
// perf, so that a section lost on the way shows up as a difference. Some members stay at their
// defaults, and track_ms is set while dissolve_ms is not, which covers a filled and an empty
// optional side by side.
PersistedState full_state() {
  PersistedState s;
  s.sources = {
      {"cam", "Webcam", SourceKind::Webcam{"usb-1"}},
      {"scr", "Screen 1", SourceKind::Display{1}},
      {"clip", "Clip", SourceKind::File{"/v/a b.mp4"}},
      {"pattern", "Test pattern", SourceKind::TestPattern{}},
  };
  CameraSpec cam;
  cam.config = {"default", "BrindleCast Camera", 1920, 1080, 60};
  Layer layer;
  layer.id = "full";
  layer.source_id = "renderer";
  cam.composition.layers.push_back(layer);
  cam.running = true;
  s.cameras.push_back(cam);
  s.roles.presenter = "cam";
  s.roles.display = "scr";
  s.keying.auto_keying = false;
  s.keying.scale = 1.25f;
  s.keying.fallback = keying::Fallback::Hide;
  s.keying.seg_every = 2;
  s.studio.easing = studio::Easing::Linear;
  s.studio.active = "ceo_office";
  // The studio maps share one key, but each is its own map. ai is nested one level deeper: the
  // outer key leads to a second map from a name to a flag.
  s.studio.placements["ceo_office"] = studio::Placement{0.5f, 0.0f, -0.25f, 1.5f};
  s.studio.looks["ceo_office"] = studio::Look{"day", "#FFDCAD"};
  s.studio.display_fit["ceo_office"] = studio::DisplayFit::Cover;
  s.studio.ai["ceo_office"]["wide"] = false;
  s.director.enabled = true;
  s.director.profile = "broadcast";
  s.director.transitions.style = TransitionStyle::Track;
  s.director.transitions.track_ms = 2400;
  s.perf = PerfPrefs{true, false, 15, 1280, true};
  return s;
}

TEST(PersistedStateJson, FullStateRoundTripsInBothWriters) {
  const PersistedState s = full_state();
  const std::string pretty = write_state(s);
  const std::string compact = json::to_compact(s);
  // The two writers differ only in layout.
  EXPECT_EQ(json::write_compact(json::parse(pretty)), compact);
  // Converting each text into the other through the parser shows that member order and number form
  // survive parsing in both directions.
  EXPECT_EQ(json::write_pretty(json::parse(compact)), pretty);
  // Whichever layout was read, write_state gives the pretty form again, so the layout of the input
  // leaves no trace.
  for (const std::string& text : {pretty, compact}) {
    const auto r = read_state(text);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, s);
    EXPECT_EQ(write_state(*r), pretty);
  }
  // The perf members use camel case, unlike the snake case elsewhere in the file, and perf is the
  // last section.
  EXPECT_NE(pretty.find("\n  \"perf\": {\n    \"antialias\": true,\n    \"shadows\": false,\n"
                        "    \"displayHz\": 15,\n    \"displayMaxW\": 1280,\n    \"leanAi\": true\n"
                        "  }\n}"),
            std::string::npos)
      << pretty;
  // The text ends at the closing brace, with no newline after it.
  EXPECT_EQ(pretty.back(), '}');
}

// sources and cameras are the only members a file must have; the other sections fall back to their
// defaults when absent.
TEST(PersistedStateJson, MinimalFileReadsWithDefaults) {
  const auto r = read_state(R"({"sources": [], "cameras": []})");
  ASSERT_TRUE(r.ok()) << r.error();
  // A missing version reads as 1, not as the 4 that a fresh state is written with, so such a file
  // differs from a default state in this member.
  EXPECT_EQ(r->schema_version, 1u);
  EXPECT_TRUE(r->sources.empty());
  EXPECT_EQ(r->roles, Roles{});
  EXPECT_EQ(r->keying, keying::KeyingSettings{});
  EXPECT_EQ(r->studio, studio::StudioState{});
  EXPECT_EQ(r->director, DirectorPrefs{});
  EXPECT_FALSE(r->director.enabled);
  EXPECT_FALSE(r->director.profile.has_value());
  EXPECT_EQ(r->director.transitions.style, TransitionStyle::Auto);
  EXPECT_FALSE(r->perf.has_value());
}

// Builds the smallest valid state and appends the given members. The comma is added only when
// there is something to append, because a trailing comma would make the text malformed; callers
// pass members without a leading one.
std::string state_with(const std::string& members) {
  return R"({"sources": [], "cameras": [])" + (members.empty() ? "" : ", " + members) + "}";
}

// Three levels give [[[]]]. The innermost array is empty, so the depth is exactly the number asked
// for.
std::string nested_arrays(int levels) {
  return std::string(static_cast<std::size_t>(levels), '[') +
         std::string(static_cast<std::size_t>(levels), ']');
}

TEST(PersistedStateJson, AcceptedVariations) {
  struct Case {
    const char* what;
    std::string text;
  };
  // The top-level object counts as a level, so 126 arrays inside it make 127, the deepest nesting
  // accepted. Perf, presenter and profile may be null, while the white space case shows that
  // blanks around the object are skipped.
  const Case cases[] = {
      {"perf null", state_with(R"("perf": null)")},
      {"roles empty", state_with(R"("roles": {})")},
      {"presenter null", state_with(R"("roles": {"presenter": null})")},
      {"profile null", state_with(R"("director": {"enabled": false, "profile": null})")},
      {"unknown keys everywhere",
       state_with(
           R"("future": {"a": 1}, "roles": {"x": 1}, "director": {"enabled": false, "y": [],)"
           R"( "transitions": {"style": "auto", "z": 0}}, "keying": {"w": null})")},
      {"white space around", " \r\n\t" + state_with("") + "\n\t "},
      {"127 levels of nesting", state_with("\"deep\": " + nested_arrays(126))},
      {"schema_version 0", state_with(R"("schema_version": 0)")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto r = read_state(c.text);
    ASSERT_TRUE(r.ok()) << r.error();
    // Unknown keys do not come back on writing.
    const auto again = read_state(write_state(*r));
    // An ASSERT inside the loop ends the whole test, since the value below must not be read from a
    // failed result.
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, *r);
    EXPECT_EQ(write_state(*r).find("future"), std::string::npos);
  }
  // Once director is present, "enabled" alone is enough; profile stays empty and the transitions
  // take their defaults.
  const auto d = read_state(state_with(R"("director": {"enabled": true})"));
  ASSERT_TRUE(d.ok()) << d.error();
  EXPECT_TRUE(d->director.enabled);
  EXPECT_FALSE(d->director.profile.has_value());
  EXPECT_EQ(d->director.transitions, TransitionPrefs{});
  // The largest value the member can hold. Versions above the one currently written are read and
  // kept as they are, not refused.
  const auto v = read_state(state_with(R"("schema_version": 4294967295)"));
  ASSERT_TRUE(v.ok()) << v.error();
  EXPECT_EQ(v->schema_version, 4294967295u);
}

TEST(PersistedStateJson, RejectedInputs) {
  // Complete but for leanAi. A perf object must bring its members, although perf as a whole may be
  // null or absent.
  const std::string perf_without_lean_ai =
      R"("perf": {"antialias": true, "shadows": true, "displayHz": 10, "displayMaxW": 640})";
  struct Case {
    const char* what;
    std::string text;
  };
  // Sections such as roles, keying and studio may be missing but not null, unlike perf. A director
  // object needs "enabled", and its transitions need "style". Here 127 arrays and the outer object
  // make 128 levels, one too many. Text after the first complete value is refused, even if it is
  // itself a valid state.
  const Case cases[] = {
      {"no cameras", R"({"sources": []})"},
      {"no sources", R"({"cameras": []})"},
      {"sources null", R"({"sources": null, "cameras": []})"},
      {"perf without leanAi", state_with(perf_without_lean_ai)},
      {"perf leanai spelled in lower case",
       state_with(R"("perf": {"antialias": true, "shadows": true, "displayHz": 10, )"
                  R"("displayMaxW": 640, "leanai": true})")},
      {"roles null", state_with(R"("roles": null)")},
      {"director null", state_with(R"("director": null)")},
      {"keying null", state_with(R"("keying": null)")},
      {"studio null", state_with(R"("studio": null)")},
      {"schema_version null", state_with(R"("schema_version": null)")},
      {"schema_version 4.0", state_with(R"("schema_version": 4.0)")},
      {"schema_version negative", state_with(R"("schema_version": -4)")},
      {"schema_version too large", state_with(R"("schema_version": 4294967296)")},
      {"director empty", state_with(R"("director": {})")},
      {"director enabled null", state_with(R"("director": {"enabled": null})")},
      {"transitions null", state_with(R"("director": {"enabled": true, "transitions": null})")},
      {"transitions without style",
       state_with(R"("director": {"enabled": true, "transitions": {}})")},
      {"presenter a number", state_with(R"("roles": {"presenter": 3})")},
      {"repeated top-level key", state_with(R"("perf": null, "perf": null)")},
      {"repeated roles key", state_with(R"("roles": {"display": "a", "display": "b"})")},
      {"bad keying member", state_with(R"("keying": {"seg_quality": "Fast"})")},
      {"bad studio member", state_with(R"("studio": {"easing": "bouncy"})")},
      {"bad source",
       R"({"sources": [{"id": "a", "name": "b", "kind": {"type": "Webcam"}}], "cameras": []})"},
      {"bad camera",
       R"({"sources": [], "cameras": [{"id": "c", "name": "n", "width": 1280.0, "height": 720,)"
       R"( "fps": 30, "composition": {"background": [0, 0, 0], "layers": []}}]})"},
      {"trailing characters", state_with("") + " x"},
      {"two values", state_with("") + state_with("")},
      {"128 levels of nesting", state_with("\"deep\": " + nested_arrays(127))},
      {"not an object", R"([[], []])"},
      {"malformed", R"({"sources": [], "cameras": [],})"},
      {"empty text", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto r = read_state(c.text);
    EXPECT_FALSE(r.ok());
    // If a case is wrongly accepted, the check above has recorded it; the guard avoids asking a
    // successful result for its error and lets the loop go on.
    if (!r.ok()) {
      EXPECT_FALSE(r.error().empty());
    }
  }
}

TEST(PersistedStateJson, ErrorsNameThePlace) {
  const auto missing = read_state(R"({"sources": []})");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().find("\"cameras\""), std::string::npos) << missing.error();
  // The stray brace stands on the third line when counting from 1, and the message must give that
  // line.
  const auto malformed = read_state("{\n  \"sources\": [],\n  \"cameras\": [}\n");
  ASSERT_FALSE(malformed.ok());
  EXPECT_NE(malformed.error().find("line 3"), std::string::npos) << malformed.error();
}

// Small records are written directly, without a surrounding state. An empty optional gives a bare
// null, and a filled one looks just like the record it holds.
TEST(PersistedStateJson, SmallRecordsInCompactForm) {
  EXPECT_EQ(json::to_compact(Roles{}), R"({"presenter":null,"display":null})");
  EXPECT_EQ(json::to_compact(Roles{"c", std::nullopt}), R"({"presenter":"c","display":null})");
  EXPECT_EQ(json::to_compact(std::optional<PerfPrefs>{}), "null");
  EXPECT_EQ(
      json::to_compact(std::optional<PerfPrefs>{PerfPrefs{false, true, 30, 1920, false}}),
      R"({"antialias":false,"shadows":true,"displayHz":30,"displayMaxW":1920,"leanAi":false})");
  EXPECT_EQ(
      json::to_compact(DirectorPrefs{}),
      R"({"enabled":false,"profile":null,"transitions":{"style":"auto","dissolve_ms":null,"track_ms":null}})");
}

// The members come in reverse order with an unknown one added, and still read. A partial object
// fails, and so does 960.5, because displayMaxW takes whole numbers only.
TEST(PersistedStateJson, PerfPrefsFromACommandArgument) {
  const auto ok = from_value<PerfPrefs>(json::parse(
      R"({"leanAi":true,"displayMaxW":960,"displayHz":5,"shadows":false,"antialias":true,"x":1})"));
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(*ok, (PerfPrefs{true, false, 5, 960, true}));
  EXPECT_FALSE(from_value<PerfPrefs>(json::parse(R"({"antialias":true})")).ok());
  EXPECT_FALSE(
      from_value<PerfPrefs>(
          json::parse(
              R"({"leanAi":true,"displayMaxW":960.5,"displayHz":5,"shadows":false,"antialias":true})"))
          .ok());
}

// The JSON names are lower case and the display names capitalised. They are not interchangeable:
// "Presenter" is refused as input, and so is a number.
TEST(Role, ReadAndNames) {
  const auto p = from_value<Role>(json::parse(R"("presenter")"));
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_EQ(*p, Role::Presenter);
  const auto d = from_value<Role>(json::parse(R"("display")"));
  ASSERT_TRUE(d.ok()) << d.error();
  EXPECT_EQ(*d, Role::Display);
  EXPECT_FALSE(from_value<Role>(json::parse(R"("Presenter")")).ok());
  EXPECT_FALSE(from_value<Role>(json::parse("1")).ok());
  EXPECT_EQ(display_name(Role::Presenter), "Presenter");
  EXPECT_EQ(display_name(Role::Display), "Display");
}

}  // namespace

// Readable failure output for the role tables.
void PrintTo(const Roles& r, std::ostream* os) {
  *os << "{presenter " << (r.presenter ? *r.presenter : "none") << ", display "
      << (r.display ? *r.display : "none") << "}";
}

namespace {

// These helpers use the id as the name too and fix the details of the kind, so the cases below
// differ only in id and kind.
SourceSpec webcam(const char* id) { return {id, id, SourceKind::Webcam{"d"}}; }
SourceSpec display(const char* id) { return {id, id, SourceKind::Display{1}}; }
SourceSpec window(const char* id) { return {id, id, SourceKind::Window{2, "app", "title"}}; }
SourceSpec file(const char* id) { return {id, id, SourceKind::File{"/f"}}; }
SourceSpec pattern(const char* id) { return {id, id, SourceKind::TestPattern{}}; }
SourceSpec renderer(const char* id) { return {id, id, SourceKind::Renderer{}}; }

// assign_free offers one source to the roles and fills only an empty one; an assigned role is left
// as it is.
TEST(Roles, AssignFree) {
  struct Case {
    const char* what;
    Roles before;
    SourceSpec source;
    Roles after;
  };
  // The kind decides the role: a webcam may become presenter; a display, window or file may take
  // the display role; a test pattern or renderer gets neither.
  const Case cases[] = {
      {"webcam takes a free presenter", {}, webcam("w"), {"w", std::nullopt}},
      {"webcam leaves an assigned presenter",
       {"p", std::nullopt},
       webcam("w"),
       {"p", std::nullopt}},
      {"display takes a free display", {}, display("d"), {std::nullopt, "d"}},
      {"window takes a free display", {"p", std::nullopt}, window("x"), {"p", "x"}},
      {"file takes a free display", {}, file("f"), {std::nullopt, "f"}},
      {"display leaves an assigned display", {std::nullopt, "d"}, file("f"), {std::nullopt, "d"}},
      {"test pattern gets nothing", {}, pattern("t"), {}},
      {"renderer gets nothing", {}, renderer("r"), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The call changes the table in place, so it works on a copy of the const case.
    Roles r = c.before;
    r.assign_free(c.source);
    EXPECT_EQ(r, c.after);
  }
}

// The expected results fit two steps: ids that are not in the list are cleared, then empty roles
// are filled from the list in order. With "gone" and "gone2" set and only a webcam and a test
// pattern listed, the webcam becomes presenter and display stays empty.
TEST(Roles, Prune) {
  struct Case {
    const char* what;
    Roles before;
    std::vector<SourceSpec> sources;
    Roles after;
  };
  // A role that names a listed source stays, whatever its kind. One source may hold both roles:
  // with D as presenter, the free display role also goes to D. In the first case A takes display
  // before the window C is reached. "cam" does not match "Cam", so it is cleared and the role
  // refilled with the new id.
  const Case cases[] = {
      {"fills free roles in list order", {}, {display("A"), webcam("B"), window("C")}, {"B", "A"}},
      {"first suitable source of each kind",
       {},
       {webcam("W1"), file("F"), webcam("W2"), display("D")},
       {"W1", "F"}},
      {"empty list clears both", {"p", "d"}, {}, {}},
      {"missing sources are cleared and refilled",
       {"gone", "gone2"},
       {webcam("W"), pattern("T")},
       {"W", std::nullopt}},
      {"a role naming a test pattern that exists stays",
       {std::nullopt, "T"},
       {pattern("T"), display("D")},
       {std::nullopt, "T"}},
      {"an existing role is kept whatever the kind",
       {"D", std::nullopt},
       {display("D"), webcam("W")},
       {"D", "D"}},
      {"ids compare byte for byte", {"cam", std::nullopt}, {webcam("Cam")}, {"Cam", std::nullopt}},
      {"only test pattern and renderer", {}, {pattern("T"), renderer("R")}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Roles r = c.before;
    r.prune(c.sources);
    EXPECT_EQ(r, c.after);
  }
}

}  // namespace
}  // namespace brindlecast_core::config
