/*
 * Gives each builder argument the order the tracking tests pass them in, with confidence, type and
 * size defaulted. A nullopt frame yields a detection without a frame index.
 */
#pragma once
// Small builders for detections in tracking tests.

#include <cstdint>
#include <optional>

#include "Hazeon_SDK/DetectedElement.hpp"

namespace tracking_test {

using Type = hazeon::DetectedElement::DetectionType;

inline hazeon::DetectedElement element(double x, double y, std::optional<int64_t> frame, float confidence = 0.9f,
                                       Type type = Type::face, double width = 10, double height = 10) {
  return hazeon::DetectedElement({x, y, width, height}, type, confidence, frame);
}

}  // namespace tracking_test
