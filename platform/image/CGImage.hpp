#pragma once
// An immutable bitmap: 8 bits per channel, four channels in the order red,
// green, blue, alpha, alpha not premultiplied, rows top to bottom. Bitmaps are
// shared by pointer (`CGImagePtr`) and never change once made.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace platform {

class CGImage {
 public:
  // The most pixels a bitmap may have (16384 x 16384): what the drawing and
  // rendering layers can hold. Encoded pictures beyond it are refused before
  // their pixels are decoded (UIImage::decode).
  static constexpr std::int64_t maximumPixelCount = std::int64_t{1} << 28;

  // A bitmap of `width` x `height` pixels from tightly packed RGBA bytes
  // (`rgba.size()` must be width * height * 4); null for an impossible size
  // (a side not positive, or more than maximumPixelCount pixels).
  static std::shared_ptr<const CGImage> make(int width, int height, std::vector<std::uint8_t> rgba);
  // A bitmap of one colour.
  static std::shared_ptr<const CGImage> filled(int width, int height, std::uint8_t r, std::uint8_t g,
                                               std::uint8_t b, std::uint8_t a = 255);

  int width() const;
  int height() const;
  std::size_t bytesPerRow() const;
  // width * height * 4 bytes, row after row (rows may be padded to bytesPerRow()).
  const std::uint8_t* data() const;
  // The pixel at (x, y) as {r, g, b, a}; (x, y) must lie inside the bitmap.
  const std::uint8_t* pixel(int x, int y) const { return data() + y * bytesPerRow() + std::size_t(x) * 4; }
  // True when every pixel has alpha 255 (computed once, on first request).
  bool isOpaque() const;

  struct Impl;
  explicit CGImage(std::unique_ptr<Impl> impl);
  ~CGImage();
  const Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

using CGImagePtr = std::shared_ptr<const CGImage>;

}  // namespace platform
