/*
 * Pins the exact bytes that a composition of layers produces, from placement, fitting and cropping
 * to blending and the split into bands, and checks the reduced preview. A typical test puts frames
 * and layers into a Scene, renders it, and compares the canvas with values worked out by hand or
 * with a reference renderer that must agree byte for byte. Scene owns the frames and hands the
 * renderer a lookup into them. Frames and canvases store pixels as B, G, R, A, while previews come
 * out as R, G, B, A.
 */
#include "compositor/compositor.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "compositor/geometry.h"
#include "compositor/reference.h"

namespace brindlecast_core::compositor {
namespace {

using config::Composition;
using config::Fit;
using config::Layer;
using config::Rect;
using Bgra = std::array<std::uint8_t, 4>;

frame::Frame solid(std::uint32_t w, std::uint32_t h, Bgra px) {
  frame::Frame f;
  f.width = w;
  f.height = h;
  f.data.resize(std::size_t{w} * h * 4);
  for (std::size_t i = 0; i < f.data.size(); i += 4)
    std::copy(px.begin(), px.end(), f.data.begin() + i);
  return f;
}

// Column c of every row: B = 16 * c, G = 100, R = 7, opaque.
frame::Frame columns(std::uint32_t w, std::uint32_t h) {
  // 16 * x is cut to one byte, so columns can be told apart only up to width 16: column 16 would
  // wrap to 0 again.
  frame::Frame f = solid(w, h, {0, 100, 7, 255});
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x)
      f.data[(std::size_t{y} * w + x) * 4] = static_cast<std::uint8_t>(16 * x);
  }
  return f;
}

// The seed fixes the content, so a failing test sees the same frame again. Colour isn't scaled by
// alpha: a clear pixel still carries random colour bytes, which must not show in the result.
frame::Frame noise(std::uint32_t w, std::uint32_t h, std::uint32_t seed, bool opaque) {
  std::mt19937 rng(seed);
  frame::Frame f = solid(w, h, {0, 0, 0, 0});
  for (std::size_t i = 0; i < f.data.size(); ++i) f.data[i] = static_cast<std::uint8_t>(rng());
  if (opaque) {
    for (std::size_t i = 3; i < f.data.size(); i += 4) f.data[i] = 255;
  } else {
    // A mix of opaque, clear and partial alpha.
    for (std::size_t i = 3; i < f.data.size(); i += 4) {
      const auto r = rng() % 4;
      f.data[i] = r == 0 ? 255 : r == 1 ? 0 : f.data[i];
    }
  }
  return f;
}

Layer layer(std::string source, Rect rect, Fit fit = Fit::Stretch, float opacity = 1.0f,
            Rect crop = {0, 0, 1, 1}) {
  Layer l;
  // The id has to be built first, because the next line moves the string out of source.
  l.id = "l-" + source;
  l.source_id = std::move(source);
  l.rect = rect;
  l.crop = crop;
  l.fit = fit;
  l.opacity = opacity;
  return l;
}

// The lookup captures this and returns pointers into the map, so it may be used only while the
// Scene lives and its frames stay in place. An unknown id gives null, which the renderer must take
// as a layer to skip.
struct Scene {
  std::map<std::string, frame::Frame, std::less<>> frames;
  Composition comp;

  FrameLookup lookup() const {
    return [this](std::string_view id) -> const frame::Frame* {
      auto it = frames.find(id);
      return it == frames.end() ? nullptr : &it->second;
    };
  }
  std::vector<std::uint8_t> render(std::uint32_t w, std::uint32_t h, BandRunner& bands) const {
    // This canvas starts as 0xAB and the reference canvas as 0, so a pixel that neither renderer
    // writes shows up as a difference instead of passing by chance.
    std::vector<std::uint8_t> canvas(std::size_t{w} * h * 4, 0xAB);
    compositor::render(comp, canvas, w, h, lookup(), bands);
    return canvas;
  }
  std::vector<std::uint8_t> render(std::uint32_t w, std::uint32_t h) const {
    return render(w, h, BandPool::shared());
  }
  std::vector<std::uint8_t> reference(std::uint32_t w, std::uint32_t h) const {
    std::vector<std::uint8_t> canvas(std::size_t{w} * h * 4, 0);
    reference::render(comp, canvas, w, h, lookup());
    return canvas;
  }
};

