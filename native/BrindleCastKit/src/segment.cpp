// Person segmentation: the process-wide table of segmenters over the selfie-segmentation models
// (platform/segment). The model files are looked up once, when the first segmenter is made; when
// they are missing every run answers -1 (not created).

#include "BrindleCastKit.h"
#include "segment/segmenter.h"
#include "segment/table.h"

namespace {

namespace seg = brindlecast_platform::segment;

seg::SegmenterTable& table() {
  // Never destroyed: a presenter thread may still run a segmenter while the process exits.
  static auto* t = new seg::SegmenterTable(seg::find_model_folder().value_or(""));
  return *t;
}

}  // namespace

extern "C" {

int64_t vc_segment_create(void) { return table().create(); }

void vc_segment_set_quality(int64_t handle, int32_t quality) {
  table().set_quality(handle, quality);
}

void vc_segment_destroy(int64_t handle) { table().destroy(handle); }

int32_t vc_segment_run(int64_t handle, const uint8_t* pixels, int32_t width, int32_t height,
                       int64_t bytes_per_row, uint8_t* mask, int64_t capacity, int32_t* mask_width,
                       int32_t* mask_height) {
  try {
    return table().run(handle, pixels, width, height, bytes_per_row, mask, capacity, mask_width,
                       mask_height);
  } catch (...) {
    // Out of memory while a model loads: a failed segmentation, never an exception across.
    if (mask_width) *mask_width = 0;
    if (mask_height) *mask_height = 0;
    return seg::kRunFailed;
  }
}

}  // extern "C"
