#pragma once
#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Hazeon_SDK/DetectedElement.hpp"
#include "Hazeon_SDK/HazeonConfiguration.hpp"
#include "Hazeon_SDK/models/Hazeon_1280.hpp"
#include "Hazeon_SDK/models/Hazeon_640.hpp"
#include "platform/core/CGGeometry.hpp"
#include "platform/core/Error.hpp"
#include "platform/files/URL.hpp"
#include "platform/ml/MLModel.hpp"

namespace hazeon {

class ImageHazeonAlgorithm;
class VideoHazeonAlgorithm;

// One row of a model's output: centre x, centre y, width, height, score, face
// score, plate score, in pixels of the model's input.
using RawDetectionBox = std::array<float, 7>;

// A model's input size and its boxes, in pixels of that input.
using ModelResult = std::pair<platform::CGSize, std::vector<RawDetectionBox>>;

// The root of the detection machinery: the two models, their input sizes, the
// configuration, and the image and video algorithms that reach the models
// through it.
class HazeonAlgorithm : public std::enable_shared_from_this<HazeonAlgorithm> {
 public:
  using LoadCompletion = std::function<void(std::optional<platform::Error>)>;

  // A new algorithm with both models absent and its image and video algorithms
  // pointing back to it.
  static std::shared_ptr<HazeonAlgorithm> make(const HazeonConfiguration& configuration);

  // Each model goes once from absent to present; readers on other threads see
  // either absent or the complete model.
  std::shared_ptr<Hazeon_640> lowResModel() const;
  std::shared_ptr<Hazeon_1280> highResModel() const;

  const platform::CGSize littleModelSize{640, 640};
  const platform::CGSize modelSize{1280, 1280};
  std::optional<HazeonConfiguration> configuration;
  std::shared_ptr<VideoHazeonAlgorithm> videoAlgorithm;
  std::shared_ptr<ImageHazeonAlgorithm> imageAlgorithm;

  // Loads `name`.mlmodelc from `directory` into the model field the name
  // selects ("_640" or "_1280"). Calls `completion` once, on this thread,
  // before returning: no error, or HazeonError::failedToLoadModel.
  void loadModel(const platform::URL& from, const std::string& name, const LoadCompletion& completion);
  // Reports a failed model load: always failedToLoadModel, whatever the cause.
  static void reportLoadFailure(const platform::Error& error, const LoadCompletion& completion);

  // The rows of output "816" whose score is above `threshold`, scanned in
  // eight parallel parts.
  std::vector<RawDetectionBox> decodeOutput(const platform::MLMultiArray& output, float threshold) const;

  // Keeps, among boxes that overlap by the configuration's coverage rate or
  // more, the best-scored one. Highest score first.
  std::vector<RawDetectionBox> nonMaximumSuppression(const std::vector<RawDetectionBox>& boxes) const;
  // The boxes of the list, in order, that overlap `best` by less than `coverageRate`.
  static std::vector<RawDetectionBox> removeOverlapping(const RawDetectionBox& best,
                                                        const std::vector<RawDetectionBox>& boxes,
                                                        float coverageRate);
  // Stable sort, highest score first.
  static void sortByScore(std::vector<RawDetectionBox>& boxes);

  // Scales each model's boxes to `imageSize`, merges them, suppresses again and
  // makes elements of the survivors, highest score first.
  std::vector<DetectedElement> makeDetectedElements(const std::vector<ModelResult>& results,
                                                    std::optional<int64_t> frameIndex,
                                                    const platform::CGSize& imageSize) const;

 private:
  HazeonAlgorithm() = default;
  float coverageRate() const;

  // A plain lock rather than std::atomic<std::shared_ptr>: the models are read
  // once per frame, and GCC 12's atomic shared pointer is not ordered the way
  // ThreadSanitizer checks (its internal lock is released relaxed after a load).
  mutable std::mutex modelsMutex_;
  std::shared_ptr<Hazeon_640> lowResModel_;
  std::shared_ptr<Hazeon_1280> highResModel_;
};

// The rectangle of a box, widened to 64 bits.
platform::CGRect boxRect(const RawDetectionBox& box);

}  // namespace hazeon