Bgra at(const std::vector<std::uint8_t>& c, std::uint32_t w, std::uint32_t x, std::uint32_t y) {
  const std::size_t i = (std::size_t{y} * w + x) * 4;
  return {c[i], c[i + 1], c[i + 2], c[i + 3]};
}

constexpr Bgra kBg{30, 20, 10, 255};  // background (10, 20, 30) as red, green, blue
constexpr Bgra kRed{0, 0, 255, 255};

TEST(Render, EmptyCompositionIsTheBackgroundWithOpaqueAlpha) {
  Scene s;
  s.comp.background = {10, 20, 30};
  const auto c = s.render(13, 7);
  for (std::uint32_t y = 0; y < 7; ++y) {
    for (std::uint32_t x = 0; x < 13; ++x) ASSERT_EQ(at(c, 13, x, y), kBg) << x << "," << y;
  }
}

TEST(Render, ContainLetterboxesWideSourceInFourByThree) {
  // 16x9 into a 16x12 canvas: scale 1, placed at y 1.5..10.5, i.e. rows 2 to 10.
  Scene s;
  s.comp.background = {10, 20, 30};
  s.frames["wide"] = solid(16, 9, kRed);
  s.comp.layers = {layer("wide", {0, 0, 1, 1}, Fit::Contain)};
  const auto c = s.render(16, 12);
  for (std::uint32_t y = 0; y < 12; ++y) {
    // Both edges round up, 1.5 to 2 and 10.5 to 11, and the bottom one is exclusive, so nine rows
    // remain, as many as the source has.
    const Bgra want = (y >= 2 && y <= 10) ? kRed : kBg;
    for (std::uint32_t x = 0; x < 16; ++x) ASSERT_EQ(at(c, 16, x, y), want) << x << "," << y;
  }
}

TEST(Render, CoverFillsAndLosesLeftAndRightEvenly) {
  // 16x9 into 12x9: scale 1, source columns 2 to 13 shown, 2 lost on each side.
  Scene s;
  s.frames["wide"] = columns(16, 9);
  s.comp.layers = {layer("wide", {0, 0, 1, 1}, Fit::Cover)};
  const auto c = s.render(12, 9);
  for (std::uint32_t y = 0; y < 9; ++y) {
    for (std::uint32_t x = 0; x < 12; ++x) {
      ASSERT_EQ(at(c, 12, x, y), (Bgra{static_cast<std::uint8_t>(16 * (x + 2)), 100, 7, 255})) << x;
    }
  }
}

TEST(Render, StretchFillsDistorted) {
  // 16x9 into 8x6: two source columns per canvas column, sampled half way between them.
  Scene s;
  s.frames["wide"] = columns(16, 9);
  s.comp.layers = {layer("wide", {0, 0, 1, 1}, Fit::Stretch)};
  const auto c = s.render(8, 6);
  for (std::uint32_t y = 0; y < 6; ++y) {
    for (std::uint32_t x = 0; x < 8; ++x) {
      // Source columns 2x and 2x + 1 hold 32x and 32x + 16, whose mean is 32x + 8; x = 3 mixes 96
      // and 112 into 104.
      ASSERT_EQ(at(c, 8, x, y), (Bgra{static_cast<std::uint8_t>(32 * x + 8), 100, 7, 255})) << x;
    }
  }
}

TEST(Render, OneToOneOpaqueLayerIsAnExactCopy) {
  for (auto [w, h] :
       {std::pair{7u, 5u}, std::pair{64u, 3u}, std::pair{1u, 1u}, std::pair{333u, 17u}}) {
    Scene s;
    // The noise must be opaque: the canvas keeps alpha 255, so it could not equal the frame's own
    // bytes if the source had any other alpha.
    s.frames["cam"] = noise(w, h, w * 31 + h, true);
    s.comp.layers = {layer("cam", {0, 0, 1, 1})};
    EXPECT_EQ(s.render(w, h), s.frames["cam"].data) << w << "x" << h;
  }
}

TEST(Render, OneToOneCopyAtAnOffsetLandsOnWholePixels) {
  Scene s;
  s.comp.background = {10, 20, 30};
  s.frames["cam"] = noise(4, 2, 5, true);
  s.comp.layers = {layer("cam", {0.25f, 0.5f, 0.5f, 0.5f})};  // 8x4 canvas: x 2..5, y 2..3
  const auto c = s.render(8, 4);
  for (std::uint32_t y = 0; y < 4; ++y) {
    for (std::uint32_t x = 0; x < 8; ++x) {
      const bool inside = x >= 2 && x < 6 && y >= 2;
      const Bgra want = inside ? at(s.frames["cam"].data, 4, x - 2, y - 2) : kBg;
      ASSERT_EQ(at(c, 8, x, y), want) << x << "," << y;
    }
  }
}

