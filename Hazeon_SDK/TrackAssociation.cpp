// Linking the detections of a video's frames into track chains.

#include "Hazeon_SDK/CGRectExtension.hpp"
#include "Hazeon_SDK/VideoHazeonAlgorithm.hpp"

namespace hazeon {

namespace {

// How far along its per-frame motion a chain's last rectangle is expected to
// have moved: a little less than the full motion, since objects slow down.
constexpr double predictionFactor = 0.7;

}  // namespace

void VideoHazeonAlgorithm::addToTrackChains(TrackChains& trackChains, const DetectedElement& element) const {
  // Every detection of a video frame carries its frame index; one without
  // could be placed in no chain.
  if (!element.frameIndex) return;
  const int64_t f = *element.frameIndex;

  for (const std::shared_ptr<TrackChain>& chain : trackChains) {
    if (!chain || chain->detectionDict.empty()) continue;

    // The chain's two latest frames.
    int64_t last = INT64_MIN;
    int64_t previous = INT64_MIN;
    for (const auto& [frame, stored] : chain->detectionDict) {
      if (frame > last) {
        previous = last;
        last = frame;
      } else if (frame > previous) {
        previous = frame;
      }
    }

    int64_t distance = 0;
    if (__builtin_sub_overflow(f, last, &distance) || distance < 1) continue;
    // Frames strictly between the chain's last detection and this one. A
    // detection of the very next frame never joins: on frames detected one
    // after the other the same object alternates between two chains.
    const int64_t gap = distance - 1;
    if (!(0 < gap && gap < configuration.maxFrameGapTracking)) continue;

    const DetectedElement& lastElement = chain->detectionDict.at(last);
    std::vector<DetectedElement> latest;
    if (chain->detectionDict.size() > 1) latest.push_back(chain->detectionDict.at(previous));
    latest.push_back(lastElement);
    const Displacement v = frameDisplacement(latest);

    const platform::CGRect& lastRect = lastElement.rect;
    const double s = static_cast<double>(distance) * predictionFactor;
    platform::CGRect predicted = lastRect;
    predicted.origin.x += v.dx * s;
    predicted.origin.y += v.dy * s;

    if (intersectionOverUnion(element.rect, lastRect) > configuration.trackCoverageRate ||
        intersectionOverUnion(element.rect, predicted) > configuration.trackCoverageRate) {
      chain->detectionDict.insert_or_assign(f, element);
      return;
    }
  }

  trackChains.push_back(std::make_shared<TrackChain>(std::vector<DetectedElement>{element}));
}

}  // namespace hazeon
