/*
 * Holds the built-in studio as JSON text compiled into the program and hands it out through a
 * table of folder names and texts. Nothing is parsed here: load_builtins() reads the entries at
 * run time and puts them through the same strict reading and validation as any text given to
 * load(). A mistake in the JSON therefore does not break the build; it shows as a logged error and
 * a studio absent from the list. Unknown keys count as mistakes too, so a new key needs a matching
 * reader first.
 */
#include "studio/definition.h"

namespace brindlecast_core::studio {
namespace {

// The built-in studio "ceo_office". Its aspect ratio is written to double precision here and
// reads as the nearest single-precision value.
constexpr std::string_view kCeoOffice = R"json({
  "version": 1,
  "id": "ceo_office",
  "name": "CEO Office",
  "asset": null,
  "presenter_anchor": {
    "position": [
      0.9,
      0.5,
      -2.6
    ],
    "facing": [
      0.0,
      1.0
    ],
    "height": 1.7
  },
  "display_surface": {
    "position": [
      2.85,
      2.47,
      -4.628
    ],
    "size": [
      5.04,
      2.835
    ],
    "yaw_deg": 0.0
  },
  "safe_frame": 0.05,
  "dwell_range_s": [
    7.0,
    12.0
  ],
  "tags": [
    "office",
    "executive",
    "corporate"
  ],
  "aspect_ratios": [
    1.7777777777777777
  ],
  "cameras": [
    {
      "id": "wide",
      "name": "Wide",
      "description": "Whole suite with skyline and display wall",
      "tags": [
        "establishing"
      ],
      "pose": {
        "position": [
          2.8,
          1.92,
          7.3
        ],
        "target": [
          -0.35,
          1.68,
          -2.5
        ],
        "fov": 40.0
      },
      "ai_enabled": true
    },
    {
      "id": "presenter",
      "name": "Presenter",
      "description": "Speaker at the desk",
      "tags": [
        "person"
      ],
      "pose": {
        "position": [
          1.15,
          1.65,
          4.35
        ],
        "target": [
          0.6,
          1.5,
          -2.6
        ],
        "fov": 37.0
      },
      "ai_enabled": true
    },
    {
      "id": "balanced",
      "name": "Balanced",
      "description": "Speaker with the display wall behind",
      "tags": [
        "mixed"
      ],
      "pose": {
        "position": [
          1.8,
          1.7,
          2.4
        ],
        "target": [
          1.6,
          1.7,
          -3.4
        ],
        "fov": 42.0
      },
      "ai_enabled": true
    },
    {
      "id": "display",
      "name": "Display",
      "description": "Display wall",
      "tags": [
        "content"
      ],
      "pose": {
        "position": [
          2.9,
          1.9,
          3.8
        ],
        "target": [
          2.8,
          2.1,
          -4.8
        ],
        "fov": 33.0
      },
      "ai_enabled": true
    },
    {
      "id": "right_angle",
      "name": "Right Angle",
      "description": "Three-quarter from the right, desk and wall",
      "tags": [
        "mixed"
      ],
      "pose": {
        "position": [
          4.6,
          1.7,
          2.2
        ],
        "target": [
          0.8,
          1.6,
          -2.8
        ],
        "fov": 40.0
      },
      "ai_enabled": true
    },
    {
      "id": "left_angle",
      "name": "Left Angle",
      "description": "Three-quarter from the left, skyline behind",
      "tags": [
        "mixed"
      ],
      "pose": {
        "position": [
          -3.4,
          1.7,
          2.6
        ],
        "target": [
          1.0,
          1.7,
          -3.0
        ],
        "fov": 42.0
      },
      "ai_enabled": true
    },
    {
      "id": "closeup",
      "name": "Close-up",
      "description": "Tight on the speaker",
      "tags": [
        "person"
      ],
      "pose": {
        "position": [
          2.6,
          1.65,
          1.2
        ],
        "target": [
          0.9,
          1.6,
          -2.6
        ],
        "fov": 26.0
      },
      "ai_enabled": true
    },
    {
      "id": "low_hero",
      "name": "Low Hero",
      "description": "Low angle looking up at speaker and display",
      "tags": [
        "establishing"
      ],
      "pose": {
        "position": [
          1.0,
          0.9,
          4.0
        ],
        "target": [
          1.4,
          1.9,
          -3.5
        ],
        "fov": 38.0
      },
      "ai_enabled": true
    }
  ]
})json";

// The folder name must equal the "id" inside the text, or load_builtins() drops the entry. Row
// order becomes the order of the loaded list. The cameras are checked against the presenter, so
// moving or turning the presenter can invalidate them: with facing (0, 1), left_angle lies at dx =
// -3.4 - 0.9 = -4.3 and dz = 2.6 + 2.6 = 5.2, about 40° off the facing and the widest of the
// eight, where the limit is 80°.
constexpr BuiltinStudio kBuiltinStudios[] = {
    {"ceo_office", kCeoOffice},
};

}  // namespace

// The span refers to constants that live as long as the program, so callers may keep it and have
// nothing to free. The table itself is private to this source, which makes this function the way
// to reach it.
std::span<const BuiltinStudio> builtin_table() { return kBuiltinStudios; }

}  // namespace brindlecast_core::studio