TEST(Render, HalfOpacityBlendsWithCoverage127AndKeepsAlpha) {
  // a256 = 128; an opaque source pixel gives coverage 255 * 128 >> 8 = 127.
  Scene s;
  s.comp.background = {10, 20, 30};
  s.frames["p"] = solid(4, 4, {200, 100, 50, 255});
  s.comp.layers = {layer("p", {0, 0, 1, 1}, Fit::Stretch, 0.5f)};
  // The source has weight 127 and the canvas 255 - 127 = 128. The division truncates: 29240 / 255
  // is about 114.67 and gives 114, so a blend that rounds to nearest would fail here.
  const auto c = s.render(6, 5);
  // (127 * s + 128 * d) / 255: B (25400 + 3840) / 255 = 114, G 15260 / 255 = 59, R 7630 / 255 = 29.
  for (std::uint32_t y = 0; y < 5; ++y) {
    for (std::uint32_t x = 0; x < 6; ++x) ASSERT_EQ(at(c, 6, x, y), (Bgra{114, 59, 29, 255}));
  }
}

TEST(Render, SourceAlphaGivesCoverage) {
  struct Case {
    std::uint8_t alpha;
    float opacity;
    Bgra want;
  };
  // Over background B 30: coverage a = alpha * a256 >> 8, B = (a * 200 + (255 - a) * 30) / 255.
  const Case cases[] = {
      {255, 1.0f, {200, 100, 50, 255}},  // a 255: covered
      {0, 1.0f, kBg},                    // a 0: untouched
      {128, 1.0f, {115, 60, 30, 255}},   // a 128: (25600 + 3810) / 255 = 115, (12800+2540)/255 = 60
      {255, 0.999f, {199, 99, 49, 255}},  // a256 255, a 254: (50800 + 30) / 255 = 199
  };
  for (const auto& k : cases) {
    Scene s;
    s.comp.background = {10, 20, 30};
    s.frames["p"] = solid(8, 2, {200, 100, 50, k.alpha});
    // a256 is the opacity times 256 with the fraction cut off: 0.999 gives 255.744, so 255, and
    // alpha 255 then yields 255 * 255 >> 8 = 254. An opacity just under 1 therefore still lets a
    // little background through.
    s.comp.layers = {layer("p", {0, 0, 1, 1}, Fit::Stretch, k.opacity)};
    const auto c = s.render(9, 2);  // 9 wide: the vector loop and the scalar tail
    for (std::uint32_t x = 0; x < 9; ++x)
      ASSERT_EQ(at(c, 9, x, 1), k.want) << int(k.alpha) << " x=" << x;
  }
}

TEST(Render, LayerHalfOffTheCanvasIsClippedAndSampledWhole) {
  // 8x4 canvas, 8x4 source with column gradient, drawn 1:1 half off to the right and the left.
  struct Case {
    float x;
    std::uint32_t first_col, last_col;  // canvas columns covered
    int source_offset;                  // canvas column c shows source column c + offset
  };
  const Case cases[] = {{0.5f, 4, 7, -4}, {-0.5f, 0, 3, 4}};
  for (const auto& k : cases) {
    Scene s;
    s.comp.background = {10, 20, 30};
    s.frames["g"] = columns(8, 4);
    s.comp.layers = {layer("g", {k.x, 0, 1, 1})};
    const auto c = s.render(8, 4);
    for (std::uint32_t x = 0; x < 8; ++x) {
      const bool covered = x >= k.first_col && x <= k.last_col;
      // At x = 0.5 the layer starts in column 4, so canvas column 5 shows source column 1, B 16;
      // at -0.5 canvas column 0 shows source column 4, B 64. Clipping must cut the picture without
      // shifting or rescaling it.
      const Bgra want =
          covered ? Bgra{static_cast<std::uint8_t>(16 * (int(x) + k.source_offset)), 100, 7, 255}
                  : kBg;
      ASSERT_EQ(at(c, 8, x, 2), want) << k.x << " x=" << x;
    }
    EXPECT_EQ(c, s.reference(8, 4));
  }
}

