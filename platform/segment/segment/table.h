#pragma once
// SegmenterTable: the kit's person segmenters behind integer handles. Handles start at 1, grow by
// one per creation and are never reused. The table lock is held only to find, add or remove an
// entry; a run holds its segmenter alive until it ends, so a destroy during a run frees the
// segmenter when that run has finished with it. One handle is used by one thread at a time.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "segment/segmenter.h"

namespace brindlecast_platform::segment {

// Result codes of run().
inline constexpr std::int32_t kRunOk = 0;
inline constexpr std::int32_t kRunNoSegmenter = -9;
inline constexpr std::int32_t kRunNotCreated = -1;  // no frame or no model to run it on
inline constexpr std::int32_t kRunFailed = -2;      // the model file does not run
inline constexpr std::int32_t kRunNoMask = -3;
inline constexpr std::int32_t kRunBufferTooSmall = -4;

class SegmenterTable {
 public:
  // `model_folder` is handed to every segmenter the table creates.
  explicit SegmenterTable(std::string model_folder) : folder_(std::move(model_folder)) {}

  std::int64_t create();
  // 0 selects the fast model, any other value the balanced one. Unknown handles are ignored.
  void set_quality(std::int64_t handle, std::int32_t quality);
  void destroy(std::int64_t handle);
  // Segments one BGRA frame into `mask` (rows of mask width bytes, packed). The size outputs are
  // left alone for an unknown handle, set to 0 on every other failure, and to the mask size on
  // success. A null mask buffer counts as one of capacity 0.
  std::int32_t run(std::int64_t handle, const std::uint8_t* pixels, std::int32_t width,
                   std::int32_t height, std::int64_t bytes_per_row, std::uint8_t* mask,
                   std::int64_t capacity, std::int32_t* mask_width, std::int32_t* mask_height);

  std::size_t size() const;

 private:
  std::string folder_;
  mutable std::mutex mu_;
  std::map<std::int64_t, std::shared_ptr<PersonSegmenter>> segmenters_;
  std::int64_t next_ = 1;
};

}  // namespace brindlecast_platform::segment
