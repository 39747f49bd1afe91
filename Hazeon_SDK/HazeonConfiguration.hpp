#pragma once
#include <cstdint>

namespace hazeon {

// Tuning values of detection and tracking. The SDK builds one with these
// defaults at every model load.
struct HazeonConfiguration {
  float strongThresholdScore = 0.6f;
  float weakThresholdScore = 0.2f;
  int64_t maxFrameGapTracking = 6;
  float postProcessCoverageRate = 0.3f;
  float trackCoverageRate = 0.3f;
  int64_t numberOfFramesToSkip = 1;
  int64_t minTrackingFrameNumber = 2;
};

}  // namespace hazeon
