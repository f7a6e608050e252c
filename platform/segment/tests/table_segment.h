#pragma once
// A presenter segmentation step over the segmenter table, with the bridge adapter's steps: copy
// the frame into a scratch buffer, a zero-filled 1 MiB mask buffer, a failing code as
// "vision error {code}".

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "presenter/segment.h"
#include "segment/table.h"

namespace segment_test {

namespace bc = brindlecast_core;
namespace seg = brindlecast_platform::segment;

class TableSegment final : public bc::presenter::Segment {
 public:
  explicit TableSegment(seg::SegmenterTable& table) : table_(table), handle_(table.create()) {}
  ~TableSegment() override { table_.destroy(handle_); }

  bc::Result<bc::keying::Mask> segment(const bc::frame::Frame& frame) override {
    scratch_.assign(frame.data.begin(), frame.data.end());
    constexpr std::int64_t kCapacity = 1 << 20;
    std::vector<std::uint8_t> mask(kCapacity, 0);
    std::int32_t w = 0, h = 0;
    const std::int32_t code =
        table_.run(handle_, scratch_.data(), static_cast<std::int32_t>(frame.width),
                   static_cast<std::int32_t>(frame.height), std::int64_t{frame.width} * 4,
                   mask.data(), kCapacity, &w, &h);
    if (code != 0) return bc::Err("vision error " + std::to_string(code));
    mask.resize(std::min<std::int64_t>(std::int64_t{w} * h, kCapacity));
    return bc::keying::Mask{std::move(mask), static_cast<std::uint32_t>(w),
                            static_cast<std::uint32_t>(h)};
  }
  void set_quality(bc::keying::SegQuality quality) override {
    table_.set_quality(handle_, quality == bc::keying::SegQuality::Fast ? 0 : 1);
  }

 private:
  seg::SegmenterTable& table_;
  std::int64_t handle_;
  std::vector<std::uint8_t> scratch_;
};

}  // namespace segment_test
