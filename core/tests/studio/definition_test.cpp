/*
 * Checks how a studio definition is read, validated and written back. The tests start from the
 * text of the first built-in studio, loaded or altered by text replacement, and mostly compare
 * complete messages, so the wording and order of problems are part of the contract. Reading stops
 * at the first malformed item and names its path, whereas validation gathers the problems of a
 * definition into a list. The replacements rely on the exact layout of the built-in text, which
 * the write-back test pins down.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "json/json.h"
#include "log/log.h"
#include "studio/definition.h"

namespace brindlecast_core::studio_test {
namespace studio = brindlecast_core::studio;
namespace json = brindlecast_core::json;
namespace log = brindlecast_core::log;
using Problems = std::vector<std::string>;

// Parses the built-in text afresh on each call and returns the definition by value, so a test can
// change its copy without affecting another.
studio::StudioDefinition office() {
  auto loaded = studio::load(studio::builtin_table()[0].text);
  EXPECT_TRUE(loaded.ok()) << loaded.error();
  return std::move(loaded).value();
}

// Resumes the search after the inserted text, so a replacement that contains the pattern, such as
// "fov": 40.0 turned into "fov": 40.0, "zoom": 1, is not matched again. The pattern must not be
// empty, or the loop would not end. Without a match the text comes back unchanged, so patterns
// have to follow the layout of the built-in text to have an effect.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The angle rule and the distance rule share this one message, so the numbers in a row have to
// make clear which of the two it exercises.
std::string behind(const std::string& id) {
  return "camera " + id +
         ": behind/beside the presenter (must be within 80° of facing, >= 0.5 m away)";
}

TEST(StudioBuiltin, CeoOfficeLoadsWithEightCamerasInOrder) {
  const auto list = studio::builtin();
  // Stops the test here if the list has another size, since the next line takes element 0.
  ASSERT_EQ(list.size(), 1u);
  const studio::StudioDefinition& s = list[0];
  EXPECT_EQ(s.id, "ceo_office");
  EXPECT_EQ(s.name, "CEO Office");
  EXPECT_FALSE(s.asset.has_value());
  std::vector<std::string> ids;
  for (const auto& cam : s.cameras) {
    ids.push_back(cam.id);
    EXPECT_TRUE(cam.ai_enabled) << cam.id;
  }
  // Other tests address cameras by index, so this order matters to them: 0 is wide, 1 presenter, 2
  // balanced, 3 display and 6 closeup.
  EXPECT_EQ(ids, (std::vector<std::string>{"wide", "presenter", "balanced", "display",
                                           "right_angle", "left_angle", "closeup", "low_hero"}));
  ASSERT_EQ(s.aspect_ratios.size(), 1u);
  EXPECT_EQ(s.aspect_ratios[0], 1.7777778f);
  EXPECT_EQ(s.dwell_range_s, (std::array<float, 2>{7.0f, 12.0f}));
  EXPECT_EQ(s.display_surface.size, (studio::Vec2{5.04f, 2.835f}));
  EXPECT_EQ(s.cameras[6].name, "Close-up");
  EXPECT_EQ(s.cameras[6].pose.fov, 26.0f);
  EXPECT_EQ(s.cameras[7].description, "Low angle looking up at speaker and display");
  EXPECT_TRUE(s.validate().empty());
}

TEST(StudioBuiltin, WritesBackInTheExactForm) {
  const std::string text(studio::builtin_table()[0].text);
  const auto s = studio::builtin().at(0);
  // The double-precision aspect ratio of the text comes back in single-precision form.
  EXPECT_EQ(json::to_pretty(s), replaced(text, "1.7777777777777777", "1.7777778"));
  // The expected side goes through the generic JSON value, which keeps the ratio in double
  // precision, hence the same replacement as for the pretty form.
  EXPECT_EQ(json::to_compact(s),
            replaced(json::write_compact(json::parse(text)), "1.7777777777777777", "1.7777778"));
  // The list reply: an array of compact definitions.
  EXPECT_EQ(json::to_compact(studio::builtin()), "[" + json::to_compact(s) + "]");
}

TEST(StudioDefinition, CameraLookupIsExact) {
  const auto s = office();
  // The lookup yields a pointer that is null when no id matches exactly, so the assertion has to
  // come before the line that dereferences it. Case counts: "Closeup" finds nothing.
  ASSERT_NE(s.camera("closeup"), nullptr);
  EXPECT_EQ(s.camera("closeup")->name, "Close-up");
  EXPECT_EQ(s.camera("Closeup"), nullptr);
  EXPECT_EQ(s.camera(""), nullptr);
}

struct Row {
  // Printed when a row fails, as the rows share one assertion.
  const char* name;
  // Applied to a fresh copy of the valid studio, so a row states just its difference from it.
  std::function<void(studio::StudioDefinition&)> change;
  // The complete list validate() must return, in order; an empty list means the changed studio is
  // still valid.
  Problems want;
};

TEST(StudioValidate, BoundaryRows) {
  using D = studio::StudioDefinition;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Floor positions 2 m from the presenter at a given angle from its facing (+z).
  auto at_angle = [](D& s, double degrees) {
    const auto& a = s.presenter_anchor.position;
    // Two metres is well clear of the 0.5 m minimum, so the angle alone decides. At 79 degrees the
    // offset is about 1.96 m in x and 0.38 m in z and passes; at 81 degrees it fails, and at 180
    // the camera stands 2 m straight behind.
    s.cameras[0].pose.position = {a[0] + static_cast<float>(2 * std::sin(degrees * M_PI / 180.0)),
                                  1.7f,
                                  a[2] + static_cast<float>(2 * std::cos(degrees * M_PI / 180.0))};
  };
  // A facing without a usable direction gives the anchor problem and, as no camera can then be
  // shown to stand in front, the geometry problem for each of the eight cameras: nine messages in
  // camera order.
  Problems all_behind{"presenter_anchor: bad position/facing/height"};
  for (const char* id : {"wide", "presenter", "balanced", "display", "right_angle", "left_angle",
                         "closeup", "low_hero"}) {
    all_behind.push_back(behind(id));
  }
  // Most limits are tested by a value on the limit and one just beyond it. An id may have 48 bytes
  // but not 49, and an id quoted in a message has its quotes and newlines escaped.
  const std::vector<Row> rows = {
      {"valid", [](D&) {}, {}},
      {"version 2", [](D& s) { s.version = 2; }, {"unsupported version 2"}},
      {"version 0", [](D& s) { s.version = 0; }, {"unsupported version 0"}},
      {"id upper case", [](D& s) { s.id = "CEO"; }, {"bad studio id \"CEO\""}},
      {"id empty", [](D& s) { s.id = ""; }, {"bad studio id \"\""}},
      {"id 48 bytes", [](D& s) { s.id = std::string(48, 'a'); }, {}},
      {"id 49 bytes",
       [](D& s) { s.id = std::string(49, 'a'); },
       {"bad studio id \"" + std::string(49, 'a') + "\""}},
      {"id with quote", [](D& s) { s.id = "a\"b\n"; }, {"bad studio id \"a\\\"b\\n\""}},
      {"anchor y 50", [](D& s) { s.presenter_anchor.position[1] = 50; }, {}},
      {"anchor y 50.01",
       [](D& s) { s.presenter_anchor.position[1] = 50.01f; },
       {"presenter_anchor: bad position/facing/height"}},
      {"anchor height 0.3", [](D& s) { s.presenter_anchor.height = 0.3f; }, {}},
      {"anchor height 3", [](D& s) { s.presenter_anchor.height = 3; }, {}},
      {"anchor height 0.29",
       [](D& s) { s.presenter_anchor.height = 0.29f; },
       {"presenter_anchor: bad position/facing/height"}},
      {"anchor height 3.01",
       [](D& s) { s.presenter_anchor.height = 3.01f; },
       {"presenter_anchor: bad position/facing/height"}},
      {"facing long",
       [](D& s) {
         // The length of the facing is free: this one still points along +z, so the cameras stay
         // in front.
         s.presenter_anchor.facing = {0, 100};
       },
       {}},
      {"facing zero",
       [](D& s) {
         s.presenter_anchor.facing = {0, 0};
       },
       all_behind},
      {"facing infinite",
       [=](D& s) {
         // An infinite component leaves no direction to measure against, so the result is the same
         // as for a zero facing.
         s.presenter_anchor.facing = {inf, 1};
       },
       all_behind},
      {"display size 0.1",
       [](D& s) {
         // The lower limit of the size is exclusive, so 0.1 itself fails, while the upper limit of
         // 20 is inclusive.
         s.display_surface.size = {0.1f, 1};
       },
       {"display_surface: bad position/size/yaw"}},
      {"display size 20",
       [](D& s) {
         s.display_surface.size = {20, 20};
       },
       {}},
      {"display size 20.01",
       [](D& s) {
         s.display_surface.size = {1, 20.01f};
       },
       {"display_surface: bad position/size/yaw"}},
      {"display position -50.01",
       [](D& s) { s.display_surface.position[2] = -50.01f; },
       {"display_surface: bad position/size/yaw"}},
      {"display yaw any", [](D& s) { s.display_surface.yaw_deg = 720; }, {}},
      {"display yaw nan",
       [=](D& s) { s.display_surface.yaw_deg = nan; },
       {"display_surface: bad position/size/yaw"}},
      {"safe_frame 0", [](D& s) { s.safe_frame = 0; }, {}},
      {"safe_frame 0.2", [](D& s) { s.safe_frame = 0.2f; }, {}},
      {"safe_frame 0.21", [](D& s) { s.safe_frame = 0.21f; }, {"safe_frame must be within 0..0.2"}},
      {"safe_frame negative",
       [](D& s) { s.safe_frame = -0.01f; },
       {"safe_frame must be within 0..0.2"}},
      {"safe_frame nan", [=](D& s) { s.safe_frame = nan; }, {"safe_frame must be within 0..0.2"}},
      {"dwell 2 2",
       [](D& s) {
         // Both ends of the 2 to 60 range are allowed, and so is a range whose minimum equals its
         // maximum.
         s.dwell_range_s = {2, 2};
       },
       {}},
      {"dwell 60 60",
       [](D& s) {
         s.dwell_range_s = {60, 60};
       },
       {}},
      {"dwell 1.9 10",
       [](D& s) {
         s.dwell_range_s = {1.9f, 10};
       },
       {"dwell_range_s must satisfy 2 <= min <= max <= 60"}},
      {"dwell 10 9",
       [](D& s) {
         s.dwell_range_s = {10, 9};
       },
       {"dwell_range_s must satisfy 2 <= min <= max <= 60"}},
      {"dwell 10 60.1",
       [](D& s) {
         s.dwell_range_s = {10, 60.1f};
       },
       {"dwell_range_s must satisfy 2 <= min <= max <= 60"}},
      {"dwell nan",
       [=](D& s) {
         // Comparisons with NaN are false, so a check that merely looked for values below 2 or
         // above 60 would let this through. The rule has to demand that the value lies inside.
         s.dwell_range_s = {nan, 10};
       },
       {"dwell_range_s must satisfy 2 <= min <= max <= 60"}},
      {"aspect 0.2",
       [](D& s) { s.aspect_ratios = {0.2f}; },
       {"aspect_ratios: need >= 1 sane ratio"}},
      {"aspect 5", [](D& s) { s.aspect_ratios = {5}; }, {"aspect_ratios: need >= 1 sane ratio"}},
      {"aspect 1.5 6",
       [](D& s) {
         // One bad ratio spoils the list even beside a good one. Both limits are exclusive: 0.2
         // and 5 fail, 0.21 and 4.99 pass.
         s.aspect_ratios = {1.5f, 6};
       },
       {"aspect_ratios: need >= 1 sane ratio"}},
      {"aspect empty", [](D& s) { s.aspect_ratios = {}; }, {"aspect_ratios: need >= 1 sane ratio"}},
      {"aspect near bounds",
       [](D& s) {
         s.aspect_ratios = {0.21f, 4.99f};
       },
       {}},
      {"three cameras", [](D& s) { s.cameras.resize(3); }, {"need >= 4 cameras, have 3"}},
      {"no cameras", [](D& s) { s.cameras.clear(); }, {"need >= 4 cameras, have 0"}},
      {"no camera ai enabled",
       [](D& s) {
         // The flag rule speaks up when there are cameras and none is enabled. For the empty list
         // in the row above, the camera count is the one problem reported.
         for (auto& c : s.cameras) c.ai_enabled = false;
       },
       {"at least one camera must have ai_enabled"}},
      {"one camera ai enabled",
       [](D& s) {
         for (auto& c : s.cameras) c.ai_enabled = false;
         s.cameras[5].ai_enabled = true;
       },
       {}},
      {"fov 15", [](D& s) { s.cameras[0].pose.fov = 15; }, {}},
      {"fov 90", [](D& s) { s.cameras[0].pose.fov = 90; }, {}},
      {"fov 14.9",
       [](D& s) { s.cameras[0].pose.fov = 14.9f; },
       {"camera wide: fov outside 15..90"}},
      {"fov 90.1",
       [](D& s) { s.cameras[1].pose.fov = 90.1f; },
       {"camera presenter: fov outside 15..90"}},
      {"fov nan", [=](D& s) { s.cameras[0].pose.fov = nan; }, {"camera wide: fov outside 15..90"}},
      {"distance exactly 0.5",
       [](D& s) {
         // At exactly 0.5 m the camera is far enough away; the next row moves it 0.01 m closer in
         // z and fails. The height of 9 m does not disturb the angle, because the facing has two
         // components and is compared on the floor plane.
         s.cameras[0].pose.position = {0.9f, 9.0f, -2.1f};
       },
       {}},
      {"distance 0.49 in front",
       [](D& s) {
         s.cameras[0].pose.position = {0.9f, 1.7f, -2.11f};
       },
       {behind("wide")}},
      {"at 79 degrees", [=](D& s) { at_angle(s, 79); }, {}},
      {"at -79 degrees", [=](D& s) { at_angle(s, -79); }, {}},
      {"at 81 degrees", [=](D& s) { at_angle(s, 81); }, {behind("wide")}},
      {"beside at 90 degrees", [=](D& s) { at_angle(s, 90); }, {behind("wide")}},
      {"behind", [=](D& s) { at_angle(s, 180); }, {behind("wide")}},
      {"position equals target",
       [](D& s) { s.cameras[0].pose.target = s.cameras[0].pose.position; },
       {"camera wide: position equals target"}},
      {"position equals target and behind",
       [](D& s) {
         // The two geometry checks are independent, so one camera can report both, with the equal
         // position first.
         s.cameras[2].pose.position = s.cameras[2].pose.target = {0.9f, 1.0f, -3.0f};
       },
       {"camera balanced: position equals target", behind("balanced")}},
      {"transform 50 in range",
       [](D& s) {
         // The limit of 50 is inclusive and applies to both signs.
         s.cameras[0].pose.target = {-50, 50, -50};
       },
       {}},
      {"transform out of range with bad fov",
       [](D& s) {
         // A bad transform does not end the checks of the camera: the fov is still examined, and
         // its problem follows.
         s.cameras[0].pose.position = {50.01f, 1, 1};
         s.cameras[0].pose.fov = 10;
       },
       {"camera wide: non-finite or out-of-range transform", "camera wide: fov outside 15..90"}},
      {"transform nan skips geometry",
       [=](D& s) {
         // A bad target is enough to skip the geometry checks, although the position is still
         // good.
         s.cameras[3].pose.target = {nan, 0, 0};
       },
       {"camera display: non-finite or out-of-range transform"}},
      {"transform out of range behind",
       [=](D& s) {
         // Minus infinity in z would lie behind the presenter, yet no such problem may be added:
         // geometry is not judged on a transform that has already failed.
         s.cameras[0].pose.position = {0.9f, 1.7f, -inf};
       },
       {"camera wide: non-finite or out-of-range transform"}},
      {"every rule in order",
       [=](D& s) {
         // Breaks the rules together to fix the order of the list: studio-wide fields first, then
         // the camera count, then each camera in turn, and the ai_enabled rule last. No problem
         // cuts the later checks short.
         s.version = 3;
         s.id = "Bad";
         s.presenter_anchor.height = 5;
         s.display_surface.size = {0, 0};
         s.safe_frame = 1;
         s.dwell_range_s = {1, 1};
         s.aspect_ratios = {};
         s.cameras.resize(2);
         s.cameras[0].pose.fov = 1;
         // The second camera takes the id of the first, so its later messages also say "wide". The
         // equal position and the geometry problem below belong to this second camera, the bad fov
         // to the first.
         s.cameras[1].id = "wide";
         s.cameras[1].pose.position = s.cameras[1].pose.target;
         for (auto& c : s.cameras) c.ai_enabled = false;
       },
       {"unsupported version 3", "bad studio id \"Bad\"",
        "presenter_anchor: bad position/facing/height", "display_surface: bad position/size/yaw",
        "safe_frame must be within 0..0.2", "dwell_range_s must satisfy 2 <= min <= max <= 60",
        "aspect_ratios: need >= 1 sane ratio", "need >= 4 cameras, have 2",
        "camera wide: fov outside 15..90", "camera id \"wide\" empty, malformed or duplicate",
        "camera wide: position equals target", behind("wide"),
        "at least one camera must have ai_enabled"}},
  };
  const studio::StudioDefinition base = office();
  for (const Row& row : rows) {
    // Copied for each row so that one row's change cannot leak into the next.
    studio::StudioDefinition s = base;
    row.change(s);
    EXPECT_EQ(s.validate(), row.want) << row.name;
  }
}

TEST(StudioValidate, FacingAnyLengthPassesTheAnchorRule) {
  studio::StudioDefinition s = office();
  // This facing turns the presenter by 90 degrees, so cameras may now count as beside or behind.
  // The loop therefore checks just that no problem names the anchor. Its 100 also shows that the
  // limit of 50 for positions does not apply to the facing.
  s.presenter_anchor.facing = {100, 0};
  for (const std::string& p : s.validate())
    EXPECT_EQ(p.find("presenter_anchor"), std::string::npos) << p;
}

TEST(StudioValidate, DuplicateAndMalformedCameraIdsInOrder) {
  studio::StudioDefinition s = office();
  // Leaves wide, presenter and balanced. Renaming the last two gives a repeat of "wide" and an id
  // with a capital, while the short list adds the count problem in front.
  s.cameras.resize(3);
  s.cameras[1].id = "wide";
  s.cameras[2].id = "Wide";
  EXPECT_EQ(s.validate(), (Problems{"need >= 4 cameras, have 3",
                                    "camera id \"wide\" empty, malformed or duplicate",
                                    "camera id \"Wide\" empty, malformed or duplicate"}));

  // Only ids that pass are remembered: every later repeat is reported, a malformed id is not.
  s = office();
  s.cameras[0].id = "";
  // This first "a" passes and is remembered, so the two after it are reported, each on its own.
  s.cameras[1].id = "a";
  s.cameras[2].id = "a";
  s.cameras[3].id = "a";
  s.cameras[4].id = "";
  EXPECT_EQ(s.validate(), (Problems{"camera id \"\" empty, malformed or duplicate",
                                    "camera id \"a\" empty, malformed or duplicate",
                                    "camera id \"a\" empty, malformed or duplicate",
                                    "camera id \"\" empty, malformed or duplicate"}));
}

TEST(StudioLoad, ReportsReadingErrorsAndAllProblems) {
  const std::string text(studio::builtin_table()[0].text);
  // want is the whole message. Reading errors start with "studio json:" and give the path of the
  // item; a text that reads well but breaks the rules gives "rejected:" with the problems joined
  // by "; ".
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  // Where a replacement hits several cameras, as with ai_enabled, the error names the first.
  // Numbers are strict: 1.0 is no integer although it is whole, and -1 is reported as out of
  // range. The removed fov takes its leading comma along, so the text stays valid JSON and the
  // missing key is what gets reported.
  const std::vector<Case> cases = {
      {"extra key in a pose", replaced(text, "\"fov\": 40.0", "\"fov\": 40.0, \"zoom\": 1"),
       "studio json: unknown key \"zoom\" (expected one of \"position\", \"target\", \"fov\") at "
       "cameras[0].pose"},
      {"extra key at the top",
       replaced(text, "\"name\": \"CEO Office\"", "\"name\": \"CEO Office\", \"x\": 1"),
       "studio json: unknown key \"x\" (expected one of \"version\", \"id\", \"name\", \"asset\", "
       "\"presenter_anchor\", \"display_surface\", \"safe_frame\", \"dwell_range_s\", \"tags\", "
       "\"aspect_ratios\", "
       "\"cameras\")"},
      {"missing fov", replaced(text, ",\n        \"fov\": 26.0", ""),
       "studio json: missing key \"fov\" at cameras[6].pose"},
      {"key twice", replaced(text, "\"height\": 1.7", "\"height\": 1.7, \"height\": 1.8"),
       "studio json: duplicate key \"height\" at presenter_anchor"},
      {"version as float", replaced(text, "\"version\": 1,", "\"version\": 1.0,"),
       "studio json: expected an unsigned 32-bit integer, found 1.0 at version"},
      {"negative version", replaced(text, "\"version\": 1,", "\"version\": -1,"),
       "studio json: -1 is out of range for an unsigned 32-bit integer at version"},
      {"wrong type", replaced(text, "\"ai_enabled\": true", "\"ai_enabled\": 1"),
       "studio json: expected a boolean, found 1 at cameras[0].ai_enabled"},
      {"null name", replaced(text, "\"CEO Office\"", "null"),
       "studio json: expected a string, found null at name"},
      {"not an object", "[" + text + "]", "studio json: expected an object, found an array"},
      {"trailing text", text + " {}",
       "studio json: parse error at line 221, column 3: syntax error while parsing value - "
       "unexpected '{'; expected end of input"},
      {"rejected with every problem",
       replaced(replaced(text, "\"safe_frame\": 0.05", "\"safe_frame\": 0.5"), "\"fov\": 37.0",
                "\"fov\": 95"),
       "studio \"ceo_office\" rejected: safe_frame must be within 0..0.2; camera presenter: fov "
       "outside 15..90"},
  };
  for (const Case& c : cases) {
    auto r = studio::load(c.text);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.want) << c.name;
  }
  // Whitespace around the object is accepted, unlike the second value in the trailing text case.
  EXPECT_TRUE(studio::load("  \n" + text + "\n\t ").ok());
}

TEST(StudioLoad, OptionalFieldsTakeTheirDefaults) {
  const std::string text(studio::builtin_table()[0].text);
  // The patterns end with the comma and newline after the value, so what remains is valid JSON.
  std::string changed = replaced(text, "\"asset\": null,\n", "");
  changed = replaced(
      changed, "\"tags\": [\n    \"office\",\n    \"executive\",\n    \"corporate\"\n  ],\n", "");
  // Takes the comma before the key, because ai_enabled has no comma of its own after it. The flag
  // disappears from the cameras and must then read as true.
  changed = replaced(changed, ",\n      \"ai_enabled\": true", "");
  // Matches the tag list that holds just "establishing", so camera 0 loses its tags while camera 1
  // keeps "person" as a control.
  changed = replaced(changed, "\"tags\": [\n        \"establishing\"\n      ],\n", "");
  auto r = studio::load(changed);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_FALSE(r->asset.has_value());
  EXPECT_TRUE(r->tags.empty());
  EXPECT_TRUE(r->cameras[0].tags.empty());
  EXPECT_EQ(r->cameras[1].tags, std::vector<std::string>{"person"});
  for (const auto& cam : r->cameras) EXPECT_TRUE(cam.ai_enabled);

  // A string asset must survive both reading and writing; the built-in text itself has null there.
  auto with_asset = studio::load(replaced(text, "\"asset\": null", "\"asset\": \"loft/room.glb\""));
  ASSERT_TRUE(with_asset.ok());
  EXPECT_EQ(with_asset->asset, "loft/room.glb");
  EXPECT_NE(json::to_compact(*with_asset).find("\"asset\":\"loft/room.glb\""), std::string::npos);
}

TEST(StudioBuiltin, EntryWhoseIdDiffersFromItsFolderIsLoggedAndSkipped) {
  // Created before the table is loaded, so that it records the error lines logged on the way.
  log::ScopedCapture cap;
  const std::string text(studio::builtin_table()[0].text);
  const std::string broken = replaced(text, "\"version\": 1", "\"version\": 7");
  // The first entry is sound but sits under a folder name other than its id, the second fails
  // validation, and the third is good. A bad entry is skipped without stopping the load, and a
  // rejected one does not block a later entry of the same name.
  const studio::BuiltinStudio table[] = {
      {"office", text}, {"ceo_office", broken}, {"ceo_office", text}};
  const auto list = studio::load_builtins(table);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, "ceo_office");
  EXPECT_EQ(cap->lines(),
            (std::vector<std::string>{"ERROR brindlecast_core::studio: studio \"ceo_office\": id "
                                      "must equal folder name \"office\"",
                                      "ERROR brindlecast_core::studio: studio \"ceo_office\" "
                                      "rejected: unsupported version 7"}));

  // With no usable entry the result is an empty list, not a failure.
  const studio::BuiltinStudio only_wrong[] = {{"office", text}};
  EXPECT_TRUE(studio::load_builtins(only_wrong).empty());
}

}  // namespace brindlecast_core::studio_test
