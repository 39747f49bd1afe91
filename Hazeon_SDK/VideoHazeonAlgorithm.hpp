#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "Hazeon_SDK/DetectedElement.hpp"
#include "Hazeon_SDK/HazeonConfiguration.hpp"
#include "Hazeon_SDK/PredictionResult.hpp"
#include "Hazeon_SDK/TrackChain.hpp"
#include "platform/GPUContext.hpp"

namespace hazeon {

class HazeonAlgorithm;

// Detection, tracking and blurring of video files. Made and owned by a
// HazeonAlgorithm, which it reaches through a weak back-reference.
class VideoHazeonAlgorithm {
 public:
  VideoHazeonAlgorithm(std::weak_ptr<HazeonAlgorithm> hazeonAlgorithm, HazeonConfiguration configuration);

  // Tracking. The chains of one detection run, in the order they were made.
  using TrackChains = std::vector<std::shared_ptr<TrackChain>>;

  // Stores a detection in the first chain that accepts it, or starts a new
  // chain with it. A chain accepts a detection made 2 to maxFrameGapTracking
  // frames after its last one that overlaps that last rectangle, or where the
  // chain's motion predicts it, by more than trackCoverageRate.
  void addToTrackChains(TrackChains& trackChains, const DetectedElement& element) const;

  // The elements to blur on every frame 0 ... frameCount, from the chains
  // detected often enough and confidently enough; frames between a chain's
  // elements get interpolated rectangles. Completes the retained chains of
  // more than two elements in place (one type, made-up ends).
  std::map<int64_t, ImagePredictionResult> buildFrameResults(const TrackChains& trackChains,
                                                             int64_t frameCount) const;

  // Empty once the owning algorithm is gone.
  std::weak_ptr<HazeonAlgorithm> hazeonAlgorithm;
  HazeonConfiguration configuration;
  // One processing context serves every frame of every video, on both the
  // detection and the anonymization road.
  const std::shared_ptr<const platform::GPUContext> renderContext;
};

}  // namespace hazeon
