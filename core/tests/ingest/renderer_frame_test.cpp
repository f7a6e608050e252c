/*
 * Three pieces are tested here: parse, which turns packet bytes into a RendererFrame or an error
 * text; write_header, which goes the other way for the 48 header bytes; and the RGBA to BGRA
 * conversion with its optional flip. Fixed byte tables pin offsets, error texts and the order of
 * the checks. Random packets and a seed corpus then go through check_renderer_frame, which runs
 * parse and conversion together. A parsed frame's pixels point into the packet, so the tests keep
 * the packet's bytes alive for as long as they read them.
 */
#include "ingest/renderer_frame.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "fuzz/renderer_frame_check.h"
#include "ingest/packet.h"

namespace brindlecast_core::ingest {
namespace {

using ingest_test::packet;
using ingest_test::PacketSpec;

// The result refers to the bytes of b through its pixel span, so don't pass a temporary if the
// pixels are read afterwards.
Result<RendererFrame> parse_bytes(const std::vector<std::uint8_t>& b) { return parse(b); }

// The header is spelled out by hand and not built with packet(), so a wrong offset in that helper
// can't hide the same mistake in the reader. Numbers are little-endian: 0x39, 0x30 is 0x3039 =
// 12345. The counter and the send time have eight different bytes each, so a misplaced byte shows.
TEST(RendererFrameParse, ReadsEveryHeaderFieldAtItsOffset) {
  std::vector<std::uint8_t> b(48 + 4, 0);
  const std::uint8_t header[48] = {
      'V',  'F',  'R',  'M',                           // 0 magic 0x4D524656
      0x01, 0x00, 0x01, 0x00,                          // 4 version 1, 6 format 1
      0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,  // 8 width 1, 12 height 1
      0x01, 0x00, 0x00, 0x00,                          // 16 flags: bottom-up
      0x39, 0x30, 0x00, 0x00,                          // 20 render 12345 us
      0xD2, 0x04, 0x00, 0x00,                          // 24 read-back 1234 us
      0x00, 0x00, 0x00, 0x00,                          // 28 reserved
      0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  // 32 counter
      0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0x7E,  // 40 send time
  };
  std::memcpy(b.data(), header, 48);
  b[48] = 10;
  b[49] = 20;
  b[50] = 30;
  b[51] = 40;
  auto r = parse_bytes(b);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->version, 1);
  EXPECT_EQ(r->format, 1);
  EXPECT_EQ(r->width, 1u);
  EXPECT_EQ(r->height, 1u);
  EXPECT_EQ(r->flags, 1u);
  EXPECT_TRUE(r->bottom_up());
  EXPECT_EQ(r->render_us, 12345u);
  EXPECT_EQ(r->readback_us, 1234u);
  EXPECT_EQ(r->counter, 0x0102030405060708ull);
  EXPECT_EQ(r->send_us, 0x7EDCBA9876543210ull);
  ASSERT_EQ(r->pixels.size(), 4u);
  // Compares addresses, not contents: parse must hand out a view into the packet, without copying
  // the pixels.
  EXPECT_EQ(r->pixels.data(), b.data() + 48);
  EXPECT_EQ(r->pixels[3], 40);
}

// Some cases break two rules at once to pin the order of the checks: length comes before magic,
// version before format, and size before payload. The error texts are compared whole, numbers
// included.
TEST(RendererFrameParse, RefusesWithTheTextOfTheFirstFailedCheck) {
  // Goes through packet() with its generated pixels, so the edit must leave width and height
  // small.
  auto with = [](auto edit) {
    PacketSpec s;
    edit(s);
    return packet(s);
  };
  // A header with `n - 48` pixel bytes, never building the (possibly huge) pixel area.
  auto header = [](auto edit, std::size_t n) {
    PacketSpec s;
    edit(s);
    // An empty vector, passed by address, makes packet() stop after the header. A null pointer
    // would make it generate the pixels, some 34 GB for the case of height 4294967295.
    std::vector<std::uint8_t> none;
    auto b = packet(s, &none);
    // Sizes above 48 add zero bytes as pixels; a size below 48, such as 40, cuts into the header
    // itself.
    b.resize(n, 0);
    return b;
  };
  auto truncated = [](std::vector<std::uint8_t> b, std::size_t n) {
    b.resize(n);
    return b;
  };
  std::vector<std::uint8_t> fifteen_bytes(15, 7);
  const struct {
    const char* name;
    std::vector<std::uint8_t> bytes;
    const char* error;
  } cases[] = {
      {"empty", {}, "short frame: 0 bytes"},
      {"47 bytes", truncated(packet(PacketSpec{}), 47), "short frame: 47 bytes"},
      {"bad magic", with([](PacketSpec& s) { s.magic = 0x4D524657; }), "bad magic"},
      {"magic big-endian", with([](PacketSpec& s) { s.magic = 0x5646524D; }), "bad magic"},
      {"short beats magic", header([](PacketSpec& s) { s.magic = 0; }, 40),
       "short frame: 40 bytes"},
      {"version 0", with([](PacketSpec& s) { s.version = 0; }), "unsupported version 0"},
      {"version 2 and bad format", with([](PacketSpec& s) {
         // Both fields are wrong, but only the version is reported.
         s.version = 2;
         s.format = 9;
       }),
       "unsupported version 2"},
      {"format 2", with([](PacketSpec& s) { s.format = 2; }), "unsupported format 2"},
      {"format 65535", with([](PacketSpec& s) { s.format = 65535; }), "unsupported format 65535"},
      {"width 0", header([](PacketSpec& s) { s.width = 0; }, 48), "bad size 0x2"},
      {"height 0", header([](PacketSpec& s) { s.height = 0; }, 48), "bad size 2x0"},
      {"width 4097", header([](PacketSpec& s) { s.width = 4097; }, 60), "bad size 4097x2"},
      {"height huge", header([](PacketSpec& s) { s.height = 0xFFFFFFFF; }, 48),
       "bad size 2x4294967295"},
      {"2x2 with 15 bytes", packet(PacketSpec{}, &fifteen_bytes), "payload 15 != 16"},
      {"2x2 with 17 bytes",
       [] {
         // packet() takes the pixels by pointer, so they need a name; the lambda is called on the
         // spot and returns the finished packet.
         std::vector<std::uint8_t> p(17, 1);
         return packet(PacketSpec{}, &p);
       }(),
       "payload 17 != 16"},
      {"header only", truncated(packet(PacketSpec{}), 48), "payload 0 != 16"},
      {"4096x4096 short",
       header(
           [](PacketSpec& s) {
             // The largest size passes the size check and fails only on the payload: 100 - 48 = 52
             // bytes are there, 4096 * 4096 * 4 = 67108864 are needed.
             s.width = 4096;
             s.height = 4096;
           },
           100),
       "payload 52 != 67108864"},
  };
  for (const auto& c : cases) {
    auto r = parse_bytes(c.bytes);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
}

TEST(RendererFrameParse, AcceptsTheLimitsAndIgnoresUnknownFlagBitsAndReserved) {
  for (auto [w, h] : {std::pair{1u, 1u}, std::pair{4096u, 1u}, std::pair{1u, 4096u}}) {
    PacketSpec s;
    s.width = w;
    s.height = h;
    s.flags = 0xFFFFFFFE;  // bit 0 clear: top-down
    s.reserved = 77;
    // Kept in a variable because r->pixels looks into it.
    auto b = packet(s);
    auto r = parse_bytes(b);
    ASSERT_TRUE(r) << w << "x" << h << ": " << r.error();
    EXPECT_FALSE(r->bottom_up());
    EXPECT_EQ(r->pixels.size(), std::size_t{w} * h * 4);
  }
}

TEST(RendererFrameHeader, WriterPutsEveryFieldAtItsOffset) {
  RendererFrame h;
  // No magic is set here, yet the expected bytes begin with it: write_header supplies it.
  h.version = 1;
  h.format = 1;
  h.width = 0x0102;
  h.height = 0x0304;
  h.flags = 1;
  h.render_us = 0xAABBCCDD;
  h.readback_us = 0x11223344;
  h.counter = 0x0807060504030201ull;
  h.send_us = 0x1112131415161718ull;
  // Filled with 0xEE so that a byte left unwritten differs from the expected one. This matters
  // most for the reserved bytes 28 to 31, which must be written as zeros.
  std::vector<std::uint8_t> b(48, 0xEE);
  write_header(b, h);
  const std::uint8_t expected[48] = {
      0x56, 0x46, 0x52, 0x4D, 0x01, 0x00, 0x01, 0x00, 0x02, 0x01, 0x00, 0x00,
      0x04, 0x03, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0xDD, 0xCC, 0xBB, 0xAA,
      0x44, 0x33, 0x22, 0x11, 0x00, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04,
      0x05, 0x06, 0x07, 0x08, 0x18, 0x17, 0x16, 0x15, 0x14, 0x13, 0x12, 0x11,
  };
  EXPECT_EQ(std::memcmp(b.data(), expected, 48), 0);
}

TEST(RgbaToBgra, SwapsRedAndBlueAndKeepsRowOrder) {
  // 2 x 2: row 0 = (1,2,3,4) (5,6,7,8); row 1 = (9,10,11,12) (13,14,15,16)
  const std::vector<std::uint8_t> rgba = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  std::vector<std::uint8_t> out;
  ASSERT_TRUE(rgba_to_bgra(rgba, 2, 2, false, out));
  EXPECT_EQ(out,
            (std::vector<std::uint8_t>{3, 2, 1, 4, 7, 6, 5, 8, 11, 10, 9, 12, 15, 14, 13, 16}));
  // The same output buffer is used again: old contents are replaced, not appended to. Only the
  // order of the rows changes, not that of the pixels within a row.
  ASSERT_TRUE(rgba_to_bgra(rgba, 2, 2, true, out));
  EXPECT_EQ(out,
            (std::vector<std::uint8_t>{11, 10, 9, 12, 15, 14, 13, 16, 3, 2, 1, 4, 7, 6, 5, 8}));
}

// With an odd number of rows the middle one must stay in place.
TEST(RgbaToBgra, FlipOfThreeRowsReversesThemAll) {
  const std::uint32_t w = 5, h = 3;
  std::vector<std::uint8_t> rgba(w * h * 4);
  // There are 5 * 3 * 4 = 60 bytes, so each holds a different value and a wrong source position
  // can't go unnoticed.
  for (std::size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<std::uint8_t>(i);
  std::vector<std::uint8_t> out;
  ASSERT_TRUE(rgba_to_bgra(rgba, w, h, true, out));
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      // Output row y comes from input row h - 1 - y: for y = 0 and x = 0 the source is byte (2 * 5
      // + 0) * 4 = 40 and the target byte 0.
      const std::size_t s = ((h - 1 - y) * w + x) * 4, d = (y * w + x) * 4;
      EXPECT_EQ(out[d + 0], rgba[s + 2]);
      EXPECT_EQ(out[d + 1], rgba[s + 1]);
      EXPECT_EQ(out[d + 2], rgba[s + 0]);
      EXPECT_EQ(out[d + 3], rgba[s + 3]);
    }
  }
}

TEST(RgbaToBgra, RefusesShortInputAndResizesTheBufferOtherwise) {
  std::vector<std::uint8_t> out = {9, 9, 9};
  // One byte less than the 2 * 2 * 4 = 16 needed. A refusal must leave the output buffer as it
  // was.
  std::vector<std::uint8_t> rgba(15);
  EXPECT_FALSE(rgba_to_bgra(rgba, 2, 2, false, out));
  EXPECT_EQ(out, (std::vector<std::uint8_t>{9, 9, 9}));
  // In 32-bit arithmetic this size would wrap to 4 bytes, and the 15 given would seem enough.
  EXPECT_FALSE(rgba_to_bgra(rgba, 0xFFFFFFFF, 0xFFFFFFFF, true, out));

  std::vector<std::uint8_t> big(64 * 4, 1);
  ASSERT_TRUE(rgba_to_bgra(big, 8, 8, false, out));
  const auto* storage = out.data();
  // More input than needed is accepted: 4 x 4 takes 64 of the 256 bytes. The output shrinks to 64
  // without moving to a new block.
  ASSERT_TRUE(rgba_to_bgra(big, 4, 4, false, out));
  EXPECT_EQ(out.size(), 64u);
  EXPECT_EQ(out.data(), storage);  // capacity reused
}

// Random inputs, random valid packets and mutated valid packets, each in a heap block of its
// exact size, so a read past the end is caught by the sanitizer build.
TEST(RendererFrameProperty, RandomBytesNeverCrashOrReadPastTheBuffer) {
  // A fixed seed makes a failing round repeat on the next run.
  std::mt19937_64 rng(20261219);
  auto check = [](const std::vector<std::uint8_t>& bytes) {
    // The vector's own block may have spare capacity behind the data, where a read past the end
    // would go unseen. An empty input gets a block of one byte, with size 0 still passed on.
    std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[bytes.size() + (bytes.empty() ? 1 : 0)]);
    if (!bytes.empty()) std::memcpy(exact.get(), bytes.data(), bytes.size());
    return brindlecast_fuzz::check_renderer_frame(exact.get(), bytes.size());
  };
  int accepted = 0;
  for (int round = 0; round < 4000; ++round) {
    std::vector<std::uint8_t> bytes;
    // The rounds take turns: 0 is random bytes, 1 a valid packet, 2 a valid packet with header
    // bits flipped, 3 one with its length changed. Mode 1 alone gives the 1000 accepted packets
    // asked for at the end.
    const int mode = round % 4;
    if (mode == 0) {
      bytes.resize(rng() % 200);
      for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
    } else {
      PacketSpec s;
      s.width = 1 + rng() % 9;
      s.height = 1 + rng() % 9;
      s.flags = static_cast<std::uint32_t>(rng());
      s.counter = rng();
      s.send_us = rng();
      bytes = packet(s);
      if (mode == 2) {
        // One to four bits change within the 48 header bytes. The packet may stay valid, for
        // instance when only the counter is hit or two flips cancel out.
        for (int flips = 1 + rng() % 4; flips > 0; --flips) {
          bytes[rng() % 48] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
        }
      } else if (mode == 3) {
        // The new length lies between 0 and seven bytes more than the packet has, so it covers
        // cuts in the header, cuts in the pixels, surplus bytes and, now and then, no change.
        const std::size_t cut = rng() % (bytes.size() + 8);
        if (cut <= bytes.size())
          bytes.resize(cut);
        else
          bytes.resize(cut, 0);
      }
    }
    const std::string breach = check(bytes);
    ASSERT_EQ(breach, "") << "round " << round;
    // The property also holds for a refused packet, so acceptance has to be counted separately.
    if (parse_bytes(bytes)) ++accepted;
  }
  // The valid-packet rounds must actually exercise the accepting path.
  EXPECT_GE(accepted, 1000);
}

