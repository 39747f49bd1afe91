/*
 * Derives a detected element's blur radius from its area and tells whether a rectangle can be
 * blurred at all.
 */
#include "Hazeon_SDK/ElementBlurRadius.hpp"

#include <cmath>

namespace hazeon {

float elementBlurRadius(const platform::CGRect& rect) {
  const float area = static_cast<float>(rect.size.width * rect.size.height);
  // Example: area 10 or 100000 gives round(4.61 × 3 + 4) = 18.
  return std::round(std::fabs(std::log(area / 1000.0f)) * 3.0f + 4.0f);
}

bool isBlurrable(const platform::CGRect& rect) {
  return std::isfinite(rect.origin.x) && std::isfinite(rect.origin.y) && std::isfinite(rect.size.width) &&
         std::isfinite(rect.size.height) && rect.size.width > 0 && rect.size.height > 0;
}

}  // namespace hazeon
