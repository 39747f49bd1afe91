#include "Hazeon_SDK/TrackChain.hpp"

#include <algorithm>

#include "Hazeon_SDK/CGRectExtension.hpp"

namespace hazeon {

namespace {

// A made-up element of a chain's end: the base's rectangle moved by
// (dx, dy), no confidence.
DetectedElement madeUpElement(const DetectedElement& base, double dx, double dy, int64_t frame) {
  platform::CGRect rect = base.rect;
  rect.origin.x += dx;
  rect.origin.y += dy;
  return DetectedElement(rect, base.objectType, 0, frame);
}

// a + b, held at the ends of the integer range instead of wrapping.
int64_t saturatingAdd(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? INT64_MAX : INT64_MIN;
}

}  // namespace

TrackChain::TrackChain(const std::vector<DetectedElement>& detections) {
  for (const DetectedElement& element : detections) {
    if (element.frameIndex) detectionDict.insert_or_assign(*element.frameIndex, element);
  }
}

TrackChain::TypeCounts TrackChain::countObjectTypes() const {
  TypeCounts counts;
  for (const auto& [frame, element] : detectionDict) ++counts[element.objectType];
  return counts;
}

std::optional<DetectedElement::DetectionType> TrackChain::leastFrequentType(const TypeCounts& counts) {
  std::optional<DetectedElement::DetectionType> choice;
  int64_t smallest = 0;
  for (const auto& [type, count] : counts) {
    if (!choice || count < smallest) {
      choice = type;
      smallest = count;
    }
  }
  return choice;
}

void TrackChain::unifyObjectType() {
  const auto type = leastFrequentType(countObjectTypes());
  if (!type) return;
  for (auto& [frame, element] : detectionDict) element.objectType = *type;
}

std::vector<int64_t> TrackChain::sortedFrames() const {
  std::vector<int64_t> frames;
  frames.reserve(detectionDict.size());
  for (const auto& [frame, element] : detectionDict) frames.push_back(frame);
  std::sort(frames.begin(), frames.end());
  return frames;
}

void TrackChain::extendChain(int64_t frameCount) {
  if (detectionDict.empty()) return;
  const std::vector<int64_t> frames = sortedFrames();
  const std::size_t n = frames.size();
  std::vector<DetectedElement> head{detectionDict.at(frames[0])};
  if (n > 1) head.push_back(detectionDict.at(frames[1]));
  std::vector<DetectedElement> tail;
  if (n > 1) tail.push_back(detectionDict.at(frames[n - 2]));
  tail.push_back(detectionDict.at(frames[n - 1]));

  // Head: the frames before the chain are moved along the object's motion,
  // damped by 0.4 per frame of distance.
  {
    const DetectedElement base = head.front();
    const int64_t f = frames.front();
    const Displacement v = frameDisplacement(head);
    const int64_t lo = std::max<int64_t>(saturatingAdd(f, -3), 0);
    const int64_t hi = std::max<int64_t>(saturatingAdd(f, -1), 0);
    // A chain that starts at frame 0 or 1 is left entirely as it is.
    if (lo == hi) return;
    for (int64_t k = 0; k <= hi - lo; ++k) {
      const int64_t i = lo + k;
      const double distance = static_cast<double>(f - i);
      detectionDict.try_emplace(i, madeUpElement(base, v.dx * distance * 0.4, v.dy * distance * 0.4, i));
    }
  }

  // Tail: the frames after the chain follow the object's motion undamped.
  const DetectedElement base = tail.back();
  const int64_t f = frames.back();
  const Displacement v = frameDisplacement(tail);
  const int64_t lo = std::min<int64_t>(saturatingAdd(f, 1), frameCount);
  const int64_t hi = std::min<int64_t>(saturatingAdd(f, 3), frameCount);
  if (lo >= hi) return;
  for (int64_t k = 0; k <= hi - lo; ++k) {
    const int64_t i = lo + k;
    const double distance = static_cast<double>(i - f);
    detectionDict.try_emplace(i, madeUpElement(base, v.dx * distance, v.dy * distance, i));
  }
}

}  // namespace hazeon