TEST(Render, HalfPixelEdgesRoundAwayFromZero) {
  // Placed from 10.5 to 20.5 on a 64-wide canvas: columns 11 to 20.
  Scene s;
  s.comp.background = {10, 20, 30};
  s.frames["r"] = solid(4, 4, kRed);
  // Dividing by 64 is exact in binary, so the edges land on 10.5 and 20.5 precisely. They round to
  // 11 and 21, the second exclusive; rounding halves to even would give 10 and 20 instead.
  s.comp.layers = {layer("r", {10.5f / 64, 0, 10.0f / 64, 1})};
  const auto c = s.render(64, 2);
  for (std::uint32_t x = 0; x < 64; ++x)
    ASSERT_EQ(at(c, 64, x, 0), (x >= 11 && x <= 20) ? kRed : kBg) << x;
}

TEST(Render, LayersThatDrawNothingAreSkipped) {
  Layer hidden = layer("r", {0, 0, 1, 1});
  hidden.visible = false;
  // The layer 0.05 wide covers half a pixel on this canvas of 10. Rounding its edges alone would
  // turn 0 to 0.5 into a whole column, so it takes a test of the size itself to drop it.
  const Layer cases[] = {
      hidden,
      layer("r", {0, 0, 1, 1}, Fit::Stretch, 0.0f),
      layer("r", {0, 0, 1, 1}, Fit::Stretch, -1.0f),
      layer("r", {0, 0, 1, 1}, Fit::Stretch, 0.001f),              // a256 = 0
      layer("missing", {0, 0, 1, 1}),                              // no frame for the source
      layer("r", {0, 0, 1, 1}, Fit::Stretch, 1, {0, 0, 0.1f, 1}),  // crop under one pixel
      layer("r", {0, 0, 0.05f, 1}),                                // under one canvas pixel
      layer("r", {1.0f, 0, 1, 1}),                                 // wholly right of the canvas
      layer("r", {0, -2.0f, 1, 1}),                                // wholly above
      layer("r", {0, 0, 1, 1}, Fit::Stretch, 1, {1.0f, 0, 1, 1}),  // crop starting at the edge
  };
  for (const auto& l : cases) {
    Scene s;
    s.comp.background = {10, 20, 30};
    s.frames["r"] = solid(8, 8, kRed);
    s.comp.layers = {l};
    const auto c = s.render(10, 10);
    for (std::size_t i = 0; i < c.size(); i += 4) {
      ASSERT_EQ((Bgra{c[i], c[i + 1], c[i + 2], c[i + 3]}), kBg) << l.source_id << " " << l.rect.x;
    }
  }
}

TEST(Render, LaterLayersCoverEarlierOnes) {
  Scene s;
  s.frames["a"] = solid(2, 2, kRed);
  s.frames["b"] = solid(2, 2, {1, 2, 3, 255});
  // Layers are drawn in list order, so the last one ends up on top. The second starts at 0.5 * 4 =
  // column 2, which leaves column 1 red.
  s.comp.layers = {layer("a", {0, 0, 1, 1}), layer("b", {0.5f, 0, 0.5f, 1})};
  const auto c = s.render(4, 1);
  EXPECT_EQ(at(c, 4, 1, 0), kRed);
  EXPECT_EQ(at(c, 4, 2, 0), (Bgra{1, 2, 3, 255}));
}

TEST(Render, MatchesTheReferenceOnRandomCompositions) {
  std::mt19937 rng(20261219);
  // The ranges reach outside 0 to 1, so layers can hang off the canvas, crops can leave the source
  // and opacities can fall below 0 or above 1. The fixed seed makes a failing round repeat with
  // the same toolchain.
  std::uniform_real_distribution<float> pos(-0.6f, 1.2f), size(0.0f, 1.6f), unit(-0.2f, 1.2f);
  const Fit fits[] = {Fit::Contain, Fit::Cover, Fit::Stretch};
  for (int round = 0; round < 300; ++round) {
    Scene s;
    s.comp.background = {static_cast<std::uint8_t>(rng()), static_cast<std::uint8_t>(rng()),
                         static_cast<std::uint8_t>(rng())};
    const std::uint32_t W = 1 + rng() % 90, H = 1 + rng() % 70;
    const int sources = 1 + static_cast<int>(rng() % 3);
    for (int i = 0; i < sources; ++i) {
      s.frames["s" + std::to_string(i)] =
          noise(1 + rng() % 50, 1 + rng() % 40, rng(), rng() % 2 == 0);
    }
    const int layers = static_cast<int>(rng() % 5);
    for (int i = 0; i < layers; ++i) {
      Layer l =
          layer("s" + std::to_string(rng() % sources), {pos(rng), pos(rng), size(rng), size(rng)},
                fits[rng() % 3], rng() % 3 == 0 ? 1.0f : unit(rng),
                rng() % 2 ? Rect{0, 0, 1, 1} : Rect{unit(rng), unit(rng), unit(rng), unit(rng)});
      l.visible = rng() % 8 != 0;
      s.comp.layers.push_back(l);
    }
    ASSERT_EQ(s.render(W, H), s.reference(W, H)) << "round " << round << " " << W << "x" << H;
  }
}

