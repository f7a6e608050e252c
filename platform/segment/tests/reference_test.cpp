// The native segmenter against an independent run of the same models: the model package's own
// WebAssembly solution in headless Chromium, on the same frames (decoded and scaled once, by the
// browser, for both). Then person coverage of the same photos as frames a camera would give.
//
// Tolerance, on the 0..255 mask scale: mean absolute difference at most 1, at least 99.5% of the
// pixels within 8, none more than 64 apart. Measured: mean 0.02..0.14, 99% within 2, worst 16
// (the solution computes on the GPU and in WebAssembly with its own rounding).

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "presenter/pipeline.h"
#include "segment/segmenter.h"
#include "support.h"
#include "table_segment.h"

namespace {

namespace seg = brindlecast_platform::segment;
namespace fs = std::filesystem;

const char* const kPhotos = "/usr/lib/python3/dist-packages/skimage/data";
const char* const kNames[] = {"astronaut", "camera", "chelsea", "coffee"};

class Reference : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new fs::path(fs::temp_directory_path() /
                        ("bc-segment-reference-" + std::to_string(::getpid())));
    fs::create_directories(*dir_);
    if (!fs::exists(fs::path(kPhotos) / "astronaut.png")) {
      *error_ = "the photos of the Debian package python3-skimage are missing";
      return;
    }
    const char* source = std::getenv("BC_SOURCE_DIR");
    const std::string script =
        std::string(source ? source : ".") + "/platform/segment/tests/reference/solution.mjs";
    // model 1 is the solution's landscape (fast) model, 0 its general (balanced) one.
    for (const auto& [model, height, tag] :
         {std::tuple{1, 144, "fast"}, std::tuple{0, 256, "balanced"}}) {
      std::string frames;
      for (const char* name : kNames) {
        if (!frames.empty()) frames += ",";
        frames += std::string(R"({"name":")") + tag + "-" + name + R"(","png":")" + kPhotos + "/" +
                  name + R"(.png","width":256,"height":)" + std::to_string(height) + "}";
        if (model == 1) {
          frames += std::string(R"(,{"name":"camera-)") + name + R"(","png":")" + kPhotos + "/" +
                    name + R"(.png","width":1280,"height":720,"letterbox":true,"segment":false})";
        }
      }
      const fs::path job = *dir_ / (std::string(tag) + ".json");
      const std::string text = R"({"out":")" + dir_->string() + R"(","model":)" +
                               std::to_string(model) + R"(,"frames":[)" + frames + "]}";
      segment_test::write_bytes(job.string(), std::vector<std::uint8_t>(text.begin(), text.end()));
      const std::string command = "node '" + script + "' masks '" + job.string() + "'";
      if (std::system(command.c_str()) != 0) {
        *error_ = "the browser solution did not run: " + command;
        return;
      }
    }
  }
  static void TearDownTestSuite() {
    fs::remove_all(*dir_);
    delete dir_;
  }
  void SetUp() override {
    ASSERT_TRUE(error_->empty()) << *error_;
    ASSERT_TRUE(seg::find_model_folder()) << "model package not installed";
  }

  static std::vector<std::uint8_t> frame(const std::string& name) {
    auto f = segment_test::read_bytes((*dir_ / (name + ".rgba")).string());
    segment_test::swap_red_blue(f);
    return f;
  }
  static std::vector<std::uint8_t> native_mask(const std::vector<std::uint8_t>& bgra, int w, int h,
                                               seg::Quality q) {
    seg::PersonSegmenter s(seg::find_model_folder().value_or(""));
    s.set_quality(q);
    if (s.run(bgra.data(), w, h, std::int64_t{w} * 4) != seg::SegmentStatus::Ok) return {};
    std::vector<std::uint8_t> mask(static_cast<std::size_t>(s.mask_width()) * s.mask_height());
    s.write_mask(mask.data());
    return mask;
  }

  void masks_match_the_browser_solution();
  void person_coverage_is_plausible();
  void presenter_pipeline_keys_a_person();

  static fs::path* dir_;
  static std::string* error_;
};

fs::path* Reference::dir_ = nullptr;
std::string* Reference::error_ = new std::string();

void Reference::masks_match_the_browser_solution() {
  for (const auto& [tag, height, quality] : {std::tuple{"fast", 144, seg::Quality::Fast},
                                             std::tuple{"balanced", 256, seg::Quality::Balanced}}) {
    for (const char* name : kNames) {
      const std::string id = std::string(tag) + "-" + name;
      const auto want = segment_test::read_bytes((*dir_ / (id + ".mask")).string());
      const auto got = native_mask(frame(id), 256, height, quality);
      ASSERT_EQ(want.size(), std::size_t{256} * height) << id;
      ASSERT_EQ(got.size(), want.size()) << id;
      double sum = 0;
      std::size_t close = 0;
      int worst = 0;
      for (std::size_t i = 0; i < got.size(); ++i) {
        const int d = std::abs(int{got[i]} - int{want[i]});
        sum += d;
        close += d <= 8;
        worst = std::max(worst, d);
      }
      EXPECT_LE(sum / static_cast<double>(got.size()), 1.0) << id;
      EXPECT_GE(static_cast<double>(close) / static_cast<double>(got.size()), 0.995) << id;
      EXPECT_LE(worst, 64) << id;
    }
  }
}

