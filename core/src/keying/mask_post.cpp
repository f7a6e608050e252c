#include "keying/mask_post.h"

#include <cmath>
#include <utility>

namespace brindlecast_core::keying {
namespace {

float clamp_unit(float v) noexcept {
  if (!(v > 0.0f)) return 0.0f;  // also NaN
  return v > 1.0f ? 1.0f : v;
}

// The vertical pass runs along whole rows at once: one running sum per column, so the inner
// loops walk memory in order. The divisor is a compile-time constant per radius.
template <std::uint32_t R>
void blur_columns(const std::uint8_t* src, std::uint8_t* dst, std::uint32_t width,
                  std::uint32_t height, std::vector<std::uint32_t>& sums) {
  constexpr std::uint32_t kWindow = 2 * R + 1;
  sums.assign(width, 0);
  const auto row = [&](std::int64_t y) {
    const std::int64_t c = y < 0 ? 0 : (y >= height ? height - 1 : y);
    return src + static_cast<std::size_t>(c) * width;
  };
  std::uint32_t* s = sums.data();
  for (std::int64_t y = -static_cast<std::int64_t>(R); y <= static_cast<std::int64_t>(R); ++y) {
    const std::uint8_t* in = row(y);
    for (std::uint32_t x = 0; x < width; ++x) s[x] += in[x];
  }
  for (std::uint32_t y = 0; y < height; ++y) {
    std::uint8_t* out = dst + std::size_t{y} * width;
    for (std::uint32_t x = 0; x < width; ++x) out[x] = static_cast<std::uint8_t>(s[x] / kWindow);
    if (y + 1 == height) break;
    const std::uint8_t* enter = row(std::int64_t{y} + 1 + R);
    const std::uint8_t* leave = row(std::int64_t{y} - R);
    for (std::uint32_t x = 0; x < width; ++x) s[x] = s[x] + enter[x] - leave[x];
  }
}

}  // namespace

std::uint32_t blur_radius(float edge_softness) noexcept {
  return static_cast<std::uint32_t>(std::lround(clamp_unit(edge_softness) * 4.0f));
}

std::uint32_t blend_weight(float mask_stabilization) noexcept {
  return static_cast<std::uint32_t>(clamp_unit(mask_stabilization) * 0.85f * 256.0f);
}

void blur_pass(const std::uint8_t* src, std::uint8_t* dst, std::uint32_t lines,
               std::uint32_t length, std::size_t line_step, std::size_t sample_step,
               std::uint32_t r) {
  if (length == 0) return;
  const std::uint32_t window = 2 * r + 1;
  const std::int64_t last = std::int64_t{length} - 1;
  for (std::uint32_t l = 0; l < lines; ++l) {
    const std::uint8_t* in = src + l * line_step;
    std::uint8_t* out = dst + l * line_step;
    const auto at = [&](std::int64_t i) {
      const std::int64_t c = i < 0 ? 0 : (i > last ? last : i);
      return std::uint32_t{in[static_cast<std::size_t>(c) * sample_step]};
    };
    std::uint32_t sum = 0;
    for (std::int64_t i = -std::int64_t{r}; i <= std::int64_t{r}; ++i) sum += at(i);
    for (std::int64_t i = 0; i <= last; ++i) {
      out[static_cast<std::size_t>(i) * sample_step] = static_cast<std::uint8_t>(sum / window);
      sum = sum + at(i + 1 + r) - at(i - r);
    }
  }
}

void MaskPost::apply(Mask mask, const KeyingSettings& settings) {
  const std::uint64_t n = std::uint64_t{mask.width} * mask.height;
  const bool well_formed = n != 0 && mask.data.size() == n;
  const std::uint32_t r = blur_radius(settings.edge_softness);
  if (well_formed && r > 0) {
    scratch_.resize(static_cast<std::size_t>(n));
    blur_pass(mask.data.data(), scratch_.data(), mask.height, mask.width, mask.width, 1, r);
    std::vector<std::uint32_t>& sums = column_sums_;
    switch (r) {
      case 1: blur_columns<1>(scratch_.data(), mask.data.data(), mask.width, mask.height, sums); break;
      case 2: blur_columns<2>(scratch_.data(), mask.data.data(), mask.width, mask.height, sums); break;
      case 3: blur_columns<3>(scratch_.data(), mask.data.data(), mask.width, mask.height, sums); break;
      default: blur_columns<4>(scratch_.data(), mask.data.data(), mask.width, mask.height, sums); break;
    }
  }
  const std::uint32_t k = blend_weight(settings.mask_stabilization);
  if (well_formed && k != 0 && last_ && last_->width == mask.width &&
      last_->height == mask.height && last_->data.size() == mask.data.size()) {
    const std::uint8_t* prev = last_->data.data();
    std::uint8_t* cur = mask.data.data();
    const std::uint32_t keep = 256 - k;
    for (std::size_t i = 0; i < mask.data.size(); ++i) {
      cur[i] = static_cast<std::uint8_t>((k * prev[i] + keep * cur[i]) >> 8);
    }
  }
  last_ = std::move(mask);
}

}  // namespace brindlecast_core::keying
