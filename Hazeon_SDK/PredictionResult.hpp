#pragma once
#include <cstdint>
#include <map>
#include <vector>

#include "Hazeon_SDK/DetectedElement.hpp"

namespace hazeon {

// The detections of one still image or one video frame.
struct ImagePredictionResult {
  std::vector<DetectedElement> detectedElements;
};

// The detections of a whole video: one entry per frame index, 0 to frameNumber.
struct VideoPredictionResult {
  VideoPredictionResult(std::map<int64_t, ImagePredictionResult> frameResultDict, int64_t frameNumber)
      : frameResultDict(std::move(frameResultDict)), frameNumber_(frameNumber) {}

  std::map<int64_t, ImagePredictionResult> frameResultDict;
  int64_t frameNumber() const { return frameNumber_; }

 private:
  int64_t frameNumber_;
};

}  // namespace hazeon
