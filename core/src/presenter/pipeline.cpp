/*
 * Turns each frame into a packet, with a mask when keying is on and working. process decides
 * whether this frame is segmented, updates the error and back-off state, then picks the status and
 * lets pack build the bytes. Frames that are not segmented reuse the last mask held by mask_post_.
 * The frame counter, back-off deadline and sequence carry over between calls, so calls must not
 * overlap.
 */
#include "presenter/pipeline.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace brindlecast_core::presenter {
namespace {

double ms_between(Pipeline::TimePoint a, Pipeline::TimePoint b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// An average of 0.0 means no sample yet, so the first sample is taken whole; after that an average
// of 10 and a sample of 20 give 11.
double average(double avg, double sample) { return avg == 0.0 ? sample : 0.9 * avg + 0.1 * sample; }

}  // namespace

Pipeline::Pipeline(std::unique_ptr<Segment> segmenter, ClockPtr clock)
    : clock_(clock ? std::move(clock) : brindlecast_base::shared_system_clock()),
      segmenter_(std::move(segmenter)) {}

void Pipeline::fail(std::string text, TimePoint now) {
  consecutive_errors_ += 1;
  errors_total_ += 1;
  last_error_ = std::move(text);
  // The fifth failure in a row is the first to pass the limit of 4. Each further failure sets the
  // deadline anew from its own time.
  if (consecutive_errors_ > kErrorsBeforeBackOff) back_off_until_ = now + kBackOff;
}

Packet Pipeline::process(const frame::Frame& frame, const keying::KeyingSettings& settings,
                         TimePoint now) {
  if (!settings.auto_keying || !segmenter_) {
    // Frames passing unkeyed end the error run and the back-off, and the old mask goes too, so it
    // cannot reappear when keying is switched on again. errors_total_ and last_error_ stay.
    mask_post_.drop();
    consecutive_errors_ = 0;
    back_off_until_.reset();
    return pack(&frame, nullptr, Status::Original, settings);
  }

  const std::uint32_t n = frame_counter_++;
  // A seg_every of 0 is raised to 1, since the remainder below would otherwise divide by zero.
  // With 3, frames 0, 3 and 6 are due; the counter also advances during a back-off.
  const std::uint32_t every = std::max<std::uint32_t>(settings.seg_every, 1);
  const bool had_back_off = back_off_until_.has_value();
  const bool due = n % every == 0 && (!back_off_until_ || now >= *back_off_until_);
  if (due) {
    // The segmenter hears of the quality only when it differs from the one last applied, starting
    // with the first due frame.
    if (!applied_quality_ || *applied_quality_ != settings.seg_quality) {
      segmenter_->set_quality(settings.seg_quality);
      applied_quality_ = settings.seg_quality;
    }
    const auto t0 = clock_->now();
    Result<keying::Mask> mask = segmenter_->segment(frame);
    const auto t1 = clock_->now();
    if (!mask) {
      // The last mask is left in place, so up to four failures in a row still send frames keyed
      // with it.
      fail(mask.error(), now);
    } else if (const std::uint64_t size = std::uint64_t{mask->width} * mask->height;
               size == 0 || mask->data.size() != size) {
      // A mask whose bytes do not match its size would make a packet the page misreads.
      fail("mask of " + std::to_string(mask->data.size()) + " bytes for " +
               std::to_string(mask->width) + "x" + std::to_string(mask->height),
           now);
    } else {
      if (had_back_off) mask_post_.drop();  // not blended with a mask from before the back-off
      back_off_until_.reset();
      consecutive_errors_ = 0;
      mask_post_.apply(std::move(*mask), settings);
      const auto t2 = clock_->now();
      seg_ms_ = average(seg_ms_, ms_between(t0, t1));
      post_ms_ = average(post_ms_, ms_between(t1, t2));
    }
  }

  // An expired deadline still counts as a back-off here: only a good mask or unkeyed passing
  // clears it, so the fallback holds until segmentation has really recovered.
  if (!back_off_until_) {
    if (const auto& last = mask_post_.last()) return pack(&frame, &*last, Status::Keyed, settings);
    return pack(&frame, nullptr, Status::Original, settings);
  }
  if (settings.fallback == keying::Fallback::Hide) {
    return pack(nullptr, nullptr, Status::FallbackHidden, settings);
  }
  return pack(&frame, nullptr, Status::FallbackOriginal, settings);
}

Packet Pipeline::pack(const frame::Frame* colour, const keying::Mask* mask, Status status,
                      const keying::KeyingSettings& settings) {
  // Header-only packets take a number too. The first packet gets 1, so a pull with since 0
  // receives it.
  sequence_ += 1;
  PresenterPacket h;
  // The frame and the mask are sent only with bytes that match their sizes.
  if (colour && colour->data.size() == std::uint64_t{colour->width} * colour->height * 4) {
    h.colour_width = colour->width;
    h.colour_height = colour->height;
  } else {
    // Clearing the pointer keeps header and payload in step: the sizes stay 0 and no pixels are
    // appended below.
    colour = nullptr;
  }
  if (mask && mask->data.size() == std::uint64_t{mask->width} * mask->height) {
    h.mask_width = mask->width;
    h.mask_height = mask->height;
  } else {
    mask = nullptr;
  }
  h.status = status;
  h.sequence = sequence_;
  h.x = settings.x;
  h.y = settings.y;
  h.scale = settings.scale;

  auto bytes = std::make_shared<std::vector<std::uint8_t>>();
  bytes->reserve(kPresenterHeaderSize + (colour ? colour->data.size() : 0) +
                 (mask ? mask->data.size() : 0));
  const auto head = header(h);
  bytes->insert(bytes->end(), head.begin(), head.end());
  if (colour) bytes->insert(bytes->end(), colour->data.begin(), colour->data.end());
  if (mask) bytes->insert(bytes->end(), mask->data.begin(), mask->data.end());
  return Packet{std::move(bytes), sequence_, status};
}

}  // namespace brindlecast_core::presenter
