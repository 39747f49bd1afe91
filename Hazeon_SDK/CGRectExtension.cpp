#include "Hazeon_SDK/CGRectExtension.hpp"

#include <algorithm>
#include <cmath>

#include "platform/core/Precondition.hpp"

namespace hazeon {

namespace {

bool hasNaN(const platform::CGRect& r) {
  return std::isnan(r.origin.x) || std::isnan(r.origin.y) || std::isnan(r.size.width) || std::isnan(r.size.height);
}

}  // namespace

float intersectionOverUnion(const platform::CGRect& rect, const platform::CGRect& with) {
  // The min and max below would silently drop a NaN side and call a broken
  // rectangle a perfect match.
  if (hasNaN(rect) || hasNaN(with)) return 0;
  const double areaA = rect.width() * rect.height();
  if (!(areaA > 0)) return 0;
  const double areaB = with.width() * with.height();
  if (!(areaB > 0)) return 0;

  const double left = std::max(rect.minX(), with.minX());
  const double top = std::max(rect.minY(), with.minY());
  const double right = std::min(rect.maxX(), with.maxX());
  const double bottom = std::min(rect.maxY(), with.maxY());
  const double iw = right - left > 0 ? right - left : 0;
  const double ih = bottom - top > 0 ? bottom - top : 0;
  const double intersection = iw * ih;
  const double iou = intersection / (areaA + areaB - intersection);
  // Infinite rectangles give infinity over infinity; they overlap nothing usable.
  return iou >= 0 && iou <= 1 ? static_cast<float>(iou) : 0.0f;
}

platform::CGRect interpolate(const platform::CGRect& rect, const platform::CGRect& to, double weight) {
  HAZEON_PRECONDITION(weight >= 0 && weight <= 1, "Invalid weight for inter rect computation");
  const double v = 1 - weight;
  return {rect.minX() * v + to.minX() * weight, rect.minY() * v + to.minY() * weight,
          rect.width() * v + to.width() * weight, rect.height() * v + to.height() * weight};
}

Displacement frameDisplacement(const std::vector<DetectedElement>& detections) {
  const std::size_t n = detections.size();
  if (n < 2) return {};
  const DetectedElement& p = detections[n - 2];
  const DetectedElement& q = detections[n - 1];
  const double dx = q.rect.origin.x - p.rect.origin.x;
  const double dy = q.rect.origin.y - p.rect.origin.y;
  double divisor = 1.0;
  if (p.frameIndex && q.frameIndex) {
    int64_t frames = 0;
    // Indices far apart would overflow the integer difference; the floating one is as good there.
    divisor = __builtin_sub_overflow(*q.frameIndex, *p.frameIndex, &frames)
                  ? static_cast<double>(*q.frameIndex) - static_cast<double>(*p.frameIndex)
                  : static_cast<double>(frames);
  }
  return {dx / divisor, dy / divisor};
}

}  // namespace hazeon
