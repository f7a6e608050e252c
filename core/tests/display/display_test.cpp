/*
 * Checks how a captured frame turns into bytes for a viewer: a full packet with a 32-byte header
 * and optional BGRA pixels, and a small thumbnail with an 8-byte header and RGBA pixels. Most
 * tests publish an image into a frame slot, pull it with the last sequence number the reader has
 * seen, and decode the header again with the little-endian helpers below. Downscaled pixels are
 * compared with a slow block mean written out in plain loops, so the optimised paths are checked
 * against independent arithmetic. Tests that need an exact age give the slot a manual clock; the
 * others run on the slot's default clock.
 */
#include "display/display.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "base/testing/manual_clock.h"

namespace brindlecast_core::display {
namespace {

using namespace std::chrono_literals;

// Assembles a little-endian value from its highest byte down, so the result doesn't depend on the
// byte order of the host. The bounds-checked access makes a packet that is too short throw instead
// of reading past its end.
std::uint32_t u32(const std::vector<std::uint8_t>& b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | b.at(at + i);
  return v;
}
std::uint64_t u64(const std::vector<std::uint8_t>& b, std::size_t at) {
  return std::uint64_t{u32(b, at)} | (std::uint64_t{u32(b, at + 4)} << 32);
}

// Decoded form of the 32 header bytes: six 32-bit fields around one 64-bit sequence, which starts
// at offset 16. It is filled field by field, not copied over the bytes, so padding in this struct
// doesn't matter.
struct Header {
  std::uint32_t magic, version, width, height;
  std::uint64_t sequence;
  std::uint32_t age, flags;
};
Header header_of(const std::vector<std::uint8_t>& b) {
  return {u32(b, 0), u32(b, 4), u32(b, 8), u32(b, 12), u64(b, 16), u32(b, 24), u32(b, 28)};
}

// BGRA test image: each byte a function of its position.
std::vector<std::uint8_t> image(std::uint32_t w, std::uint32_t h, std::uint32_t seed = 1) {
  std::vector<std::uint8_t> px(std::size_t{w} * h * 4);
  // The standard fixes the output of this generator, so a given seed yields the same picture in
  // each run and a failure can be repeated.
  std::mt19937 rng(seed);
  for (auto& b : px) b = static_cast<std::uint8_t>(rng());
  return px;
}

// Straightforward per-pixel mean, the reference for the fast paths.
std::vector<std::uint8_t> reference_box(const std::vector<std::uint8_t>& src, std::uint32_t w,
                                        std::uint32_t h, std::uint32_t k) {
  // Integer division drops the columns and rows that don't fill a whole block: w = 2560 with k = 3
  // gives 853 columns, and source column 2559 is never read.
  const std::uint32_t ow = w / k, oh = h / k;
  std::vector<std::uint8_t> out;
  for (std::uint32_t y = 0; y < oh; ++y) {
    for (std::uint32_t x = 0; x < ow; ++x) {
      for (int c = 0; c < 4; ++c) {
        // 32 bits are ample here: the largest factor used in these tests, 100, gives at most 255 *
        // 100 * 100 = 2,550,000.
        std::uint32_t sum = 0;
        for (std::uint32_t dy = 0; dy < k; ++dy) {
          for (std::uint32_t dx = 0; dx < k; ++dx) {
            sum += src[((std::size_t{y} * k + dy) * w + x * k + dx) * 4 + c];
          }
        }
        // Divides once, after the whole block has been added up, and truncates. Averaging rows
        // first would round twice and could differ from this by one.
        out.push_back(static_cast<std::uint8_t>(sum / (k * k)));
      }
    }
  }
  return out;
}

std::shared_ptr<frame::FrameSlot> slot_with(std::uint32_t w, std::uint32_t h,
                                            const std::vector<std::uint8_t>& px) {
  auto slot = std::make_shared<frame::FrameSlot>();
  // The stride is exactly w * 4, so rows follow each other without padding and px can be compared
  // directly with the pixels of a packet. This first publish gives the slot sequence 1, which the
  // tests below count on.
  slot->publish(w, h, std::size_t{w} * 4, px, 1);
  return slot;
}

// Each byte within a number is different, so a swapped field or a wrong byte order can't go
// unnoticed: width 0x01020304 has to appear as 04 03 02 01.
TEST(DisplayPull, HeaderFieldsAtTheirOffsets) {
  DisplayPacket p;
  p.width = 0x01020304;
  p.height = 0x05060708;
  p.sequence = 0x1112131415161718ull;
  p.age = 0x21222324;
  p.flags = 3;
  std::vector<std::uint8_t> b;
  p.write(b);
  const std::uint8_t expected[32] = {
      0x56, 0x44, 0x53, 0x50, 0x01, 0x00, 0x00, 0x00, 0x04, 0x03, 0x02,
      0x01, 0x08, 0x07, 0x06, 0x05, 0x18, 0x17, 0x16, 0x15, 0x14, 0x13,
      0x12, 0x11, 0x24, 0x23, 0x22, 0x21, 0x03, 0x00, 0x00, 0x00,
  };
  ASSERT_EQ(b.size(), 32u);
  EXPECT_EQ(std::memcmp(b.data(), expected, 32), 0);
  // The magic number 0x50534456 is written lowest byte first, which makes the packet begin with
  // these four readable letters.
  EXPECT_EQ(std::memcmp(b.data(), "VDSP", 4), 0);
}

// With no slot the reader still gets a complete header. The 7 it passes as last seen isn't echoed,
// the sequence is 0, and the age holds the value reserved for "never". The unavailable argument
// shows up as flag value 2.
TEST(DisplayPull, WithoutADisplaySource) {
  for (bool unavailable : {false, true}) {
    const auto b = pull(nullptr, 7, unavailable, 1920);
    ASSERT_EQ(b.size(), 32u);
    const Header h = header_of(b);
    EXPECT_EQ(h.magic, 0x50534456u);
    EXPECT_EQ(h.version, 1u);
    EXPECT_EQ(h.width, 0u);
    EXPECT_EQ(h.height, 0u);
    EXPECT_EQ(h.sequence, 0u);
    EXPECT_EQ(h.age, 0xFFFFFFFFu);
    EXPECT_EQ(h.flags, unavailable ? 2u : 0u);
  }
}

// An existing slot sets flag value 1 even before its first frame, so together with unavailable (2)
// the flags are 3. This is how a reader tells an empty source from no source, since sequence and
// age are the same in both cases.
TEST(DisplayPull, CellThatNeverReceivedAFrame) {
  frame::FrameSlot slot;
  const auto b = pull(&slot, 5, true, 1920);
  ASSERT_EQ(b.size(), 32u);
  const Header h = header_of(b);
  EXPECT_EQ(h.sequence, 0u);
  EXPECT_EQ(h.age, 0xFFFFFFFFu);
  EXPECT_EQ(h.flags, 3u);
}

TEST(DisplayPull, SmallFrameComesBackAsItIsThenOnlyTheHeader) {
  const auto px = image(3, 2);
  auto slot = slot_with(3, 2, px);
  const auto b = pull(slot.get(), 0, false, 1920);
  ASSERT_EQ(b.size(), 32u + px.size());
  Header h = header_of(b);
  EXPECT_EQ(h.width, 3u);
  EXPECT_EQ(h.height, 2u);
  EXPECT_EQ(h.sequence, 1u);
  EXPECT_EQ(h.flags, 1u);
  // This slot runs on its default clock, so only an upper bound of one second can be checked.
  EXPECT_LE(h.age, 1000u);
  EXPECT_TRUE(std::equal(px.begin(), px.end(), b.begin() + 32));

  // Passing back the sequence just received means nothing is newer. Width and height are then 0,
  // telling the reader that no pixels follow, while the sequence stays at 1.
  const auto again = pull(slot.get(), h.sequence, false, 1920);
  ASSERT_EQ(again.size(), 32u);
  h = header_of(again);
  EXPECT_EQ(h.width, 0u);
  EXPECT_EQ(h.height, 0u);
  EXPECT_EQ(h.sequence, 1u);
}

TEST(DisplayPull, ClearedCellNewerThanSinceGivesTheHeaderWithTheNewSequence) {
  auto slot = slot_with(2, 2, image(2, 2));
  // Clearing counts as a change: publish gave sequence 1 and clear raises it to 2. A reader that
  // has seen 1 therefore learns that the picture is gone.
  slot->clear();
  const auto b = pull(slot.get(), 1, false, 1280);
  ASSERT_EQ(b.size(), 32u);
  const Header h = header_of(b);
  EXPECT_EQ(h.sequence, 2u);
  EXPECT_EQ(h.width, 0u);
  EXPECT_LT(h.age, 0xFFFFFFFFu);  // the cell did receive a frame once
}

TEST(DisplayPull, AgeIsCappedBelowTheNeverValue) {
  auto t =
      std::make_shared<brindlecast_base::testing::ManualClock>(std::chrono::steady_clock::now());
  frame::FrameSlot slot(t);
  const auto px = image(1, 1);
  slot.publish(1, 1, 4, px, 0);
  t->advance(1234ms);
  EXPECT_EQ(header_of(pull(&slot, 0, false, 1920)).age, 1234u);
  // 60 days are 5,184,000,000 ms, more than the 4,294,967,295 a 32-bit field can hold. The age
  // must stop at 0xFFFFFFFE, because one more would read as "never received a frame" and a plain
  // cast would wrap to a small, recent-looking age.
  t->advance(std::chrono::hours(24 * 60));  // about 5.2e9 ms
  EXPECT_EQ(header_of(pull(&slot, 0, false, 1920)).age, 0xFFFFFFFEu);
}

// The factor is the smallest whole k that brings the width within the limit, so 4000 at 960 needs
// k = 5 and gives 800, not 960. Height is divided by the same k, and remainders are dropped in
// both directions.
TEST(DisplayPull, ScaleFactorFromTheWidthLimit) {
  const struct {
    std::uint32_t w, h, max_w, out_w, out_h;
  } cases[] = {
      {2560, 1440, 1280, 1280, 720},                             // k = 2
      {2560, 1440, 960, 853, 480},                               // k = 3, last source column unused
      {1920, 1080, 1000, 1920, 1080},                            // 1000 counts as 1920
      {1920, 1080, 0, 1920, 1080},    {1921, 10, 1920, 960, 5},  // k = 2
      {1280, 720, 1280, 1280, 720},   {3840, 2160, 960, 960, 540},  // k = 4
      {4000, 9, 960, 800, 1},                                       // k = 5
  };
  for (const auto& c : cases) {
    const auto px = image(c.w, c.h, c.w + c.h);
    auto slot = slot_with(c.w, c.h, px);
    const auto b = pull(slot.get(), 0, false, c.max_w);
    const Header h = header_of(b);
    EXPECT_EQ(h.width, c.out_w) << c.w << " at " << c.max_w;
    EXPECT_EQ(h.height, c.out_h) << c.w << " at " << c.max_w;
    ASSERT_EQ(b.size(), 32u + std::size_t{c.out_w} * c.out_h * 4);
    // Recovers k from the output width. Truncation doesn't disturb it for these sizes: 2560 / 853
    // is still 3 and 1921 / 960 is still 2.
    const std::uint32_t k = (c.w == c.out_w) ? 1 : c.w / c.out_w;
    const auto expected = k == 1 ? px : reference_box(px, c.w, c.h, k);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), b.begin() + 32))
        << c.w << " at " << c.max_w;
  }
}

