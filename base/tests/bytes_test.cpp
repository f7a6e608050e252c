/*
 * Checks ByteReader and ByteWriter against hand-written little-endian bytes, then against each
 * other. Both are held to a sticky failure: once a field does not fit, ok() stays false and later
 * fields are neither read nor written. Two table tests try buffer sizes from empty up to one where
 * everything fits, so that each limit is met exactly. write_all() and kAll describe the same
 * fields and must change together.
 */
#include "base/bytes.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace brindlecast_base {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(ByteReader, ReadsLittleEndianFieldsInOrder) {
  // The bytes within the u16, the u32 and the u64 all differ, so a wrong byte order would change
  // the value read.
  const Bytes data = {0x01,                                            // u8
                      0x02, 0x01,                                      // u16
                      0x04, 0x03, 0x02, 0x01,                          // u32
                      0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  // u64
                      0xFE, 0xFF, 0xFF, 0xFF,                          // i32 -2
                      0xFD, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,  // i64 -3
                      0x00, 0x00, 0xC0, 0x3F,                          // f32 1.5
                      0xAA, 0xBB, 0xCC, 0xDD};
  ByteReader r(data);
  EXPECT_EQ(r.remaining(), data.size());
  EXPECT_EQ(r.u8(), 0x01);
  EXPECT_EQ(r.u16(), 0x0102);
  EXPECT_EQ(r.u32(), 0x01020304u);
  EXPECT_EQ(r.u64(), 0x0102030405060708u);
  EXPECT_EQ(r.i32(), -2);
  EXPECT_EQ(r.i64(), -3);
  EXPECT_EQ(r.f32(), 1.5f);
  // Passes over 0xAA, so the span below starts at 0xBB and 0xDD is left for the last read.
  r.skip(1);
  const auto two = r.bytes(2);
  // Stops the test before two[0] and two[1] could index a span that is too short.
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0], 0xBB);
  EXPECT_EQ(two[1], 0xCC);
  EXPECT_EQ(r.remaining(), 1u);
  EXPECT_FALSE(r.at_end());
  EXPECT_EQ(r.u8(), 0xDD);
  EXPECT_TRUE(r.at_end());
  EXPECT_TRUE(r.ok());
}

// One read of a field of `width` bytes; answers the value read as a number (0 for spans).
struct ReadCase {
  const char* what;
  // Must be exactly what `read` consumes on success, since the table test works out the remaining
  // bytes from it.
  std::size_t width;
  std::function<std::uint64_t(ByteReader&)> read;
};

// Each entry answers 0 when its read fails: bytes(3) gives the size of the span, 3 or 0, and f32
// gives whether the value differs from zero.
const ReadCase kReads[] = {
    {"u8", 1, [](ByteReader& r) { return std::uint64_t{r.u8()}; }},
    {"u16", 2, [](ByteReader& r) { return std::uint64_t{r.u16()}; }},
    {"u32", 4, [](ByteReader& r) { return std::uint64_t{r.u32()}; }},
    {"u64", 8, [](ByteReader& r) { return r.u64(); }},
    {"i32", 4, [](ByteReader& r) { return static_cast<std::uint64_t>(r.i32()); }},
    {"i64", 8, [](ByteReader& r) { return static_cast<std::uint64_t>(r.i64()); }},
    {"f32", 4, [](ByteReader& r) { return static_cast<std::uint64_t>(r.f32() != 0.0f); }},
    {"bytes(3)", 3, [](ByteReader& r) { return std::uint64_t{r.bytes(3).size()}; }},
    {"skip(5)", 5,
     [](ByteReader& r) {
       r.skip(5);
       return std::uint64_t{0};
     }},
};

TEST(ByteReader, BoundsTable) {
  for (const auto& c : kReads) {
    // Goes one byte past the width: u32 is tried with 0 to 5 bytes, where 0 to 3 fail, 4 leaves
    // nothing and 5 leaves one.
    for (std::size_t have = 0; have <= c.width + 1; ++have) {
      SCOPED_TRACE(std::string(c.what) + " with " + std::to_string(have) + " bytes");
      // With all bits set, a short read that returned a partial value would not be zero and so
      // would be caught below.
      const Bytes data(have, 0xFF);
      ByteReader r(data);
      const std::uint64_t v = c.read(r);
      if (have >= c.width) {
        EXPECT_TRUE(r.ok());
        EXPECT_EQ(r.remaining(), have - c.width);
      } else {
        // A short read answers zero, consumes nothing and sticks.
        EXPECT_FALSE(r.ok());
        EXPECT_EQ(v, 0u);
        EXPECT_EQ(r.remaining(), have);
        EXPECT_EQ(r.u8(), 0u);  // even a read that would fit now answers zero
        // A request for no bytes needs no room, yet it must not turn ok() true again.
        EXPECT_TRUE(r.bytes(0).empty());
        EXPECT_FALSE(r.ok());
      }
    }
  }
}

