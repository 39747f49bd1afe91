#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "Hazeon_SDK/DetectedElement.hpp"
#include "Hazeon_SDK/HazeonConfiguration.hpp"
#include "Hazeon_SDK/PredictionResult.hpp"
#include "Hazeon_SDK/TrackChain.hpp"
#include "platform/GPUContext.hpp"
#include "platform/GPUFilters.hpp"
#include "platform/GPULayer.hpp"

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

  // Blurring. One layer per element that has an area, in element order: the
  // frame's pixels under the element, corners rounded, blurred by
  // elementBlurRadius and rounded again, to lay over the frame at the
  // element's rectangle.
  std::vector<platform::GPULayer> makeBlurLayers(const std::vector<DetectedElement>& elements,
                                                 const platform::GPUImage& sourceImage) const;
  // One element's layer, with the frame's shared blur and crop operations;
  // none when the element's rectangle has no width or height.
  std::optional<platform::GPULayer> makeBlurLayer(const DetectedElement& element,
                                                  platform::GPUGaussianBlurFilter& blurFilter,
                                                  platform::GPUCropFilter& cropFilter,
                                                  const platform::GPUImage& sourceImage) const;

  // Empty once the owning algorithm is gone.
  std::weak_ptr<HazeonAlgorithm> hazeonAlgorithm;
  HazeonConfiguration configuration;
  // One processing context serves every frame of every video, on both the
  // detection and the anonymization road.
  const std::shared_ptr<const platform::GPUContext> renderContext;
};

}  // namespace hazeon
