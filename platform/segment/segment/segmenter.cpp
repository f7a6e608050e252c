/*
 * Turns a BGRA frame into a person mask. run() checks the frame, loads the model of the current
 * quality on first use, has frame_to_rgb write the resampled picture straight into the
 * interpreter's input, and runs it; write_mask() then converts the interpreter's output to bytes
 * on request. Each quality has its own slot, which remembers the interpreter or the reason there
 * is none. The mask is not stored here: last_ points at the interpreter that made it, so
 * write_mask() reads whatever that interpreter's output holds.
 */
#include "segment/segmenter.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <exception>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "segment/interpreter.h"
#include "segment/model.h"
#include "segment/target.h"

namespace brindlecast_platform::segment {
namespace {

namespace fs = std::filesystem;

// The source pixels that make up one output pixel along one axis, with their weights.
struct Taps {
  // No offset into `weights` is kept for an output, so users must visit outputs in order and
  // advance by count[i] after each one.
  std::vector<int> start;
  std::vector<int> count;
  std::vector<float> weights;  // count[i] weights per output i, in order
  int widest = 0;
};

// Builds the taps for one axis; `in` and `out` must be at least 1. The weights of an output add up
// to 1 apart from rounding. Shrinking 5 to 2 gives a scale of 2.5: output 0 covers 0 to 2.5 and
// takes pixels 0, 1, 2 with 0.4, 0.4, 0.2; output 1 takes pixels 2, 3, 4 with 0.2, 0.4, 0.4.
Taps taps_for(int in, int out) {
  Taps t;
  t.start.resize(out);
  t.count.resize(out);
  const double scale = static_cast<double>(in) / out;
  for (int i = 0; i < out; ++i) {
    if (scale > 1.0) {
      // Shrinking: the average over the source span the output pixel covers.
      const double a = i * scale, b = (i + 1) * scale;
      const int first = static_cast<int>(std::floor(a));
      // The limit to `in` matters for the last output, where rounding can push b just above `in`
      // and ceil would then name a pixel past the edge.
      const int last = std::min(static_cast<int>(std::ceil(b)), in) - 1;
      t.start[i] = first;
      t.count[i] = last - first + 1;
      for (int j = first; j <= last; ++j) {
        const double overlap = std::min<double>(j + 1, b) - std::max<double>(j, a);
        t.weights.push_back(static_cast<float>(overlap / scale));
      }
    } else {
      // Growing: bilinear between the two nearest source pixels (pixel centres aligned).
      const double src = (i + 0.5) * scale - 0.5;
      const double floor = std::floor(src);
      // Both neighbours are clamped to the picture. Growing 2 to 4, output 0 has src -0.25, so
      // both become pixel 0 and it gets weight 1; output 1 has src 0.25 and blends pixels 0 and 1
      // with 0.75 and 0.25.
      const int lo = std::clamp(static_cast<int>(floor), 0, in - 1);
      const int hi = std::clamp(static_cast<int>(floor) + 1, 0, in - 1);
      const float f = static_cast<float>(src - floor);
      t.start[i] = lo;
      t.count[i] = hi - lo + 1;
      if (hi == lo) {
        t.weights.push_back(1.0f);
      } else {
        t.weights.push_back(1.0f - f);
        t.weights.push_back(f);
      }
    }
    t.widest = std::max(t.widest, t.count[i]);
  }
  return t;
}

// The vertical pass: adds one weighted source row, all four channels, to the running row.
BC_KERNEL void accumulate_row(const std::uint8_t* src, float weight, float* acc, std::int64_t n) {
  for (std::int64_t i = 0; i < n; ++i) acc[i] += weight * static_cast<float>(src[i]);
}

// The horizontal pass over a row accumulate_row has built. Colours are swapped from BGR to RGB and
// the fourth channel is dropped.
BC_KERNEL void row_to_rgb(const float* row, const Taps& xs, float* out, int out_w) {
  const float* w = xs.weights.data();
  for (int x = 0; x < out_w; ++x) {
    float r = 0.0f, g = 0.0f, b = 0.0f;
    const float* p = row + std::int64_t{xs.start[x]} * 4;
    for (int t = 0; t < xs.count[x]; ++t) {
      b += w[t] * p[4 * t + 0];
      g += w[t] * p[4 * t + 1];
      r += w[t] * p[4 * t + 2];
    }
    w += xs.count[x];
    constexpr float kScale = 1.0f / 255.0f;
    out[3 * x + 0] = r * kScale;
    out[3 * x + 1] = g * kScale;
    out[3 * x + 2] = b * kScale;
  }
}

BC_KERNEL void add_row(const std::uint8_t* src, std::uint16_t* sums, std::int64_t n) {
  for (std::int64_t i = 0; i < n; ++i) sums[i] = static_cast<std::uint16_t>(sums[i] + src[i]);
}

// Adds fx neighbouring column sums per output pixel. The totals are 32-bit because a single column
// sum may already fill 16 bits.
BC_KERNEL void block_sums_to_rgb(const std::uint16_t* sums, int fx, float scale, float* out,
                                 int out_w) {
  for (int x = 0; x < out_w; ++x) {
    std::uint32_t r = 0, g = 0, b = 0;
    const std::uint16_t* p = sums + std::int64_t{x} * fx * 4;
    for (int t = 0; t < fx; ++t) {
      b += p[4 * t + 0];
      g += p[4 * t + 1];
      r += p[4 * t + 2];
    }
    out[3 * x + 0] = static_cast<float>(r) * scale;
    out[3 * x + 1] = static_cast<float>(g) * scale;
    out[3 * x + 2] = static_cast<float>(b) * scale;
  }
}

// Linux only, through /proc. On failure the result is empty, and model_folders() then leaves the
// install folder out.
std::string executable_folder() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : exe.parent_path().string();
}

// Both files are required even if one quality is used. With the error_code overloads a folder that
// cannot be examined counts as lacking them instead of throwing.
bool has_models(const std::string& folder) {
  std::error_code ec;
  return fs::is_regular_file(fs::path(folder) / kFastModelFile, ec) &&
         fs::is_regular_file(fs::path(folder) / kBalancedModelFile, ec);
}

}  // namespace

