#pragma once
// PersonSegmenter: person masks of BGRA frames from the selfie-segmentation models. The frame is
// resampled to the model's input (area average when shrinking, bilinear when growing, RGB in
// 0..1), the model runs on the calling thread, and the mask is the model's output scaled to
// 0..255, at the model's own size: 256x144 for the fast (landscape) model, 256x256 for the
// balanced (general) one. Each model is read from its file the first time its quality runs.
// One thread at a time per segmenter.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brindlecast_platform::segment {

class Interpreter;

enum class Quality : std::uint8_t { Fast, Balanced };

inline constexpr const char* kFastModelFile = "selfie_segmentation_landscape.tflite";
inline constexpr const char* kBalancedModelFile = "selfie_segmentation.tflite";

// The folders searched for the model files, in order: "share/brindlecast/segment" beside the
// executable's folder (the install tree), then the model package installed in the source tree
// (the build tree).
std::vector<std::string> model_folders();
// The first folder of model_folders() that holds both model files, or none.
std::optional<std::string> find_model_folder();

enum class SegmentStatus : std::uint8_t {
  Ok,
  BadFrame,      // no pixels, a size of 0, rows shorter than width * 4 or too long to address
  NoModel,       // the model file is missing or unreadable
  ModelDamaged,  // the file is there but is not a model this interpreter runs
};

// Space frame_to_rgb reuses from call to call.
struct ResampleScratch {
  std::vector<float> rows;
  std::vector<std::uint16_t> sums;
};

class PersonSegmenter {
 public:
  // `model_folder` holds the model files; an empty text means no folder (every run: NoModel).
  explicit PersonSegmenter(std::string model_folder);
  ~PersonSegmenter();
  PersonSegmenter(const PersonSegmenter&) = delete;
  PersonSegmenter& operator=(const PersonSegmenter&) = delete;

  void set_quality(Quality quality) noexcept { quality_ = quality; }
  Quality quality() const noexcept { return quality_; }

  // Segments one frame; on Ok the mask is ready for mask_width(), mask_height() and write_mask().
  SegmentStatus run(const std::uint8_t* bgra, std::int64_t width, std::int64_t height,
                    std::int64_t bytes_per_row);
  int mask_width() const noexcept { return mask_width_; }
  int mask_height() const noexcept { return mask_height_; }
  // Writes the mask of the last good run: mask_width() * mask_height() bytes, rows packed.
  void write_mask(std::uint8_t* out) const noexcept;
  // The interpreter of the current quality once loaded (for profiles), else null.
  Interpreter* interpreter() noexcept { return slot().interpreter.get(); }
  // Why the model of the current quality did not load (empty when it did or was not tried).
  const std::string& model_error() const noexcept;

 private:
  struct Slot {
    std::unique_ptr<Interpreter> interpreter;
    bool tried = false;
    bool missing = false;
    std::string error;
  };
  Slot& slot() noexcept { return quality_ == Quality::Fast ? fast_ : balanced_; }
  const Slot& slot() const noexcept { return quality_ == Quality::Fast ? fast_ : balanced_; }
  void load(Slot& s, const char* file);

  std::string folder_;
  Quality quality_ = Quality::Fast;
  Slot fast_, balanced_;
  const Interpreter* last_ = nullptr;  // the interpreter of the last good run
  int mask_width_ = 0;
  int mask_height_ = 0;
  ResampleScratch scratch_;
};

// Resamples a BGRA frame into an RGB float picture of out_w x out_h in 0..1 (exposed for tests):
// each output pixel is the average of the source area it covers when shrinking, bilinear between
// the nearest source pixels when growing.
void frame_to_rgb(const std::uint8_t* bgra, int width, int height, std::int64_t bytes_per_row,
                  float* out, int out_w, int out_h, ResampleScratch& scratch);

}  // namespace brindlecast_platform::segment
