#pragma once
// Pixel work shared by the grab sources: opaque alpha, drawing the cursor in, and bringing a
// picture to the output size.

#include <cstdint>
#include <vector>

struct SwsContext;

namespace brindlecast_platform::capture::x11 {

// A BGRA picture in memory that someone else owns.
struct PixelView {
  std::uint8_t* data = nullptr;
  std::uint32_t width = 0, height = 0;
  std::int64_t bytes_per_row = 0;
};

// Sets the alpha byte of every pixel to 255 (the X server leaves it 0 on 24-bit visuals).
void make_opaque(const PixelView& picture);

// Blends a cursor image (premultiplied ARGB words, `width` x `height`) over `picture` with its
// top-left corner at (x, y) in picture coordinates; the parts outside are clipped.
void draw_cursor(const PixelView& picture, const std::uint32_t* cursor, std::uint32_t width,
                 std::uint32_t height, std::int64_t x, std::int64_t y);

// Copies the rectangle (x, y, width, height) of `from` to (to_x, to_y) of `to`, clipped to both.
void copy_rect(const PixelView& from, std::int64_t x, std::int64_t y, std::int64_t width,
               std::int64_t height, const PixelView& to, std::int64_t to_x, std::int64_t to_y);

// Fills a rectangle with opaque black, clipped to the picture.
void fill_black(const PixelView& picture, std::int64_t x, std::int64_t y, std::int64_t width,
                std::int64_t height);

// Brings pictures to one output size. A picture of that size passes through untouched; one that
// differs by at most 2 pixels on each side (the even-size rounding) is cut or padded with black;
// any other is scaled.
class Resizer {
 public:
  Resizer() = default;
  ~Resizer();
  Resizer(const Resizer&) = delete;
  Resizer& operator=(const Resizer&) = delete;

  void set_output(std::uint32_t width, std::uint32_t height);
  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  // The picture at the output size: `in` itself or this resizer's own buffer.
  PixelView apply(const PixelView& in);

 private:
  std::uint32_t width_ = 0, height_ = 0;
  std::vector<std::uint8_t> buffer_;
  SwsContext* sws_ = nullptr;
  std::uint32_t sws_in_w_ = 0, sws_in_h_ = 0, sws_out_w_ = 0, sws_out_h_ = 0;
};

}  // namespace brindlecast_platform::capture::x11