void frame_to_rgb(const std::uint8_t* bgra, int width, int height, std::int64_t bytes_per_row,
                  float* out, int out_w, int out_h, ResampleScratch& scratch) {
  // A division that rounds down to 0 means growing. The products below reject uneven ratios: 720
  // rows to 256 gives fy = 2, but 2 * 256 is 512, so that frame takes the general path.
  const int fx = width / out_w, fy = height / out_h;
  if (fx >= 1 && fy >= 1 && fx * out_w == width && fy * out_h == height && fy <= 257) {
    // Whole blocks of fx x fy source pixels per output pixel (1280x720 to 256x144): byte sums,
    // which cannot overflow 16 bits for at most 257 rows, then one scale.
    const std::int64_t n = std::int64_t{width} * 4;
    scratch.sums.resize(n);
    // For 5 x 5 blocks this is 1/6375; a white block sums to 25 * 255 = 6375 and comes out as 1.
    const float scale = 1.0f / (255.0f * static_cast<float>(fx) * static_cast<float>(fy));
    for (int y = 0; y < out_h; ++y) {
      std::fill(scratch.sums.begin(), scratch.sums.end(), std::uint16_t{0});
      for (int t = 0; t < fy; ++t)
        add_row(bgra + (std::int64_t{y} * fy + t) * bytes_per_row, scratch.sums.data(), n);
      block_sums_to_rgb(scratch.sums.data(), fx, scale, out + std::int64_t{y} * out_w * 3, out_w);
    }
    return;
  }
  std::vector<float>& rows = scratch.rows;
  const Taps ys = taps_for(height, out_h);
  const Taps xs = taps_for(width, out_w);
  const std::int64_t n = std::int64_t{width} * 4;
  rows.resize(n);
  // Moves on by ys.count[y] after each output row, as Taps requires.
  const float* wy = ys.weights.data();
  for (int y = 0; y < out_h; ++y) {
    std::fill(rows.begin(), rows.end(), 0.0f);
    for (int t = 0; t < ys.count[y]; ++t) {
      accumulate_row(bgra + (ys.start[y] + t) * bytes_per_row, wy[t], rows.data(), n);
    }
    wy += ys.count[y];
    row_to_rgb(rows.data(), xs, out + std::int64_t{y} * out_w * 3, out_w);
  }
}

// Lists candidates without checking that they exist. The ".." is removed from the text alone, so
// /opt/app/bin leads to /opt/app/share/brindlecast/segment.
std::vector<std::string> model_folders() {
  std::vector<std::string> out;
  const std::string exe = executable_folder();
  if (!exe.empty())
    out.push_back(
        (fs::path(exe) / ".." / "share" / "brindlecast" / "segment").lexically_normal().string());
#ifdef BC_SEGMENT_PACKAGE_DIR
  out.push_back(BC_SEGMENT_PACKAGE_DIR);
#endif
  return out;
}