TEST(ByteReader, FailIsStickyLikeAShortRead) {
  const Bytes data = {1, 2, 3, 4};
  ByteReader r(data);
  EXPECT_EQ(r.u8(), 1);
  // Three bytes are still unread, so the zero below comes from the failed state and not from
  // running out of data.
  r.fail();
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.u8(), 0);
  EXPECT_EQ(r.remaining(), 3u);
}

TEST(ByteReader, HugeLengthsFail) {
  const Bytes data(4, 0x11);
  ByteReader a(data);
  EXPECT_TRUE(a.bytes(SIZE_MAX).empty());
  EXPECT_FALSE(a.ok());
  // A second reader, because the failure of the first one sticks and would hide what skip() does.
  ByteReader b(data);
  b.skip(SIZE_MAX);
  EXPECT_FALSE(b.ok());
  EXPECT_EQ(b.remaining(), 4u);
}

// Writes every kind of field once; the bytes the reader test above reads.
void write_all(ByteWriter& w) {
  w.u8(0x01);
  w.u16(0x0102);
  w.u32(0x01020304u);
  w.u64(0x0102030405060708u);
  w.i32(-2);
  w.i64(-3);
  w.f32(1.5f);
  const std::array<std::uint8_t, 2> tail = {0xAA, 0xBB};
  w.bytes(tail);
}

// 33 bytes: 1 + 2 + 4 + 8 + 4 + 8 + 4 for the numbers and 2 for the tail.
const Bytes kAll = {0x01, 0x02, 0x01, 0x04, 0x03, 0x02, 0x01, 0x08, 0x07, 0x06, 0x05,
                    0x04, 0x03, 0x02, 0x01, 0xFE, 0xFF, 0xFF, 0xFF, 0xFD, 0xFF, 0xFF,
                    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0xC0, 0x3F, 0xAA, 0xBB};

TEST(ByteWriter, AppendsToAVector) {
  Bytes out = {0x99};  // what was there stays
  ByteWriter w(out);
  write_all(w);
  EXPECT_TRUE(w.ok());
  // size() counts what this writer added, 33, although `out` now holds 34 bytes.
  EXPECT_EQ(w.size(), kAll.size());
  Bytes expected = {0x99};
  expected.insert(expected.end(), kAll.begin(), kAll.end());
  EXPECT_EQ(out, expected);
}

TEST(ByteWriter, FixedBufferBoundsTable) {
  // For every room from none to one more than needed: what fits is written, the first field that
  // does not fit clears ok() and nothing after it is written, even a field that would fit.
  for (std::size_t room = 0; room <= kAll.size() + 1; ++room) {
    SCOPED_TRACE("room " + std::to_string(room));
    // The filler 0x55 occurs neither in kAll nor in the extra byte, so a stray write shows up in
    // the last loop.
    Bytes out(room, 0x55);
    ByteWriter w{std::span<std::uint8_t>(out)};
    write_all(w);
    const std::array<std::uint8_t, 1> one = {0x77};
    // With room 32 the numbers take 31 bytes and the two-byte tail fails; one byte is free, yet
    // this write must be refused. With room 33 this is the first write to fail.
    w.bytes(one);
    const std::size_t need = kAll.size() + 1;
    if (room >= need) {
      EXPECT_TRUE(w.ok());
      EXPECT_EQ(w.size(), need);
      continue;
    }
    EXPECT_FALSE(w.ok());
    // An assertion that ends the test, since the comparison below would otherwise read past the
    // end of `out`.
    ASSERT_LE(w.size(), room);
    EXPECT_TRUE(
        std::equal(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(w.size()), kAll.begin()));
    for (std::size_t i = w.size(); i < room; ++i) EXPECT_EQ(out[i], 0x55) << i;
  }
}

TEST(ByteWriter, RoundTripsThroughTheReader) {
  Bytes out;
  ByteWriter w(out);
  write_all(w);
  // Made only after write_all(), when `out` has its final size and storage.
  ByteReader r(out);
  EXPECT_EQ(r.u8(), 0x01);
  EXPECT_EQ(r.u16(), 0x0102);
  EXPECT_EQ(r.u32(), 0x01020304u);
  EXPECT_EQ(r.u64(), 0x0102030405060708u);
  EXPECT_EQ(r.i32(), -2);
  EXPECT_EQ(r.i64(), -3);
  EXPECT_EQ(r.f32(), 1.5f);
  EXPECT_EQ(r.bytes(2).size(), 2u);
  EXPECT_TRUE(r.at_end());
  EXPECT_TRUE(r.ok());
}

}  // namespace
}  // namespace brindlecast_base
