#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "Hazeon_SDK/DetectedElement.hpp"
#include "Hazeon_SDK/HazeonConfiguration.hpp"
#include "Hazeon_SDK/PredictionResult.hpp"
#include "platform/core/CGGeometry.hpp"
#include "platform/core/Result.hpp"
#include "platform/image/UIImage.hpp"

namespace hazeon {

class HazeonAlgorithm;

// Detection and blurring of still images. Made and owned by a HazeonAlgorithm,
// which it reaches through a weak back-reference.
//
// Every rectangle here is in the image's size in points with its orientation
// applied (UIImage::size), origin at the top left.
class ImageHazeonAlgorithm {
 public:
  ImageHazeonAlgorithm(std::weak_ptr<HazeonAlgorithm> hazeonAlgorithm, HazeonConfiguration configuration)
      : hazeonAlgorithm(std::move(hazeonAlgorithm)), configuration(configuration) {}

  // Both call their completion exactly once, on this thread, before returning.
  void detectObjects(const platform::UIImage& image,
                     const std::function<void(platform::Result<ImagePredictionResult>)>& completion) const;
  void anonymize(const platform::UIImage& image, const ImagePredictionResult& predictionResult,
                 const std::function<void(platform::Result<platform::UIImage>)>& completion) const;

  // A black image of `size` at one pixel per point with a white oval for each
  // face and a white capsule for each plate whose rectangle is blurrable
  // (isBlurrable); none without a drawing context.
  static std::optional<platform::UIImage> makeMask(const platform::CGSize& size,
                                                   const std::vector<DetectedElement>& elements);

  // Empty once the owning algorithm is gone.
  std::weak_ptr<HazeonAlgorithm> hazeonAlgorithm;
  HazeonConfiguration configuration;
};

}  // namespace hazeon
