#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <unordered_map>
#include <vector>

#include "Hazeon_SDK/DetectedElement.hpp"

namespace hazeon {

// The detections of one tracked object across the frames of a video, keyed by
// frame index. Every stored element's own frame index equals its key. Shared
// by reference between the chain list of a detection run and the steps that
// read it; touched from one queue only, so it takes no lock.
class TrackChain {
 public:
  using TypeCounts = std::map<DetectedElement::DetectionType, int64_t>;

  // Keeps the elements that have a frame index, the later of two with the same
  // index winning.
  explicit TrackChain(const std::vector<DetectedElement>& detections);

  std::unordered_map<int64_t, DetectedElement> detectionDict;

  // Gives every element the chain's least frequent type.
  void unifyObjectType();

  // Adds up to three made-up elements before the chain's first element and up
  // to three after its last, no later than `frameCount`. Never replaces a
  // stored element.
  void extendChain(int64_t frameCount);

  TypeCounts countObjectTypes() const;
  // The type with the smallest count; none for an empty count.
  static std::optional<DetectedElement::DetectionType> leastFrequentType(const TypeCounts& counts);

  // Stored frame indices, ascending.
  std::vector<int64_t> sortedFrames() const;
};

}  // namespace hazeon
