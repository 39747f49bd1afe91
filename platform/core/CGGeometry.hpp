#pragma once
// Points, sizes and rectangles in 64-bit floating point, with the standardized
// accessors of the phone platform's geometry (a negative width or height is
// read as its absolute value, the origin moving to the other edge).

#include <algorithm>
#include <cmath>

namespace platform {

struct CGPoint {
  double x = 0;
  double y = 0;
  friend bool operator==(const CGPoint&, const CGPoint&) = default;
};

struct CGSize {
  double width = 0;
  double height = 0;
  friend bool operator==(const CGSize&, const CGSize&) = default;
};

struct CGRect {
  CGPoint origin;
  CGSize size;

  CGRect() = default;
  CGRect(CGPoint o, CGSize s) : origin(o), size(s) {}
  CGRect(double x, double y, double width, double height) : origin{x, y}, size{width, height} {}

  double width() const { return std::fabs(size.width); }
  double height() const { return std::fabs(size.height); }
  double minX() const { return std::min(origin.x, origin.x + size.width); }
  double maxX() const { return std::max(origin.x, origin.x + size.width); }
  double minY() const { return std::min(origin.y, origin.y + size.height); }
  double maxY() const { return std::max(origin.y, origin.y + size.height); }
  double midX() const { return (minX() + maxX()) / 2; }
  double midY() const { return (minY() + maxY()) / 2; }

  // Same rectangle with a non-negative width and height.
  CGRect standardized() const { return {minX(), minY(), width(), height()}; }
  bool isEmpty() const { return size.width == 0 || size.height == 0 || std::isnan(size.width) || std::isnan(size.height); }

  friend bool operator==(const CGRect&, const CGRect&) = default;
};

}  // namespace platform
