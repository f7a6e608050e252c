#pragma once
// Segment: person segmentation of one presenter frame into a mask. Created and used only on the
// presenter thread.

#include "frame/frame.h"
#include "keying/keying_settings.h"
#include "keying/mask_post.h"
#include "util/result.h"

namespace brindlecast_core::presenter {

class Segment {
 public:
  virtual ~Segment() = default;
  // The person mask of `frame` (width * height bytes), or an error text.
  virtual Result<keying::Mask> segment(const frame::Frame& frame) = 0;
  // The quality the next segmentations should use.
  virtual void set_quality(keying::SegQuality quality) = 0;
};

}  // namespace brindlecast_core::presenter