TEST(DisplayPull, FrameLowerThanOneBlockSendsNoPixels) {
  auto slot = slot_with(4000, 3, image(4000, 3));  // k = 5 at 960: no whole block row
  const auto b = pull(slot.get(), 0, false, 960);
  ASSERT_EQ(b.size(), 32u);
  EXPECT_EQ(header_of(b).width, 0u);
  EXPECT_EQ(header_of(b).height, 0u);
  EXPECT_EQ(header_of(b).sequence, 1u);
}

TEST(DisplayPull, BoxDownscaleMatchesThePlainMeanForEveryFactor) {
  for (std::uint32_t k : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 16u, 63u, 64u, 65u, 100u}) {
    // The extra k / 2 + 1 columns and one extra row mostly leave an incomplete block at the edges,
    // which must be ignored. For k = 3 this is 23 x 10, giving 7 x 3 blocks with two columns and
    // one row left over.
    const std::uint32_t w = (k < 16 ? 7 * k : 2 * k) + k / 2 + 1, h = (k < 16 ? 3 * k : k) + 1;
    const auto px = image(w, h, k);
    std::vector<std::uint8_t> out = {42};  // appends after what is there
    box_downscale(px, w, h, k, out);
    ASSERT_EQ(out.size(), 1 + std::size_t{w / k} * (h / k) * 4) << k;
    EXPECT_EQ(out[0], 42);
    const auto ref = reference_box(px, w, h, k);
    EXPECT_TRUE(std::equal(ref.begin(), ref.end(), out.begin() + 1)) << k;
  }
}

