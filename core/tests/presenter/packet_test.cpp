/*
 * Pins the formats that readers outside this code depend on: the header's byte layout, the status
 * numbers with their JSON spellings, and the key order of the statistics. Expected results are
 * written out literally, so a reordered field or renumbered status fails here.
 */
#include "presenter/packet.h"

#include <gtest/gtest.h>

#include <cstring>

#include "presenter/presenter.h"

namespace brindlecast_core::presenter {
namespace {

TEST(PresenterPacket, HeaderFieldsAtTheirOffsets) {
  PresenterPacket h;
  // The bytes differ across the size and sequence fields, so a swapped field or a wrong byte order
  // shows up in the comparison.
  h.colour_width = 0x01020304;
  h.colour_height = 0x05060708;
  h.mask_width = 0x090A0B0C;
  h.mask_height = 0x0D0E0F10;
  h.status = Status::Lost;
  h.sequence = 0x2122232425262728ull;
  h.x = 0.5f;      // 0x3F000000
  h.y = -2.0f;     // 0xC0000000
  h.scale = 1.0f;  // 0x3F800000
  const auto b = header(h);
  const std::uint8_t expected[56] = {
      0x56, 0x50, 0x52, 0x53, 0x01, 0x00, 0x01, 0x00,  // magic "VPRS", version 1, format 1
      0x04, 0x03, 0x02, 0x01, 0x08, 0x07, 0x06, 0x05,  // colour size
      0x0C, 0x0B, 0x0A, 0x09, 0x10, 0x0F, 0x0E, 0x0D,  // mask size
      0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // status 5, reserved
      0x28, 0x27, 0x26, 0x25, 0x24, 0x23, 0x22, 0x21,  // sequence
      0x00, 0x00, 0x00, 0x3F, 0x00, 0x00, 0x00, 0xC0,  // x, y
      0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0x00,  // scale, reserved
  };
  EXPECT_EQ(std::memcmp(b.data(), expected, 56), 0);
  // The same four bytes read as a little-endian number are 0x53525056.
  EXPECT_EQ(std::memcmp(b.data(), "VPRS", 4), 0);
}

TEST(PresenterPacket, StatusNumbersAndSpellings) {
  const struct {
    Status status;
    std::uint32_t number;
    const char* json;
  } cases[] = {
      {Status::Keyed, 0, "keyed"},
      {Status::FallbackOriginal, 1, "fallback_original"},
      {Status::FallbackHidden, 2, "fallback_hidden"},
      {Status::Original, 3, "original"},
      {Status::NoSource, 4, "no_source"},
      {Status::Lost, 5, "lost"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<std::uint32_t>(c.status), c.number);
    EXPECT_EQ(json::enum_name(c.status), c.json);
    PresenterPacket h;
    h.status = c.status;
    // Byte 24 is the low byte of the status, enough for numbers up to 5.
    EXPECT_EQ(header(h)[24], c.number);
  }
}

TEST(PresenterStats, CompactJsonWithKeysInOrder) {
  PresenterStats s;
  // Values not yet known are written as null, so the keys are present from the start.
  EXPECT_EQ(json::to_compact(s),
            R"({"status":null,"fps":0.0,"seg_ms":0.0,"post_ms":0.0,"frame_ms":0.0,)"
            R"("errors_total":0,"last_error":null})");
  s.status = Status::FallbackOriginal;
  // Fractions such as 29.75 and 0.125 are exact in binary, so their printed digits are not subject
  // to rounding.
  s.fps = 29.75;
  s.seg_ms = 4.0;
  s.post_ms = 0.125;
  s.frame_ms = 5.5;
  s.errors_total = 6;
  // The quotes must come out escaped inside the JSON string.
  s.last_error = "no \"person\"";
  EXPECT_EQ(json::to_compact(s),
            R"({"status":"fallback_original","fps":29.75,"seg_ms":4.0,"post_ms":0.125,)"
            R"("frame_ms":5.5,"errors_total":6,"last_error":"no \"person\""})");
}

}  // namespace
}  // namespace brindlecast_core::presenter
