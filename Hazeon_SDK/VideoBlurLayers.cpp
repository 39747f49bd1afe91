// The blurred patches laid over each detected element of a video frame.

#include "Hazeon_SDK/ElementBlurRadius.hpp"
#include "Hazeon_SDK/VideoHazeonAlgorithm.hpp"

namespace hazeon {

std::vector<platform::GPULayer> VideoHazeonAlgorithm::makeBlurLayers(const std::vector<DetectedElement>& elements,
                                                                     const platform::GPUImage& sourceImage) const {
  // One crop and one blur operation serve the whole frame.
  platform::GPUCropFilter cropFilter;
  platform::GPUGaussianBlurFilter blurFilter;
  std::vector<platform::GPULayer> layers;
  for (const DetectedElement& element : elements) {
    if (auto layer = makeBlurLayer(element, blurFilter, cropFilter, sourceImage)) layers.push_back(std::move(*layer));
  }
  return layers;
}

std::optional<platform::GPULayer> VideoHazeonAlgorithm::makeBlurLayer(const DetectedElement& element,
                                                                      platform::GPUGaussianBlurFilter& blurFilter,
                                                                      platform::GPUCropFilter& cropFilter,
                                                                      const platform::GPUImage& sourceImage) const {
  const platform::CGRect& rect = element.rect;
  blurFilter.radius = elementBlurRadius(rect);
  if (!isBlurrable(rect)) return std::nullopt;

  cropFilter.region = rect;
  cropFilter.inputImage = sourceImage;
  const std::optional<platform::GPUImage> cropped = cropFilter.outputImage();
  if (!cropped) return std::nullopt;

  // Faces get an almost round patch, plates a rounded rectangle.
  const double divisor = element.objectType == DetectedElement::DetectionType::face ? 2 : 4;
  platform::GPURoundCornerFilter roundCorner;
  roundCorner.cornerRadius = platform::CornerRadius(static_cast<float>(rect.size.width / divisor));
  roundCorner.cornerCurve = platform::CornerCurve::continuous;

  // Rounding before the blur keeps the frame around the element out of the
  // patch; rounding after it gives the patch its clean edge.
  roundCorner.inputImage = cropped;
  blurFilter.inputImage = roundCorner.outputImage();
  roundCorner.inputImage = blurFilter.outputImage();
  const std::optional<platform::GPUImage> content = roundCorner.outputImage();
  if (!content) return std::nullopt;

  return platform::GPULayer(*content, rect, platform::BlendMode::normal);
}

}  // namespace hazeon