// Photos placed in a 1280x720 frame (fitted to its height on black), as a camera would frame
// them: the two photos of people are partly person; the espresso cup mostly is not with the
// balanced model. (This model takes the close-up cat face of chelsea.png for a person, with the
// browser solution alike, so it is checked only against the solution above.)
void Reference::person_coverage_is_plausible() {
  for (const auto quality : {seg::Quality::Fast, seg::Quality::Balanced}) {
    for (const char* name : {"astronaut", "camera"}) {
      const double c = segment_test::coverage(
          native_mask(frame(std::string("camera-") + name), 1280, 720, quality));
      EXPECT_GE(c, 0.10) << name;
      EXPECT_LE(c, 0.60) << name;
    }
  }
  EXPECT_LE(segment_test::coverage(
                native_mask(frame("camera-coffee"), 1280, 720, seg::Quality::Balanced)),
            0.10);
}

// The core's presenter pipeline keyed by this segmenter, end to end: a camera frame of a person
// in, a keyed packet with the smoothed 256x144 person mask out.
void Reference::presenter_pipeline_keys_a_person() {
  seg::SegmenterTable table(seg::find_model_folder().value_or(""));
  namespace bc = brindlecast_core;
  bc::presenter::Pipeline pipeline(std::make_unique<segment_test::TableSegment>(table));
  bc::frame::Frame f;
  f.width = 1280;
  f.height = 720;
  f.data = frame("camera-astronaut");
  ASSERT_EQ(f.data.size(), std::size_t{1280} * 720 * 4);
  bc::keying::KeyingSettings settings;
  const auto now = std::chrono::steady_clock::now();
  bc::presenter::Packet packet;
  for (int i = 0; i < 3; ++i) packet = pipeline.process(f, settings, now);
  EXPECT_EQ(packet.status, bc::presenter::Status::Keyed) << pipeline.last_error().value_or("");
  EXPECT_EQ(pipeline.errors_total(), 0u);
  const auto& mask = pipeline.mask_post().last();
  ASSERT_TRUE(mask);
  EXPECT_EQ(mask->width, 256u);
  EXPECT_EQ(mask->height, 144u);
  // The packet carries the frame and then the mask: its last 256 * 144 bytes.
  ASSERT_GE(packet.bytes->size(), mask->data.size());
  const std::vector<std::uint8_t> sent(packet.bytes->end() - static_cast<long>(mask->data.size()),
                                       packet.bytes->end());
  EXPECT_EQ(sent, mask->data);
  const double c = segment_test::coverage(sent);
  EXPECT_GE(c, 0.10);
  EXPECT_LE(c, 0.60);
  // The person stands in the middle: the centre column is person, the frame's left edge is not.
  EXPECT_GT(sent[100 * 256 + 128], 200);
  EXPECT_LT(sent[100 * 256 + 2], 50);
}

// One test, so that each run of the test program starts the browser only once (CTest runs every
// test in a process of its own).
TEST_F(Reference, NativeMasksCoverageAndPipelineOnTheSameFrames) {
  {
    SCOPED_TRACE("masks against the browser solution");
    masks_match_the_browser_solution();
  }
  {
    SCOPED_TRACE("person coverage of camera frames");
    person_coverage_is_plausible();
  }
  {
    SCOPED_TRACE("presenter pipeline keyed from the segmenter");
    presenter_pipeline_keys_a_person();
  }
}

TEST(Coverage, AnEmptyGradedWallHasAlmostNoPerson) {
  std::vector<std::uint8_t> wall(std::size_t{1280} * 720 * 4);
  for (int y = 0; y < 720; ++y)
    for (int x = 0; x < 1280; ++x) {
      std::uint8_t* p = &wall[(static_cast<std::size_t>(y) * 1280 + x) * 4];
      p[0] = static_cast<std::uint8_t>(150 + x / 40);
      p[1] = static_cast<std::uint8_t>(170 + y / 40);
      p[2] = 190;
      p[3] = 255;
    }
  for (const auto quality : {seg::Quality::Fast, seg::Quality::Balanced}) {
    seg::PersonSegmenter s(seg::find_model_folder().value_or(""));
    s.set_quality(quality);
    ASSERT_EQ(s.run(wall.data(), 1280, 720, 1280 * 4), seg::SegmentStatus::Ok);
    std::vector<std::uint8_t> mask(static_cast<std::size_t>(s.mask_width()) * s.mask_height());
    s.write_mask(mask.data());
    EXPECT_LE(segment_test::coverage(mask), 0.05);
  }
}

}  // namespace