TEST(Render, MatchesTheReferenceOnWholePixelSteps) {
  // Steps where rows or columns (or both) fall on whole source pixels take shorter paths; they
  // must give the same bytes.
  struct Case {
    // Canvas size, then frame size. The rectangles keep the full canvas size, so the step is fw /
    // cw source columns and fh / ch source rows per canvas pixel: 40x23 from 20x23 moves half a
    // column and one whole row at a time.
    std::uint32_t cw, ch, fw, fh;
    Rect rect;
    float opacity;
    bool opaque;
  };
  const Case cases[] = {
      {37, 23, 37, 23, {0, 0, 1, 1}, 1.0f, false},                   // 1:1, per-pixel alpha
      {37, 23, 37, 23, {0, 0, 1, 1}, 0.7f, true},                    // 1:1, opacity
      {37, 23, 37, 23, {-3.0f / 37, 5.0f / 23, 1, 1}, 0.4f, false},  // 1:1 shifted, clipped
      {40, 23, 20, 23, {0, 0, 1, 1}, 1.0f, false},                   // rows 1:1, columns scaled
      {37, 46, 37, 23, {0, 0, 1, 1}, 0.9f, true},                    // columns 1:1, rows scaled
      {18, 11, 37, 23, {0, 0, 1, 1}, 1.0f, false},                   // shrunk
  };
  for (const auto& c : cases) {
    Scene s;
    s.comp.background = {200, 100, 50};
    s.frames["a"] = noise(c.fw, c.fh, c.cw * 7 + c.fw, c.opaque);
    s.comp.layers = {layer("a", c.rect, Fit::Stretch, c.opacity)};
    EXPECT_EQ(s.render(c.cw, c.ch), s.reference(c.cw, c.ch))
        << c.cw << "x" << c.ch << " from " << c.fw << "x" << c.fh;
  }
}

// Runs bands serially and remembers how many each layer asked for.
struct CountingBands final : BandRunner {
  std::vector<std::size_t> runs;
  void run(std::size_t count, const Job& job) override {
    runs.push_back(count);
    for (std::size_t i = 0; i < count; ++i) job(i);
  }
};

