// The camera configuration record shared by the main application and the camera extension, the
// list that carries every camera, and the custom property of the default device that holds the
// list. Both executables link this library: the extension decodes the list, the application
// writes it.
//
//   auto list = decode_list(R"([{"id":"default","name":"Cam","uuid":"...","width":1280,...}])");
//   std::string text = control_text(cameras);  // the application's fixed form of the list
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"

namespace brindlecast_extension {

// One camera as the main application wants it to exist as a device.
struct CameraConfig {
  std::string id;    // "default" marks the default camera
  std::string name;  // device name; the stream names are derived from it
  std::string uuid;  // textual UUID, either case; in upper case it is the device's UID
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::int64_t fps = 0;
  std::optional<std::string> placeholder;  // "#rrggbb"; absent means black

  bool operator==(const CameraConfig&) const = default;
};

// Reads one record: keys matched exactly; "id", "name", "uuid" required strings; "width",
// "height", "fps" required JSON integers (a number with a fraction or exponent is refused);
// "placeholder" a string, missing or null. Keys outside these seven are skipped.
CameraConfig json_read(brindlecast_core::json::Tag<CameraConfig>,
                       brindlecast_core::json::ObjectReader& r);
// Writes the keys in field order; "placeholder" only when present.
void json_write(brindlecast_core::json::ObjectWriter& w, const CameraConfig& c);

// Decodes the text of the control property: one JSON array of records. One bad entry (or text
// that is not valid UTF-8 JSON) makes the whole text invalid; the error says why.
brindlecast_core::Result<std::vector<CameraConfig>> decode_list(std::string_view text);

// The record's own compact JSON form (field order, "placeholder" when present).
std::string encode(const CameraConfig& config);

// The main application's form of the list: one compact object per camera with exactly the keys
// "fps", "height", "id", "name", "uuid", "width" in that order; "placeholder" is never written.
std::string control_text(const std::vector<CameraConfig>& cameras);

// A device's size and rate bounds: width 1..3840, height 1..2160, fps 1..60.
bool within_device_bounds(const CameraConfig& config);

// 16 bytes of a UUID.
struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // Canonical upper-case 8-4-4-4-12 text.
  std::string text() const;
  bool operator==(const Uuid&) const = default;
};

// Parses 8-4-4-4-12 hexadecimal digits (either case) with hyphens; nothing else is accepted.
std::optional<Uuid> parse_uuid(std::string_view text);

// Colour of a placeholder frame. Alpha is always 255.
struct Rgb {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
  bool operator==(const Rgb&) const = default;
};

// "#" followed by exactly six hexadecimal digits (either case) gives that colour; any other
// text, or none, gives black.
Rgb placeholder_colour(const std::optional<std::string>& placeholder);

// The custom property of the default device that holds the list (a string).
struct ControlPropertyAddress {
  std::uint32_t selector;
  std::uint32_t scope;
  std::uint32_t element;
  std::string_view name;           // the property's name in the host interface
  std::string_view initial_value;  // what it reads before the first accepted write
};
inline constexpr ControlPropertyAddress controlProperty{
    0x76636366u,  // "vccf"
    0x676C6F62u,  // "glob"
    0,           "4cc_vccf_glob_0000", "[]",
};

// The fixed identifier of the default device (its device id and UID), known to both executables.
const Uuid& baseDeviceUUID();
// The default device's configuration at every start of the extension.
const CameraConfig& baseConfig();

}  // namespace brindlecast_extension