TEST(DisplayPull, EveryByTwoKernelMatchesThePlainMean) {
  // Widths around the kernels' 4- and 8-pixel steps, rows with padding beyond the pairs used,
  // and the extreme values where 16-bit sums are closest to their limit.
  std::mt19937 rng(11);
  // Runs each listed kernel directly, so the ones that the normal dispatch wouldn't pick on this
  // machine are compared too.
  for (const auto& path : by_two_paths()) {
    for (std::uint32_t w : {2u, 3u, 9u, 16u, 17u, 31u, 33u, 2560u}) {
      for (std::uint32_t h : {2u, 5u}) {
        SCOPED_TRACE(std::string(path.name) + " " + std::to_string(w) + "x" + std::to_string(h));
        std::vector<std::uint8_t> px(std::size_t{w} * h * 4);
        for (auto& b : px) b = static_cast<std::uint8_t>(rng() % 4 == 0 ? 255 : rng());
        const std::uint32_t out_w = w / 2, out_h = h / 2;
        // Prefilled with a marker value, so output a kernel fails to write, for instance the last
        // pixels of an odd-sized row, shows up as a difference.
        std::vector<std::uint8_t> got(std::size_t{out_w} * out_h * 4, 0x5A);
        // The stride covers the full source row. With w = 17 only 16 pixels form pairs, and the
        // kernel must step over the last one to reach the next row.
        path.fn(px.data(), std::size_t{w} * 4, out_w, out_h, got.data());
        EXPECT_EQ(got, reference_box(px, w, h, 2));
      }
    }
  }
}

