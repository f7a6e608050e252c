#include "segment/flatbuffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

namespace fb = brindlecast_platform::segment::fb;

// A hand-laid buffer: root offset, a vtable of three fields, a table with an int32, an offset to
// a string and an offset to a vector of two int32 values.
std::vector<std::uint8_t> sample() {
  std::vector<std::uint8_t> b(64, 0);
  const auto put32 = [&](std::size_t at, std::uint32_t v) { std::memcpy(&b[at], &v, 4); };
  const auto put16 = [&](std::size_t at, std::uint16_t v) { std::memcpy(&b[at], &v, 2); };
  put32(0, 16);  // root table at 16
  // vtable at 4: size 10, table size 16, fields at +4, +8, +12
  put16(4, 10);
  put16(6, 16);
  put16(8, 4);
  put16(10, 8);
  put16(12, 12);
  put32(16, 12);           // table 16 - 12 = vtable at 4
  put32(20, 0xfffffff6u);  // field 0: -10
  put32(24, 32 - 24);      // field 1: string at 32
  put32(28, 40 - 28);      // field 2: vector at 40
  put32(32, 3);
  std::memcpy(&b[36], "abc", 3);
  put32(40, 2);
  put32(44, 7);
  put32(48, 9);
  return b;
}

TEST(Flatbuffer, ReadsScalarsStringsAndVectors) {
  const auto bytes = sample();
  const fb::Buffer buf(bytes);
  const fb::Table t = buf.root();
  ASSERT_TRUE(t.present());
  EXPECT_EQ(t.scalar<std::int32_t>(0, 5), -10);
  EXPECT_EQ(t.string(1), "abc");
  EXPECT_EQ(t.length(2), 2u);
  EXPECT_EQ(t.int_at(2, 0, -1), 7);
  EXPECT_EQ(t.int_at(2, 1, -1), 9);
  EXPECT_EQ(t.int_at(2, 2, -1), -1);             // past the end
  EXPECT_EQ(t.scalar<std::int32_t>(3, 42), 42);  // a field the vtable does not have
  EXPECT_FALSE(t.table(3).present());
  EXPECT_TRUE(buf.ok());
}

TEST(Flatbuffer, ReadsOutsideTheBufferYieldDefaultsAndMarkItFailed) {
  auto bytes = sample();
  std::uint32_t far = 1000;
  std::memcpy(&bytes[40 - 12 + 0], &far, 4);  // field 2's offset now points far outside
  const fb::Buffer buf(bytes);
  const fb::Table t = buf.root();
  EXPECT_EQ(t.length(2), 0u);
  EXPECT_FALSE(buf.ok());

  for (std::size_t cut = 0; cut < sample().size(); ++cut) {
    const auto full = sample();
    const std::vector<std::uint8_t> part(full.begin(), full.begin() + static_cast<long>(cut));
    const fb::Buffer b(part);
    const fb::Table r = b.root();
    // Whatever is left reads without leaving the bytes (ASan checks that).
    (void)r.scalar<std::int32_t>(0, 0);
    (void)r.string(1);
    (void)r.int_at(2, 1, 0);
  }
}

TEST(Flatbuffer, AVtableOffsetBeforeTheBufferIsRefused) {
  auto bytes = sample();
  std::uint32_t back = 200;  // vtable 200 bytes before the table: before the buffer
  std::memcpy(&bytes[16], &back, 4);
  const fb::Buffer buf(bytes);
  EXPECT_FALSE(buf.root().present());
}

}  // namespace
