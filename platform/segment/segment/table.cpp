/*
 * Keeps person segmenters in a mutex-guarded map and lets callers drive them by integer handle.
 * Calls on an existing handle look it up under the lock, take a shared_ptr out of the map and do
 * the slow part after unlocking, so work on one handle does not block another. run() turns the
 * segmenter's status and mask size into the integer result codes and writes the mask only after
 * the last check has passed.
 */
#include "segment/table.h"

namespace brindlecast_platform::segment {

std::int64_t SegmenterTable::create() {
  // Built before the lock is taken, so a slow constructor does not hold up other handles.
  auto segmenter = std::make_shared<PersonSegmenter>(folder_);
  std::lock_guard lock(mu_);
  const std::int64_t handle = next_++;
  segmenters_.emplace(handle, std::move(segmenter));
  return handle;
}

void SegmenterTable::set_quality(std::int64_t handle, std::int32_t quality) {
  std::shared_ptr<PersonSegmenter> s;
  {
    std::lock_guard lock(mu_);
    const auto it = segmenters_.find(handle);
    if (it == segmenters_.end()) return;
    s = it->second;
  }
  s->set_quality(quality == 0 ? Quality::Fast : Quality::Balanced);
}

void SegmenterTable::destroy(std::int64_t handle) {
  std::shared_ptr<PersonSegmenter> gone;
  {
    std::lock_guard lock(mu_);
    const auto it = segmenters_.find(handle);
    if (it == segmenters_.end()) return;
    gone = std::move(it->second);
    segmenters_.erase(it);
  }
  // Released outside the lock; a run still using it keeps it until it ends.
}

std::int32_t SegmenterTable::run(std::int64_t handle, const std::uint8_t* pixels,
                                 std::int32_t width, std::int32_t height,
                                 std::int64_t bytes_per_row, std::uint8_t* mask,
                                 std::int64_t capacity, std::int32_t* mask_width,
                                 std::int32_t* mask_height) {
  std::shared_ptr<PersonSegmenter> s;
  {
    std::lock_guard lock(mu_);
    const auto it = segmenters_.find(handle);
    // Returns before report exists, which is why an unknown handle leaves the size outputs
    // untouched.
    if (it == segmenters_.end()) return kRunNoSegmenter;
    s = it->second;
  }
  // Either size pointer may be null; the code is returned all the same.
  const auto report = [&](std::int32_t code, std::int32_t w, std::int32_t h) {
    if (mask_width) *mask_width = w;
    if (mask_height) *mask_height = h;
    return code;
  };
  switch (s->run(pixels, width, height, bytes_per_row)) {
    case SegmentStatus::Ok:
      break;
    case SegmentStatus::BadFrame:
    case SegmentStatus::NoModel:
      return report(kRunNotCreated, 0, 0);
    case SegmentStatus::ModelDamaged:
      return report(kRunFailed, 0, 0);
  }
  const std::int32_t w = s->mask_width(), h = s->mask_height();
  if (w <= 0 || h <= 0) return report(kRunNoMask, 0, 0);
  // Widened to 64 bits before multiplying so the product cannot overflow 32 bits. A 256x144 mask
  // needs 36864 bytes.
  if (!mask || capacity < std::int64_t{w} * h) return report(kRunBufferTooSmall, 0, 0);
  s->write_mask(mask);
  return report(kRunOk, w, h);
}

std::size_t SegmenterTable::size() const {
  std::lock_guard lock(mu_);
  return segmenters_.size();
}

}  // namespace brindlecast_platform::segment
