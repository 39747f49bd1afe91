// Turning a video's track chains into the elements to blur on each frame.

#include <algorithm>

#include "Hazeon_SDK/CGRectExtension.hpp"
#include "Hazeon_SDK/VideoHazeonAlgorithm.hpp"

namespace hazeon {

namespace {

// A chain is kept when it spans enough frames and was seen confidently at
// least once.
bool isRetained(const TrackChain& chain, const HazeonConfiguration& configuration) {
  if (chain.detectionDict.empty()) return false;
  int64_t first = INT64_MAX;
  int64_t last = INT64_MIN;
  bool confident = false;
  for (const auto& [frame, element] : chain.detectionDict) {
    first = std::min(first, frame);
    last = std::max(last, frame);
    confident = confident || element.confidenceRate() > configuration.strongThresholdScore;
  }
  // Wide arithmetic: the configuration may hold any integer.
  const __int128 bound = static_cast<__int128>(last) + configuration.minTrackingFrameNumber - 2;
  return first < bound && confident;
}

}  // namespace

std::map<int64_t, ImagePredictionResult> VideoHazeonAlgorithm::buildFrameResults(const TrackChains& trackChains,
                                                                                 int64_t frameCount) const {
  std::map<int64_t, ImagePredictionResult> results;
  if (frameCount < 0) return results;

  std::vector<TrackChain*> retained;
  for (const std::shared_ptr<TrackChain>& chain : trackChains) {
    if (chain && isRetained(*chain, configuration)) retained.push_back(chain.get());
  }

  for (TrackChain* chain : retained) {
    if (chain->detectionDict.size() > 2) {
      chain->unifyObjectType();
      chain->extendChain(frameCount);
    }
  }

  std::vector<std::vector<DetectedElement>> frames(static_cast<std::size_t>(frameCount) + 1);
  // Chains in order, each adding at most one element per frame, so every
  // frame lists its elements in chain order.
  for (const TrackChain* chain : retained) {
    const std::vector<int64_t> keys = chain->sortedFrames();
    const int64_t begin = std::max<int64_t>(keys.front(), 0);
    const int64_t end = std::min(keys.back(), frameCount);
    // keys[next] is the smallest stored frame at or after f.
    std::size_t next = static_cast<std::size_t>(std::lower_bound(keys.begin(), keys.end(), begin) - keys.begin());
    for (int64_t f = begin; f <= end; ++f) {
      if (keys[next] == f) {
        frames[static_cast<std::size_t>(f)].push_back(chain->detectionDict.at(f));
        ++next;
        continue;
      }
      const int64_t p = keys[next - 1];
      const int64_t n = keys[next];
      const double weight = static_cast<float>(f - p) / static_cast<float>(n - p);
      const DetectedElement& before = chain->detectionDict.at(p);
      const DetectedElement& after = chain->detectionDict.at(n);
      frames[static_cast<std::size_t>(f)].emplace_back(interpolate(before.rect, after.rect, weight),
                                                      before.objectType, 0.0f, f);
    }
  }

  for (int64_t f = 0; f <= frameCount; ++f) {
    results.emplace_hint(results.end(), f, ImagePredictionResult{std::move(frames[static_cast<std::size_t>(f)])});
  }
  return results;
}

}  // namespace hazeon