std::optional<std::string> find_model_folder() {
  for (const std::string& folder : model_folders()) {
    if (has_models(folder)) return folder;
  }
  return std::nullopt;
}

PersonSegmenter::PersonSegmenter(std::string model_folder) : folder_(std::move(model_folder)) {}
// Defined here because the header only declares Interpreter, and unique_ptr needs the complete
// type to delete it.
PersonSegmenter::~PersonSegmenter() = default;

const std::string& PersonSegmenter::model_error() const noexcept { return slot().error; }

// Leaves either an interpreter or an error in the slot. `missing` separates a file that could not
// be had (NoModel) from one that was refused (ModelDamaged).
void PersonSegmenter::load(Slot& s, const char* file) {
  // Set before anything can fail, so a bad model is tried once and not again on every frame.
  s.tried = true;
  if (folder_.empty()) {
    s.missing = true;
    s.error = "no model folder";
    return;
  }
  const fs::path path = fs::path(folder_) / file;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    s.missing = true;
    s.error = "cannot open " + path.string();
    return;
  }
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                        std::istreambuf_iterator<char>());
  if (in.bad()) {
    s.missing = true;
    s.error = "cannot read " + path.string();
    return;
  }
  std::string error;
  try {
    std::optional<Model> model = read_model(bytes, &error);
    if (model) s.interpreter = Interpreter::create(std::move(*model), &error);
  } catch (const std::exception& e) {
    // A file whose sizes ask for more memory than there is.
    s.interpreter.reset();
    error = e.what();
  }
  if (s.interpreter) {
    const kernels::Shape i = s.interpreter->input_shape(), o = s.interpreter->output_shape();
    // frame_to_rgb writes three floats per input pixel and write_mask reads one per output pixel;
    // other channel counts would make them step through the buffers wrongly.
    if (i.c != 3 || o.c != 1) {
      s.interpreter.reset();
      error = "the model does not map an RGB picture to one mask";
    }
  }
  if (!s.interpreter) s.error = path.string() + ": " + error;
}

// When this returns anything but Ok, last_ and the mask size are untouched, so the mask of the
// previous good run remains available.
SegmentStatus PersonSegmenter::run(const std::uint8_t* bgra, std::int64_t width,
                                   std::int64_t height, std::int64_t bytes_per_row) {
  // Keeps both sides well inside int for the casts below, and width * 4 small.
  constexpr std::int64_t kMaxSide = 1 << 15;
  // The last row must be addressable: (height - 1) * bytes_per_row + width * 4 fits 64 bits.
  if (!bgra || width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide ||
      bytes_per_row < width * 4 || bytes_per_row > INT64_MAX / height) {
    return SegmentStatus::BadFrame;
  }
  Slot& s = slot();
  if (!s.tried) load(s, quality_ == Quality::Fast ? kFastModelFile : kBalancedModelFile);
  if (!s.interpreter) return s.missing ? SegmentStatus::NoModel : SegmentStatus::ModelDamaged;
  Interpreter& it = *s.interpreter;
  const kernels::Shape in = it.input_shape();
  frame_to_rgb(bgra, static_cast<int>(width), static_cast<int>(height), bytes_per_row, it.input(),
               in.w, in.h, scratch_);
  it.run();
  // Stays valid after set_quality(): a slot whose load succeeded is not loaded again, so its
  // interpreter lives as long as the segmenter.
  last_ = &it;
  mask_width_ = it.output_shape().w;
  mask_height_ = it.output_shape().h;
  return SegmentStatus::Ok;
}

// Before the first good run nothing is written, matching a mask size of 0 x 0.
BC_KERNEL void PersonSegmenter::write_mask(std::uint8_t* out) const noexcept {
  if (!last_) return;
  const float* v = last_->output();
  const std::int64_t n = std::int64_t{mask_width_} * mask_height_;
  for (std::int64_t i = 0; i < n; ++i) {
    // NaN and values outside 0..1 are clamped (NaN to 0).
    const float x = v[i] > 0.0f ? (v[i] < 1.0f ? v[i] : 1.0f) : 0.0f;
    // Adding 0.5 makes the cast round to nearest: 0.5 gives 128, and 1 gives 255.5, cut to 255.
    out[i] = static_cast<std::uint8_t>(x * 255.0f + 0.5f);
  }
}

}  // namespace brindlecast_platform::segment
