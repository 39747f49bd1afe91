#include "Hazeon_SDK/ImageHazeonAlgorithm.hpp"

#include <cmath>
#include <iostream>
#include <limits>

#include "Hazeon_SDK/ElementBlurRadius.hpp"
#include "Hazeon_SDK/HazeonAlgorithm.hpp"
#include "Hazeon_SDK/HazeonError.hpp"
#include "Hazeon_SDK/UIImageExtension.hpp"
#include "platform/image/GraphicsContext.hpp"
#include "platform/image/PhotoAlbum.hpp"
#include "platform/ml/MLModel.hpp"

namespace hazeon {

using platform::CGRect;
using platform::CGSize;
using platform::Result;
using platform::UIImage;

namespace {

// The model input made from a canvas: the whole canvas at `size` x `size`
// pixels in 32-bit ARGB. Throws platform::MLModelError.
HazeonModelInput makeInput(const UIImage& canvas, int size) {
  const auto& bitmap = canvas.cgImage();
  auto value = platform::MLFeatureValue::image(bitmap->data(), bitmap->width(), bitmap->height(), bitmap->bytesPerRow(),
                                               size, size, platform::kCVPixelFormatType_32ARGB);
  return HazeonModelInput(value.imageBufferValue());
}

void fillShape(platform::GraphicsContext& context, const DetectedElement& element) {
  const CGRect& rect = element.rect;
  switch (element.objectType) {
    case DetectedElement::DetectionType::plate:
      context.fillRoundedRect(rect.standardized(), rect.height() * 0.5);
      break;
    case DetectedElement::DetectionType::face:
      // Every finite component has a whole number toward zero, however
      // large; the drawing clips to the mask before anything becomes a pixel
      // index, so a face far out or huge is drawn where it lies.
      context.fillEllipse(CGRect(std::trunc(rect.origin.x), std::trunc(rect.origin.y), std::trunc(rect.size.width),
                                 std::trunc(rect.size.height))
                              .standardized());
      break;
  }
}

}  // namespace

void ImageHazeonAlgorithm::detectObjects(const UIImage& image,
                                         const std::function<void(Result<ImagePredictionResult>)>& completion) const {
  using R = Result<ImagePredictionResult>;
  const CGSize imageSize = image.size();
  // Held to the end, so that the models stay alive whatever the facade does meanwhile.
  const std::shared_ptr<HazeonAlgorithm> algorithm = hazeonAlgorithm.lock();
  if (!algorithm) return completion(R::failure(HazeonError::unableToProcessImage()));

  // A failed input or prediction is written out and handed on as it is.
  auto reportRuntimeError = [&](const platform::MLModelError& error) {
    std::cout << platform::localizedDescription(error) << "\n";
    completion(R::failure(error));
  };

  std::shared_ptr<HazeonModelOutput> highResOutput, lowResOutput;
  try {
    auto canvas = fitToModelInput(image, algorithm->modelSize);
    if (!canvas) return completion(R::failure(HazeonError::unableToProcessImage()));
    auto input = makeInput(*canvas, static_cast<int>(algorithm->modelSize.width));
    if (auto model = algorithm->highResModel()) highResOutput = model->prediction(input, platform::MLPredictionOptions{});

    auto littleCanvas = fitToModelInput(image, algorithm->littleModelSize, *canvas);
    if (!littleCanvas) return completion(R::failure(HazeonError::unableToProcessImage()));
    auto littleInput = makeInput(*littleCanvas, static_cast<int>(algorithm->littleModelSize.width));
    if (auto model = algorithm->lowResModel()) lowResOutput = model->prediction(littleInput, platform::MLPredictionOptions{});
  } catch (const platform::MLModelError& error) {
    return reportRuntimeError(error);
  }
  if (!highResOutput || !lowResOutput) return completion(R::failure(HazeonError::unableToProcessImage()));
  auto highResTable = highResOutput->_816();
  auto lowResTable = lowResOutput->_816();
  if (!highResTable || !lowResTable) {
    return reportRuntimeError(platform::MLModelError{platform::MLModelError::Code::featureType,
                                                     "The model gave no multi-array output \"816\""});
  }

  const float threshold = configuration.strongThresholdScore;
  auto highResBoxes = algorithm->nonMaximumSuppression(algorithm->decodeOutput(*highResTable, threshold));
  auto lowResBoxes = algorithm->nonMaximumSuppression(algorithm->decodeOutput(*lowResTable, threshold));
  ImagePredictionResult result;
  result.detectedElements = algorithm->makeDetectedElements(
      {{algorithm->littleModelSize, std::move(lowResBoxes)}, {algorithm->modelSize, std::move(highResBoxes)}},
      std::nullopt, imageSize);
  completion(R::success(std::move(result)));
}

std::optional<UIImage> ImageHazeonAlgorithm::makeMask(const CGSize& size, const std::vector<DetectedElement>& elements) {
  auto context = platform::GraphicsContext::make(size, true);  // starts black
  if (!context) return std::nullopt;
  context->setFillColor(platform::UIColor::white());
  for (const auto& element : elements) {
    if (isBlurrable(element.rect)) fillShape(*context, element);
  }
  return context->makeImage();
}

void ImageHazeonAlgorithm::anonymize(const UIImage& image, const ImagePredictionResult& predictionResult,
                                     const std::function<void(Result<UIImage>)>& completion) const {
  using R = Result<UIImage>;
  const CGSize size = image.size();
  auto mask = makeMask(size, predictionResult.detectedElements);
  if (!mask) return completion(R::failure(HazeonError::unableToProcessImage()));
  auto blurredMask = gaussianBlurred(*mask, 4);
  if (!blurredMask) return completion(R::failure(HazeonError::unableToProcessImage()));
  platform::UIImageWriteToSavedPhotosAlbum(*blurredMask);

  // The mean radius of the elements that the mask shows; not a number when
  // there is none, which blurs nothing.
  float radius = std::numeric_limits<float>::quiet_NaN();
  float sum = 0;
  int counted = 0;
  for (const auto& element : predictionResult.detectedElements) {
    if (!isBlurrable(element.rect)) continue;
    sum += elementBlurRadius(element.rect);
    ++counted;
  }
  if (counted > 0) radius = sum / static_cast<float>(counted);

  // The mask is drawn in the upright picture's points; the blur works on the
  // stored bitmap, which may be turned, mirrored or of another scale.
  auto storedMask = maskForStoredBitmap(*blurredMask, image);
  if (!storedMask) return completion(R::failure(HazeonError::unableToProcessImage()));
  completion(R::success(maskedVariableBlur(image, *storedMask, radius)));
}

}  // namespace hazeon