// The fuzz target's seed corpus, run through the same property in every build (the fuzz target
// itself needs clang).
TEST(RendererFrameProperty, SeedCorpusKeepsTheProperty) {
  const char* source_dir = std::getenv("BC_SOURCE_DIR");
  // Stops the test here, since a path can't be built from a null pointer.
  ASSERT_NE(source_dir, nullptr);
  const auto dir = std::filesystem::path(source_dir) / "core/tests/fuzz/corpus/renderer_frame";
  int files = 0;
  int accepted = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    // Reads the raw bytes up to the end of the stream; the empty braces stand for the end
    // iterator.
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
    std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[bytes.size() + 1]);
    if (!bytes.empty()) std::memcpy(exact.get(), bytes.data(), bytes.size());
    EXPECT_EQ(brindlecast_fuzz::check_renderer_frame(exact.get(), bytes.size()), "")
        << entry.path();
    ++files;
    if (parse_bytes(bytes)) ++accepted;
  }
  // Lower bounds, so seeds can be added freely while an empty or wrong directory still fails.
  EXPECT_GE(files, 40);
  EXPECT_GE(accepted, 3);  // the valid seeds
}

}  // namespace
}  // namespace brindlecast_core::ingest

namespace brindlecast_core::ingest {
namespace {

// Each entry of swap_paths() is a way to do the same swap, called directly here with its own pixel
// count, so a path that the conversion wouldn't pick on this machine's data is still compared.
TEST(RgbaToBgra, EverySwapPathMatchesThePlainSwapForAllLengthsAndAlignments) {
  const auto paths = swap_paths();
  ASSERT_GE(paths.size(), 1u);
  // Room for the largest read: offset 3 plus 79 pixels is 319 of the 323 bytes.
  std::vector<std::uint8_t> src(4 * 80 + 3);
  // The factor is odd, so 256 bytes in a row are all different and a swapped or shifted channel
  // shows.
  for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<std::uint8_t>(i * 37 + 11);
  for (const auto& path : paths) {
    for (std::size_t misalign = 0; misalign < 4; ++misalign) {
      // Every count from 0 to 79 is tried, so a path that works in blocks meets every remainder up
      // to its block size.
      for (std::size_t n = 0; n <= 80 - 1; ++n) {
        // The pixels start at index 1, which leaves a guard byte in front and seven behind; the
        // nearest on each side is checked after the call.
        std::vector<std::uint8_t> out(n * 4 + 8, 0xAB);
        path.fn(src.data() + misalign, out.data() + 1, n);
        for (std::size_t p = 0; p < n; ++p) {
          const std::uint8_t* s = src.data() + misalign + p * 4;
          const std::uint8_t* o = out.data() + 1 + p * 4;
          ASSERT_TRUE(o[0] == s[2] && o[1] == s[1] && o[2] == s[0] && o[3] == s[3])
              << path.name << " n=" << n << " pixel " << p;
        }
        EXPECT_EQ(out[0], 0xAB) << path.name;
        EXPECT_EQ(out[n * 4 + 1], 0xAB) << path.name << " wrote past the end, n=" << n;
      }
    }
  }
}

}  // namespace
}  // namespace brindlecast_core::ingest
