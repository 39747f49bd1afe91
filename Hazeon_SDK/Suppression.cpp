// Non-maximum suppression and the making of detected elements.
#include <algorithm>

#include "Hazeon_SDK/HazeonAlgorithm.hpp"
#include "platform/core/Precondition.hpp"

namespace hazeon {

// Sorts by the value at index 4, highest first; the sort is stable, so equal scores keep their
// input order and the earlier box wins ties in nonMaximumSuppression.
void HazeonAlgorithm::sortByScore(std::vector<RawDetectionBox>& boxes) {
  std::stable_sort(boxes.begin(), boxes.end(),
                   [](const RawDetectionBox& a, const RawDetectionBox& b) { return a[4] > b[4]; });
}

// Returns, in their input order, the boxes whose intersection over union with `best` is below
// `coverageRate`; with a rate of 0 every box with area is dropped.
std::vector<RawDetectionBox> HazeonAlgorithm::removeOverlapping(const RawDetectionBox& best,
                                                                const std::vector<RawDetectionBox>& boxes,
                                                                float coverageRate) {
  HAZEON_PRECONDITION(coverageRate >= 0 && coverageRate <= 1, "The coverage rate must be a value between 0 and 1.0");
  const platform::CGRect bestRect = boxRect(best);
  const double bestArea = bestRect.width() * bestRect.height();
  std::vector<RawDetectionBox> kept;
  for (const auto& box : boxes) {
    const platform::CGRect rect = boxRect(box);
    const double area = rect.width() * rect.height();
    // A box without area neither removes nor is removed.
    if (area <= 0 || bestArea <= 0) {
      kept.push_back(box);
      continue;
    }
    double width = std::min(rect.maxX(), bestRect.maxX()) - std::max(rect.minX(), bestRect.minX());
    double height = std::min(rect.maxY(), bestRect.maxY()) - std::max(rect.minY(), bestRect.minY());
    if (width <= 0) width = 0;
    if (height <= 0) height = 0;
    const double intersection = width * height;
    // For example, two 10 x 10 boxes offset by 5 along x share 50 of a 150 union, giving 0.33, so
    // the box is kept at a rate of 0.5.
    const float overlap = static_cast<float>(intersection / (area + bestArea - intersection));
    if (overlap < coverageRate) kept.push_back(box);
  }
  return kept;
}

// Greedy suppression: takes the best remaining box, drops every box that overlaps it too much, and
// repeats, so the result comes out in descending score order.
std::vector<RawDetectionBox> HazeonAlgorithm::nonMaximumSuppression(const std::vector<RawDetectionBox>& boxes) const {
  std::vector<RawDetectionBox> remaining = boxes;
  sortByScore(remaining);
  std::vector<RawDetectionBox> result;
  const float rate = coverageRate();
  while (!remaining.empty()) {
    RawDetectionBox best = remaining.front();
    // `remaining` stays sorted because removeOverlapping keeps the order, so its front is always
    // the highest score left.
    remaining = removeOverlapping(best, std::vector<RawDetectionBox>(remaining.begin() + 1, remaining.end()), rate);
    result.push_back(best);
  }
  return result;
}

std::vector<DetectedElement> HazeonAlgorithm::makeDetectedElements(const std::vector<ModelResult>& results,
                                                                   std::optional<int64_t> frameIndex,
                                                                   const platform::CGSize& imageSize) const {
  std::vector<RawDetectionBox> combined;
  for (const auto& [inputSize, boxes] : results) {
    // The inverse of fitToModelInput for a canvas of this size: a source that
    // fits strictly inside was drawn unscaled, any other shrunk by this factor.
    float scale = 1;
    // For example, a 4000 x 3000 image on a 640 x 640 input gives max(6.25, 4.6875) = 6.25, and a
    // 500 x 400 image gives 1.
    if (!(inputSize.width > imageSize.width && inputSize.height > imageSize.height)) {
      scale = static_cast<float>(std::max(imageSize.width / inputSize.width, imageSize.height / inputSize.height));
    }
    for (RawDetectionBox box : boxes) {
      for (int i = 0; i < 4; ++i) box[i] *= scale;
      combined.push_back(box);
    }
  }
  std::vector<DetectedElement> elements;
  // Suppressed again across both inputs, so an object found by both models yields a single
  // element.
  for (const auto& box : nonMaximumSuppression(combined)) {
    // A tie between the two scores makes a plate; the confidence is the larger score.
    const bool face = box[5] > box[6];
    elements.emplace_back(boxRect(box), face ? DetectedElement::DetectionType::face : DetectedElement::DetectionType::plate,
                          face ? box[5] : box[6], frameIndex);
  }
  return elements;
}

}  // namespace hazeon