TEST(DisplayPull, ExtremeBlocksDivideExactly) {
  // All 255 and all 254 blocks: the mean must come back exactly, for every k up to and past
  // the multiply-and-shift limit.
  for (std::uint32_t k : {2u, 3u, 5u, 7u, 11u, 33u, 63u, 64u, 65u}) {
    for (std::uint8_t v : {std::uint8_t{255}, std::uint8_t{254}, std::uint8_t{1}}) {
      // The image is two blocks wide and one high, giving two output pixels. Only the first byte
      // of the first block is lowered, so the other channels and the second pixel show that the
      // change doesn't spread.
      std::vector<std::uint8_t> px(std::size_t{k} * 2 * k * 4, v);
      px[0] = static_cast<std::uint8_t>(v - 1);  // one sample lower: the mean truncates to v - 1
      std::vector<std::uint8_t> out;
      box_downscale(px, 2 * k, k, k, out);
      ASSERT_EQ(out.size(), 8u);
      // For k = 2 and v = 255 the sum is 1019, and 1019 / 4 truncates to 254. A reciprocal that is
      // slightly too large would give 255 here, and one slightly too small would break the two
      // checks that follow.
      EXPECT_EQ(out[0], v - 1) << k;
      EXPECT_EQ(out[1], v) << k;
      EXPECT_EQ(out[4], v) << k;
    }
  }
}

TEST(DisplayPull, MeanIsTruncated) {
  // 2 x 2 block of B values 1, 1, 1, 2: sum 5 / 4 = 1; alpha 255 stays 255.
  std::vector<std::uint8_t> px = {1, 0, 0, 255, 1, 0, 0, 255, 1, 3, 0, 255, 2, 0, 0, 255};
  std::vector<std::uint8_t> out;
  // The green values 0, 0, 3, 0 also sum to 3, and 3 / 4 gives 0 where rounding to nearest would
  // give 1.
  box_downscale(px, 2, 2, 2, out);
  EXPECT_EQ(out, (std::vector<std::uint8_t>{1, 0, 0, 255}));
}

