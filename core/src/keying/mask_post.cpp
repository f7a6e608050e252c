// The per-pixel loops below are written for the compiler's vectoriser, which GCC runs in full
// only from -O3.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("O3")
#endif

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
                  std::uint32_t height, std::vector<std::uint16_t>& sums) {
  constexpr std::uint32_t kWindow = 2 * R + 1;
  sums.assign(width, 0);
  const auto row = [&](std::int64_t y) {
    const std::int64_t c = y < 0 ? 0 : (y >= height ? height - 1 : y);
    return src + static_cast<std::size_t>(c) * width;
  };
  // At most 9 * 255: sixteen bits hold every window sum.
  std::uint16_t* s = sums.data();
  for (std::int64_t y = -static_cast<std::int64_t>(R); y <= static_cast<std::int64_t>(R); ++y) {
    const std::uint8_t* in = row(y);
    for (std::uint32_t x = 0; x < width; ++x) s[x] = static_cast<std::uint16_t>(s[x] + in[x]);
  }
  for (std::uint32_t y = 0; y < height; ++y) {
    std::uint8_t* out = dst + std::size_t{y} * width;
    for (std::uint32_t x = 0; x < width; ++x) out[x] = static_cast<std::uint8_t>(s[x] / kWindow);
    if (y + 1 == height) break;
    const std::uint8_t* enter = row(std::int64_t{y} + 1 + R);
    const std::uint8_t* leave = row(std::int64_t{y} - R);
    for (std::uint32_t x = 0; x < width; ++x) {
      s[x] = static_cast<std::uint16_t>(s[x] + enter[x] - leave[x]);
    }
  }
}

// The horizontal pass over whole rows. Away from the ends every output is the plain sum of its
// 2R + 1 neighbours, which is the sliding window's value without the serial dependency of the
// running sum, so the compiler can work on many pixels at once; the R positions at each end go
// through blur_pass's clamped window.
template <std::uint32_t R>
void blur_rows(const std::uint8_t* src, std::uint8_t* dst, std::uint32_t width,
               std::uint32_t height) {
  constexpr std::uint32_t kWindow = 2 * R + 1;
  if (width < 2 * kWindow) {
    blur_pass(src, dst, height, width, width, 1, R);
    return;
  }
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t* in = src + std::size_t{y} * width;
    std::uint8_t* out = dst + std::size_t{y} * width;
    // Ends: a window clamped at the line's first or last sample.
    for (std::uint32_t i = 0; i < R; ++i) {
      std::uint32_t head = 0, tail = 0;
      for (std::int64_t d = -std::int64_t{R}; d <= std::int64_t{R}; ++d) {
        const std::int64_t a = std::int64_t{i} + d;
        const std::int64_t b = std::int64_t{width} - 1 - i + d;
        head += in[a < 0 ? 0 : a];
        tail += in[b >= width ? width - 1 : b];
      }
      out[i] = static_cast<std::uint8_t>(head / kWindow);
      out[width - 1 - i] = static_cast<std::uint8_t>(tail / kWindow);
    }
    for (std::uint32_t i = R; i < width - R; ++i) {
      std::uint16_t sum = 0;
      for (std::uint32_t d = 0; d < kWindow; ++d)
        sum = static_cast<std::uint16_t>(sum + in[i - R + d]);
      out[i] = static_cast<std::uint8_t>(sum / kWindow);
    }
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
    std::uint8_t* m = mask.data.data();
    std::uint8_t* tmp = scratch_.data();
    std::vector<std::uint16_t>& sums = column_sums_;
    switch (r) {
      case 1:
        blur_rows<1>(m, tmp, mask.width, mask.height);
        break;
      case 2:
        blur_rows<2>(m, tmp, mask.width, mask.height);
        break;
      case 3:
        blur_rows<3>(m, tmp, mask.width, mask.height);
        break;
      default:
        blur_rows<4>(m, tmp, mask.width, mask.height);
        break;
    }
    switch (r) {
      case 1:
        blur_columns<1>(scratch_.data(), mask.data.data(), mask.width, mask.height, sums);
        break;
      case 2:
        blur_columns<2>(scratch_.data(), mask.data.data(), mask.width, mask.height, sums);
        break;
      case 3:
        blur_columns<3>(scratch_.data(), mask.data.data(), mask.width, mask.height, sums);
        break;
      default:
        blur_columns<4>(scratch_.data(), mask.data.data(), mask.width, mask.height, sums);
        break;
    }
  }
  const std::uint32_t k = blend_weight(settings.mask_stabilization);
  if (well_formed && k != 0 && last_ && last_->width == mask.width &&
      last_->height == mask.height && last_->data.size() == mask.data.size()) {
    const std::uint8_t* prev = last_->data.data();
    std::uint8_t* cur = mask.data.data();
    // k + keep = 256, so k * last + keep * new <= 256 * 255 fits sixteen bits.
    const auto k16 = static_cast<std::uint16_t>(k);
    const auto keep = static_cast<std::uint16_t>(256 - k);
    const std::size_t count = mask.data.size();  // hoisted: byte stores may alias the vector
    for (std::size_t i = 0; i < count; ++i) {
      cur[i] =
          static_cast<std::uint8_t>(static_cast<std::uint16_t>(k16 * prev[i] + keep * cur[i]) >> 8);
    }
  }
  last_ = std::move(mask);
}

}  // namespace brindlecast_core::keying
