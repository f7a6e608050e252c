/*
 * Converts camera records between CameraConfig and JSON text and parses the values they carry.
 * Decoding uses json_read for each record and encode uses json_write, while control_text builds
 * its objects itself. Range, UUID and colour checks are separate functions that decoding does not
 * call, so a decoded record may still hold values they refuse.
 */
#include "extension_config/camera_config.h"

#include <cstdio>

namespace brindlecast_extension {

namespace json = brindlecast_core::json;

CameraConfig json_read(json::Tag<CameraConfig>, json::ObjectReader& r) {
  CameraConfig c;
  c.id = r.req<std::string>("id");
  c.name = r.req<std::string>("name");
  c.uuid = r.req<std::string>("uuid");
  c.width = r.req<std::int64_t>("width");
  c.height = r.req<std::int64_t>("height");
  c.fps = r.req<std::int64_t>("fps");
  c.placeholder = r.opt<std::string>("placeholder");
  return c;
}

void json_write(json::ObjectWriter& w, const CameraConfig& c) {
  w.add("id", c.id).add("name", c.name).add("uuid", c.uuid);
  w.add("width", c.width).add("height", c.height).add("fps", c.fps);
  if (c.placeholder) w.add("placeholder", *c.placeholder);
}

brindlecast_core::Result<std::vector<CameraConfig>> decode_list(std::string_view text) {
  return json::try_read_text<std::vector<CameraConfig>>(text, json::Unknown::Skip);
}

std::string encode(const CameraConfig& config) { return json::to_compact(config); }

// Bypasses json_write because the key order differs, so a field added there does not appear here
// by itself.
std::string control_text(const std::vector<CameraConfig>& cameras) {
  json::Value list = json::Value::array();
  for (const auto& c : cameras) {
    json::ObjectWriter w;
    w.add("fps", c.fps).add("height", c.height).add("id", c.id);
    w.add("name", c.name).add("uuid", c.uuid).add("width", c.width);
    list.push_back(w.take());
  }
  return json::write_compact(list);
}

bool within_device_bounds(const CameraConfig& c) {
  return c.width >= 1 && c.width <= 3840 && c.height >= 1 && c.height <= 2160 && c.fps >= 1 &&
         c.fps <= 60;
}

namespace {

// Gives 0 to 15, or -1 for any other character; callers test the sign before shifting the digit
// into a result.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string Uuid::text() const {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // A hyphen before bytes 4, 6, 8 and 10 splits the 32 digits into 8-4-4-4-12, 36 characters in
    // all.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0x0F]);
  }
  return out;
}

std::optional<Uuid> parse_uuid(std::string_view text) {
  // The exact length keeps text[i + 1] in range and byte below 16: the last pair sits at 34 and
  // 35.
  if (text.size() != 36) return std::nullopt;
  Uuid u;
  std::size_t byte = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    const int hi = hex_digit(text[i]);
    const int lo = hex_digit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    u.bytes[byte++] = static_cast<std::uint8_t>(hi << 4 | lo);
    i += 2;
  }
  return u;
}

Rgb placeholder_colour(const std::optional<std::string>& placeholder) {
  if (!placeholder || placeholder->size() != 7 || (*placeholder)[0] != '#') return {};
  std::uint32_t value = 0;
  for (std::size_t i = 1; i < 7; ++i) {
    const int d = hex_digit((*placeholder)[i]);
    if (d < 0) return {};
    // Four bits per digit: "#FF8000" builds 0xFF8000, split below into red 255, green 128, blue 0.
    value = value << 4 | static_cast<std::uint32_t>(d);
  }
  return Rgb{static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 8),
             static_cast<std::uint8_t>(value)};
}

const Uuid& baseDeviceUUID() {
  // Dereferenced without a test, so the literal must stay one that parse_uuid accepts.
  static const Uuid uuid = *parse_uuid("8068CC6B-4E07-4652-B209-09CA6B99AAE5");
  return uuid;
}

const CameraConfig& baseConfig() {
  static const CameraConfig config{
      "default", "BrindleCast Camera", baseDeviceUUID().text(), 1280, 720, 30, std::nullopt};
  return config;
}

}  // namespace brindlecast_extension