TEST(DisplayPull, PullIntoReusesTheBufferAndMatchesPull) {
  // A stopped clock, so that the age field is the same in both packets.
  auto stopped =
      std::make_shared<brindlecast_base::testing::ManualClock>(std::chrono::steady_clock::now());
  auto big = std::make_shared<frame::FrameSlot>(stopped);
  big->publish(2560, 1440, 2560 * 4, image(2560, 1440), 1);
  auto small = std::make_shared<frame::FrameSlot>(stopped);
  small->publish(64, 36, 64 * 4, image(64, 36), 1);
  std::vector<std::uint8_t> packet;
  pull_into(big.get(), 0, false, 1280, packet);
  EXPECT_EQ(packet, pull(big.get(), 0, false, 1280));
  const std::uint8_t* memory = packet.data();
  pull_into(big.get(), 0, false, 1280, packet);  // same length: written where it was
  EXPECT_EQ(packet.data(), memory);
  EXPECT_EQ(packet, pull(big.get(), 0, false, 1280));
  // Shorter packets replace the longer one whole: no bytes of the earlier packet are left.
  pull_into(big.get(), big->seq(), false, 1280, packet);
  EXPECT_EQ(packet, pull(big.get(), big->seq(), false, 1280));
  pull_into(small.get(), 0, true, 960, packet);
  EXPECT_EQ(packet, pull(small.get(), 0, true, 960));
  pull_into(nullptr, 0, true, 960, packet);
  EXPECT_EQ(packet, pull(nullptr, 0, true, 960));
}

// Only the width is limited, so 1 x 1000 keeps its full height. The height never falls below one
// row: 1000 x 1 scaled to 192 columns would otherwise round to no rows at all.
TEST(DisplayThumb, SizesAndBytes) {
  const struct {
    std::uint32_t w, h, tw, th;
  } cases[] = {
      {1280, 720, 192, 108}, {100, 50, 100, 50}, {1000, 1, 192, 1},
      {1, 1000, 1, 1000},    {2, 3, 2, 3},
  };
  for (const auto& c : cases) {
    const auto px = image(c.w, c.h, c.w);
    auto slot = slot_with(c.w, c.h, px);
    const auto b = thumb(*slot, 192);
    ASSERT_EQ(b.size(), 8 + std::size_t{c.tw} * c.th * 4) << c.w << "x" << c.h;
    EXPECT_EQ(u32(b, 0), c.tw);
    EXPECT_EQ(u32(b, 4), c.th);
    // Looks at a grid of about eight rows and columns rather than each pixel. The max keeps the
    // step at 1 for sides shorter than 7, where the division gives 0 and the loop would never end.
    for (std::uint32_t i = 0; i < c.th; i += std::max(1u, c.th / 7)) {
      for (std::uint32_t j = 0; j < c.tw; j += std::max(1u, c.tw / 7)) {
        // The thumbnail picks single source pixels and doesn't average. At 1280 x 720 to 192 x
        // 108, output row 1 comes from source row 1 * 720 / 108 = 6.
        const std::size_t sy = std::size_t{i} * c.h / c.th, sx = std::size_t{j} * c.w / c.tw;
        const std::uint8_t* s = px.data() + (sy * c.w + sx) * 4;
        const std::uint8_t* o = b.data() + 8 + (std::size_t{i} * c.tw + j) * 4;
        // Red and blue change places from BGRA to RGBA. Alpha is always written as 255, although
        // the test image has random alpha bytes.
        ASSERT_EQ(o[0], s[2]);
        ASSERT_EQ(o[1], s[1]);
        ASSERT_EQ(o[2], s[0]);
        ASSERT_EQ(o[3], 255);
      }
    }
  }
}

TEST(DisplayThumb, NoPictureGivesZeroBytes) {
  frame::FrameSlot empty;
  EXPECT_TRUE(thumb(empty, 192).empty());
  auto slot = slot_with(4, 4, image(4, 4));
  slot->clear();
  EXPECT_TRUE(thumb(*slot, 192).empty());
  // A 2 x 2 picture needs 16 bytes. With 15 the frame must be refused before sampling, which would
  // otherwise read past the buffer.
  frame::Frame short_frame{std::vector<std::uint8_t>(15), 0, 2, 2};
  EXPECT_TRUE(thumb_of(short_frame, 192).empty());
  frame::Frame zero{{}, 0, 0, 5};
  EXPECT_TRUE(thumb_of(zero, 192).empty());
  // max_w 0 still yields one column.
  frame::Frame one{std::vector<std::uint8_t>(16, 9), 0, 2, 2};
  const auto b = thumb_of(one, 0);
  EXPECT_EQ(u32(b, 0), 1u);
  EXPECT_EQ(u32(b, 4), 1u);
}

}  // namespace
}  // namespace brindlecast_core::display
