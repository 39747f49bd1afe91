#pragma once
#include <vector>

#include "Hazeon_SDK/DetectedElement.hpp"
#include "platform/core/CGGeometry.hpp"

namespace hazeon {

// Overlap of two rectangles, intersection area over union area, in [0, 1];
// 0 when either area is not positive. Reads both in their standardized form.
float intersectionOverUnion(const platform::CGRect& rect, const platform::CGRect& with);

// Blend of two rectangles: weight 0 gives `rect`, 1 gives `to` (both
// standardized). The weight must lie in [0, 1].
platform::CGRect interpolate(const platform::CGRect& rect, const platform::CGRect& to, double weight);

// Motion of a rectangle's origin per frame.
struct Displacement {
  double dx = 0;
  double dy = 0;
  friend bool operator==(const Displacement&, const Displacement&) = default;
};

// Per-frame motion between the last two detections of a list in ascending
// frame order; (0, 0) for fewer than two. When either lacks a frame index the
// whole change counts as one frame.
Displacement frameDisplacement(const std::vector<DetectedElement>& detections);

}  // namespace hazeon