TEST(Bands, PlanCutsLargeLayersIntoUpToFourBands) {
  struct Case {
    std::uint64_t cols, rows;
    // The plan reads as the number of bands aimed at, the rows per band and the bands that hold
    // rows. For 1000x301, 301 rows over four bands round up to 76, leaving 73 for the last;
    // 400000x1 is above the pixel limit but has only one row to give out.
    BandPlan plan;
  };
  const Case cases[] = {
      {640, 480, {4, 120, 4}},  // 307 200 pixels
      {600, 500, {1, 500, 1}},  // exactly 300 000: one band
      {1920, 1080, {4, 270, 4}}, {1000, 301, {4, 76, 4}},
      {100000, 5, {4, 2, 3}},  // ceil(5 / 4) = 2 rows: chunks of 2, 2, 1
      {400000, 1, {1, 1, 1}},    {10, 0, {1, 0, 0}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(plan_bands(c.cols, c.rows), c.plan) << c.cols << "x" << c.rows;
}

TEST(Bands, OnlyLayersAbove300000PixelsAreBanded) {
  Scene s;
  s.frames["a"] = noise(64, 48, 1, true);
  s.comp.layers = {layer("a", {0, 0, 640.0f / 800, 480.0f / 600}),   // 640x480
                   layer("a", {0, 0, 600.0f / 800, 500.0f / 600})};  // 600x500
  CountingBands bands;
  const auto c = s.render(800, 600, bands);
  // Just one entry: the layer of 307200 pixels asked for four bands, while the 600x500 layer, at
  // exactly the limit, was drawn without calling the runner.
  EXPECT_EQ(bands.runs, std::vector<std::size_t>{4});
  EXPECT_EQ(c, s.reference(800, 600));
}

TEST(Bands, BandedOutputEqualsOneBand) {
  Scene s;
  s.comp.background = {1, 2, 3};
  s.frames["big"] = noise(1280, 720, 7, true);
  s.frames["pip"] = noise(320, 180, 8, false);
  // Even after clipping, each layer covers more than 300000 canvas pixels, so all three are
  // banded; the second is cut at the right edge to 864x540. A layer's bands must all end before
  // the next layer starts, because blending reads the canvas beneath it.
  s.comp.layers = {
      layer("big", {0, 0, 1, 1}, Fit::Cover),
      layer("pip", {0.55f, 0.5f, 0.5f, 0.5f}, Fit::Contain, 0.8f),
      layer("big", {-0.1f, 0.3f, 0.9f, 0.9f}, Fit::Stretch, 0.5f, {0.1f, 0.1f, 0.5f, 0.7f})};
  SerialBands serial;
  BandPool pool(3);
  BandPool none(0);
  const auto one = s.render(1920, 1080, serial);
  EXPECT_EQ(s.render(1920, 1080, pool), one);
  EXPECT_EQ(s.render(1920, 1080, none), one);
  EXPECT_EQ(s.render(1920, 1080), one);  // the shared pool
  EXPECT_EQ(s.reference(1920, 1080), one);
}

TEST(Render, HugeFiniteRectanglesNeitherCrashNorMisdraw) {
  // Every pixel is either the background or the uniform source colour; sanitizers check that no
  // conversion or size overflows on the way.
  const float big = 1e30f, max = std::numeric_limits<float>::max();
  // Scaled to the canvas, 1e30 passes the range of 64-bit integers, the largest float passes the
  // range of float itself, and 3e9 passes only 32 bits (3e9 * 64 is about 1.9e11), so different
  // limits are crossed.
  const Rect rects[] = {
      {-big, -big, 3 * big, 3 * big}, {0, 0, big, big},  {-big, 0, big, 1},
      {big, big, big, big},           {0, 0, max, max},  {-max, -max, max, max},
      {0.5f, 0.5f, max, 1},           {0, 0, 1, 1e-30f}, {-3e9f, -3e9f, 6e9f, 6e9f}};
  const Rect crops[] = {
      {0, 0, 1, 1}, {-big, -big, big, big}, {0.5f, 0.5f, max, max}, {0, 0, 1e-7f, 1}};
  const Fit fits[] = {Fit::Contain, Fit::Cover, Fit::Stretch};
  for (const auto& r : rects) {
    for (const auto& crop : crops) {
      for (Fit fit : fits) {
        for (float opacity : {1.0f, big, 0.5f}) {
          Scene s;
          s.comp.background = {10, 20, 30};
          s.frames["r"] = solid(16, 9, kRed);
          s.comp.layers = {layer("r", r, fit, opacity, crop)};
          const auto c = s.render(64, 36);
          // With coverage 127: B 128 * 30 / 255 = 15, G 128 * 20 / 255 = 10, R (127 * 255 + 128 *
          // 10) / 255 = 132.
          const Bgra half{15, 10, 132, 255};  // opacity 0.5 over the background
          for (std::size_t i = 0; i < c.size(); i += 4) {
            const Bgra px{c[i], c[i + 1], c[i + 2], c[i + 3]};
            ASSERT_TRUE(px == kBg || px == kRed || px == half)
                << r.x << "," << r.w << " crop " << crop.w << " px " << int(px[0]) << ","
                << int(px[2]);
          }
        }
      }
    }
  }
}

// The test above also accepts a bare background, so it would pass if huge layers were simply
// dropped. This rectangle runs from -1e30 to 2e30 and covers the canvas, so every pixel must be
// the source colour.
TEST(Render, CoveringHugeRectangleShowsTheSource) {
  Scene s;
  s.comp.background = {10, 20, 30};
  s.frames["r"] = solid(16, 9, kRed);
  s.comp.layers = {layer("r", {-1e30f, -1e30f, 3e30f, 3e30f})};
  const auto c = s.render(64, 36);
  for (std::size_t i = 0; i < c.size(); i += 4)
    ASSERT_EQ((Bgra{c[i], c[i + 1], c[i + 2], c[i + 3]}), kRed);
}

TEST(Render, NonFiniteValuesAreSkippedOrClamped) {
  const float nan = std::numeric_limits<float>::quiet_NaN(),
              inf = std::numeric_limits<float>::infinity();
  // An ordered comparison with NaN is false, so a check such as opacity <= 0 doesn't catch it. A
  // NaN must still not reach a plain conversion to an integer, which is undefined behaviour in
  // C++.
  const Layer cases[] = {
      layer("r", {nan, 0, 1, 1}),
      layer("r", {0, 0, nan, 1}),
      layer("r", {0, 0, inf, inf}),
      layer("r", {-inf, 0, inf, 1}),
      layer("r", {0, 0, 1, 1}, Fit::Cover, nan),
      layer("r", {0, 0, 1, 1}, Fit::Contain, inf, {nan, nan, nan, nan}),
      layer("r", {0, 0, 1, 1}, Fit::Cover, 1, {0, 0, inf, inf}),
  };
  for (const auto& l : cases) {
    Scene s;
    s.comp.background = {10, 20, 30};
    s.frames["r"] = solid(4, 4, kRed);
    s.comp.layers = {l};
    const auto c = s.render(8, 8);
    for (std::size_t i = 0; i < c.size(); i += 4) {
      const Bgra px{c[i], c[i + 1], c[i + 2], c[i + 3]};
      ASSERT_TRUE(px == kBg || px == kRed);
    }
  }
}

TEST(Render, MalformedFramesAreSkipped) {
  Scene s;
  s.comp.background = {10, 20, 30};
  frame::Frame short_frame = solid(4, 4, kRed);
  // Leaves 63 bytes in a frame that still claims 4x4. Sampling the last pixel would read its alpha
  // past the end, so the data size has to be checked against width and height before drawing.
  short_frame.data.resize(4 * 4 * 4 - 1);
  s.frames["short"] = short_frame;
  s.frames["empty"] = frame::Frame{};
  s.comp.layers = {layer("short", {0, 0, 1, 1}), layer("empty", {0, 0, 1, 1})};
  const auto c = s.render(4, 4);
  for (std::size_t i = 0; i < c.size(); i += 4)
    ASSERT_EQ((Bgra{c[i], c[i + 1], c[i + 2], c[i + 3]}), kBg);
}

TEST(Render, RefusesAMismatchedCanvas) {
  Composition comp;
  std::vector<std::uint8_t> canvas(10 * 10 * 4 - 4);
  EXPECT_THROW(render(comp, canvas, 10, 10, nullptr), std::invalid_argument);
  std::vector<std::uint8_t> none;
  // A zero side needs zero bytes, so the empty canvas matches and nothing is drawn. The null
  // lookup does no harm because the composition has no layers to look up.
  EXPECT_NO_THROW(render(comp, none, 0, 10, nullptr));
  // The true byte count, 4 * (2^32 - 1)^2, doesn't fit in 64 bits, so the mismatch must be
  // reported even where the product would wrap.
  EXPECT_THROW(render(comp, none, 0xFFFFFFFFu, 0xFFFFFFFFu, nullptr), std::invalid_argument);
}

TEST(Geometry, SaturatingConversions) {
  const float nan = std::numeric_limits<float>::quiet_NaN(),
              inf = std::numeric_limits<float>::infinity();
  EXPECT_EQ(saturate_i64(nan), 0);
  EXPECT_EQ(saturate_i64(inf), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(saturate_i64(-inf), std::numeric_limits<std::int64_t>::min());
  // The largest int64 value, 2^63 - 1, has no exact float and rounds to 2^63, so the upper bound
  // must already saturate at 2^63 itself. The lower limit, -2^63, is exact and converts unchanged.
  EXPECT_EQ(saturate_i64(1e19f), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(saturate_i64(-9223372036854775808.0f), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(saturate_i64(-2.9f), -2);
  EXPECT_EQ(saturate_u64(nan), 0u);
  EXPECT_EQ(saturate_u64(-5.0f), 0u);
  EXPECT_EQ(saturate_u64(2e19f), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(saturate_u64(65536.75f), 65536u);
}

TEST(Geometry, PlacementOfAContainedLayer) {
  // 16x9 contained in 16x12: rows 1.5..10.5 -> 2..11, scale 9 / 9.
  const auto p = place_layer(layer("x", {0, 0, 1, 1}, Fit::Contain), 16, 12, 16, 9);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->x0, 0);
  EXPECT_EQ(p->x1, 16);
  EXPECT_EQ(p->y0, 2);
  EXPECT_EQ(p->y1, 11);
  EXPECT_EQ(p->sx, 1.0f);
  EXPECT_EQ(p->sy, 1.0f);
  // Full opacity is 256 rather than 255, so that alpha * a256 >> 8 leaves alpha as it is: 255 *
  // 256 >> 8 = 255, whereas a factor of 255 would give 254.
  EXPECT_EQ(p->a256, 256u);
  const auto half = place_layer(layer("x", {0, 0, 1, 1}, Fit::Contain, 0.5f), 16, 12, 16, 9);
  ASSERT_TRUE(half);
  EXPECT_EQ(half->a256, 128u);
}

TEST(Preview, NearestNeighbourToRgba) {
  // 4x2 canvas with distinct pixels: B = 10 * i, G = i, R = 100 + i, alpha 7 (ignored).
  std::vector<std::uint8_t> canvas(4 * 2 * 4);
  for (std::uint8_t i = 0; i < 8; ++i) {
    canvas[4 * i] = static_cast<std::uint8_t>(10 * i);
    canvas[4 * i + 1] = i;
    canvas[4 * i + 2] = static_cast<std::uint8_t>(100 + i);
    canvas[4 * i + 3] = 7;
  }
  // Expected output for canvas pixel i: red and blue trade places, and alpha becomes 255 whatever
  // the canvas held.
  auto rgba = [&](std::uint8_t i) {
    return std::vector<std::uint8_t>{static_cast<std::uint8_t>(100 + i), i,
                                     static_cast<std::uint8_t>(10 * i), 255};
  };
  auto cat = [](std::initializer_list<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  // Down to 2x1: pixels (0, 0) and (2, 0).
  EXPECT_EQ(preview_rgba(canvas, 4, 2, 2, 1), cat({rgba(0), rgba(2)}));
  // Up to 6x3: columns floor(i * 4 / 6) = 0 0 1 2 2 3, rows floor(j * 2 / 3) = 0 0 1.
  const auto up = preview_rgba(canvas, 4, 2, 6, 3);
  const auto row0 = cat({rgba(0), rgba(0), rgba(1), rgba(2), rgba(2), rgba(3)});
  const auto row1 = cat({rgba(4), rgba(4), rgba(5), rgba(6), rgba(6), rgba(7)});
  EXPECT_EQ(up, cat({row0, row0, row1}));
  EXPECT_TRUE(preview_rgba(canvas, 4, 2, 0, 5).empty());
  // 4x3 needs 48 bytes but the canvas holds 32, so this throws, unlike the zero output width
  // above, which is a valid request for nothing.
  EXPECT_THROW((void)preview_rgba(canvas, 4, 3, 2, 1), std::invalid_argument);
}

TEST(Preview, HalvesA2160pCanvas) {
  std::vector<std::uint8_t> canvas(std::size_t{3840} * 2160 * 4);
  // A row is 3840 * 4 = 15360 bytes, a multiple of 256, so i * 7 alone would repeat the same bytes
  // in every row and hide a wrong row index. The shifted term changes every 16384 bytes and makes
  // rows differ.
  for (std::size_t i = 0; i < canvas.size(); ++i)
    canvas[i] = static_cast<std::uint8_t>(i * 7 + (i >> 14));
  const auto p = preview_rgba(canvas, 3840, 2160, 1920, 1080);
  ASSERT_EQ(p.size(), std::size_t{1920} * 1080 * 4);
  for (std::uint32_t j : {0u, 1u, 539u, 1079u}) {
    for (std::uint32_t i : {0u, 1u, 1000u, 1919u}) {
      // Halving takes floor(i * 3840 / 1920) = 2 * i, and rows likewise, without averaging
      // neighbours. The last preview pixel (1919, 1079) therefore comes from (3838, 2158), not
      // from the canvas corner.
      const std::size_t src = (std::size_t{2 * j} * 3840 + 2 * i) * 4;
      const std::size_t dst = (std::size_t{j} * 1920 + i) * 4;
      EXPECT_EQ(p[dst], canvas[src + 2]);
      EXPECT_EQ(p[dst + 1], canvas[src + 1]);
      EXPECT_EQ(p[dst + 2], canvas[src]);
      EXPECT_EQ(p[dst + 3], 255);
    }
  }
}

}  // namespace
}  // namespace brindlecast_core::compositor
