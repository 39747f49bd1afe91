#pragma once
// For platform/ sources only: bringing a rectangle given in floating point
// onto a bitmap's grid of pixels.
//
// Every fill, draw and render clips through `clipToBitmap` before a bound
// becomes an integer. A caller may hand over any finite coordinate: one of
// 2^31 or more does not fit an int (converting it is undefined), and a loop
// bounded by one would walk billions of rows that are not there. Clipped
// first, every bound lies between 0 and the bitmap's side.

#include <algorithm>
#include <cmath>
#include <optional>
#include <opencv2/core.hpp>

namespace platform::detail {

// A part of a bitmap: edges in floating point, each within [0, side].
struct BitmapBox {
  double left = 0, top = 0, right = 0, bottom = 0;

  // The pixels it touches.
  cv::Rect touchedPixels() const {
    const int x0 = int(std::floor(left)), y0 = int(std::floor(top));
    return {x0, y0, int(std::ceil(right)) - x0, int(std::ceil(bottom)) - y0};
  }
  // The pixels it covers wholly; may be empty.
  cv::Rect coveredPixels() const {
    const int x0 = int(std::ceil(left)), y0 = int(std::ceil(top));
    return {x0, y0, std::max(0, int(std::floor(right)) - x0), std::max(0, int(std::floor(bottom)) - y0)};
  }
};

// The part of [left, right) x [top, bottom) that lies on a bitmap of `width`
// x `height` pixels; none when nothing of it does, or a bound is not a number.
inline std::optional<BitmapBox> clipToBitmap(double left, double top, double right, double bottom, int width,
                                             int height) {
  if (std::isnan(left) || std::isnan(top) || std::isnan(right) || std::isnan(bottom)) return std::nullopt;
  BitmapBox box{std::max(left, 0.0), std::max(top, 0.0), std::min(right, double(width)),
                std::min(bottom, double(height))};
  if (!(box.left < box.right) || !(box.top < box.bottom)) return std::nullopt;
  return box;
}

}  // namespace platform::detail
