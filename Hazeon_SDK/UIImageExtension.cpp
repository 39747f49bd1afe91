#include "Hazeon_SDK/UIImageExtension.hpp"

#include <algorithm>

#include "platform/image/CIFilter.hpp"
#include "platform/image/CIImage.hpp"
#include "platform/image/GraphicsContext.hpp"

namespace hazeon {

using platform::CGRect;
using platform::CGSize;
using platform::UIImage;

namespace {

// How much an image of `source` points is shrunk on a canvas of `size`: not at
// all when it fits strictly inside, else by the larger of the two ratios.
double shrinkFactor(const CGSize& source, const CGSize& size) {
  if (size.height > source.height && size.width > source.width) return 1;
  return std::max(source.width / size.width, source.height / size.height);
}

// A black canvas of `size` with `image` drawn upright in `drawn`.
std::optional<UIImage> drawCanvas(const UIImage& image, const CGSize& size, const CGRect& drawn) {
  // An opaque context starts black: no fill needed.
  auto context = platform::GraphicsContext::make(size, true);
  if (!context) return std::nullopt;
  if (image.cgImage()) context->draw(image, drawn);
  return context->makeImage();
}

}  // namespace

std::optional<UIImage> fitToModelInput(const UIImage& image, const CGSize& size) {
  const CGSize source = image.size();
  const double factor = shrinkFactor(source, size);
  if (factor != 1 && !image.cgImage()) return std::nullopt;
  // Drawn upright, in points: the detections, scaled back by the same factor,
  // then lie in the image's upright size whatever its orientation and scale.
  return drawCanvas(image, size, CGRect(0, 0, source.width / factor, source.height / factor));
}

std::optional<UIImage> fitToModelInput(const UIImage& image, const CGSize& size, const UIImage& largerCanvas) {
  const CGSize source = image.size();
  const CGSize larger = largerCanvas.size();
  const double relative = shrinkFactor(source, size) / shrinkFactor(source, larger);
  // Only a canvas that must shrink the picture further gains anything.
  if (!(relative > 1) || !largerCanvas.cgImage()) return fitToModelInput(image, size);
  // The larger canvas is black beyond the picture, so shrinking all of it by
  // the relative factor puts the picture where a direct drawing would.
  return drawCanvas(largerCanvas, size, CGRect(0, 0, larger.width / relative, larger.height / relative));
}

std::optional<UIImage> gaussianBlurred(const UIImage& image, float radius) {
  platform::CIContext context;
  platform::CIImage input(image);
  auto filter = platform::CIFilter::named("CIGaussianBlur");
  if (!filter) return std::nullopt;
  filter->setValue(input, platform::kCIInputImageKey);
  filter->setValue(static_cast<double>(radius), platform::kCIInputRadiusKey);
  auto output = filter->outputImage();
  if (!output) return std::nullopt;
  // The blur spreads beyond the image; render only the image's own rectangle.
  auto bitmap = context.createCGImage(*output, input.extent());
  if (!bitmap) return std::nullopt;
  return UIImage(bitmap, image.scale(), image.imageOrientation());
}

UIImage maskedVariableBlur(const UIImage& image, const UIImage& mask, float radius) {
  platform::CIContext context;
  platform::CIImage input(image);
  platform::CIImage maskImage(mask.cgImage());
  auto filter = platform::CIFilter::named("CIMaskedVariableBlur");
  if (!filter) return image;
  filter->setValue(input, platform::kCIInputImageKey);
  filter->setValue(maskImage, platform::kCIInputMaskKey);
  filter->setValue(static_cast<double>(radius), platform::kCIInputRadiusKey);
  auto output = filter->outputImage();
  if (!output) return image;
  auto bitmap = context.createCGImage(*output, input.extent());
  if (!bitmap) return image;
  return UIImage(bitmap, image.scale(), image.imageOrientation());
}

namespace {

// The orientation that undoes `o`: the quarter turns swap, every other one is
// its own inverse.
UIImage::Orientation inverse(UIImage::Orientation o) {
  switch (o) {
    case UIImage::Orientation::left: return UIImage::Orientation::right;
    case UIImage::Orientation::right: return UIImage::Orientation::left;
    default: return o;
  }
}

bool quarterTurn(UIImage::Orientation o) {
  return o == UIImage::Orientation::left || o == UIImage::Orientation::right ||
         o == UIImage::Orientation::leftMirrored || o == UIImage::Orientation::rightMirrored;
}

}  // namespace

std::optional<UIImage> maskForStoredBitmap(const UIImage& mask, const UIImage& image) {
  if (!image.cgImage() || !mask.cgImage()) return std::nullopt;
  const int storedWidth = image.cgImage()->width();
  const int storedHeight = image.cgImage()->height();
  const bool turned = quarterTurn(image.imageOrientation());
  const CGSize upright{double(turned ? storedHeight : storedWidth), double(turned ? storedWidth : storedHeight)};

  UIImage scaled = mask;
  if (mask.cgImage()->width() != upright.width || mask.cgImage()->height() != upright.height) {
    auto context = platform::GraphicsContext::make(upright, true);  // starts black
    if (!context) return std::nullopt;
    context->draw(mask, CGRect(0, 0, upright.width, upright.height));
    scaled = context->makeImage();
  }
  if (image.imageOrientation() == UIImage::Orientation::up) return scaled;
  auto stored = UIImage(scaled.cgImage(), 1, inverse(image.imageOrientation())).uprightCGImage();
  if (!stored) return std::nullopt;
  return UIImage(stored);
}

}  // namespace hazeon
