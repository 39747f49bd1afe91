#pragma once
#include <cstdint>
#include <optional>

#include "platform/core/CGGeometry.hpp"

namespace hazeon {

// One detection: where, what, how sure, and on which video frame.
struct DetectedElement {
  enum class DetectionType { face, plate };

  DetectedElement(platform::CGRect rect, DetectionType objectType, float confidenceRate,
                  std::optional<int64_t> frameIndex = std::nullopt)
      : rect(rect), objectType(objectType), frameIndex(frameIndex), confidenceRate_(confidenceRate) {}

  // In the source's coordinates, origin at the top left: points of a still
  // image's upright size, pixels of a video frame.
  platform::CGRect rect;
  DetectionType objectType;
  // Absent for still images.
  std::optional<int64_t> frameIndex;

  // The larger of the face and plate scores; 0 for an element added by tracking.
  float confidenceRate() const { return confidenceRate_; }

 private:
  float confidenceRate_;
};

}  // namespace hazeon
