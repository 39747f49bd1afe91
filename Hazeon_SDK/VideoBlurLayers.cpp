// The blurred patches laid over each detected element of a video frame.

#include <algorithm>
#include <cmath>

#include "Hazeon_SDK/ElementBlurRadius.hpp"
#include "Hazeon_SDK/VideoHazeonAlgorithm.hpp"

namespace hazeon {

namespace {

// The part of an element's patch along one axis that can show in the frame.
// The patch is the element's crop, `pixels` pixels over its length; a blur
// only carries a pixel `reach` pixels, so what lies beyond the frame widened
// by that much never reaches a pixel that shows. Working on the rest keeps a
// patch near the frame's size however large the element, and leaves every
// pixel that shows as it would be from the whole.
struct AxisWindow {
  // Where the kept pixels start and how long they are, in frame pixels.
  double origin;
  double length;
  // Where the whole patch starts and how many pixels it has, counted in
  // kept pixels from `origin`.
  double patchOrigin;
  double patchPixels;
  bool cut;
};

double positiveRemainder(double a, double b) {
  const double r = std::fmod(a, b);
  return r < 0 ? r + b : r;
}

// A value that stands for a whole number of pixels, freed of rounding.
double snapToWhole(double v) {
  const double whole = std::round(v);
  return std::fabs(v - whole) < 1e-6 ? whole : v;
}

AxisWindow axisWindow(double origin, double length, double low, double high) {
  const double pixels = std::round(length);
  const double end = origin + length;
  if (pixels < 1 || (origin >= low && end <= high)) return {origin, length, 0, pixels, false};

  const double pitch = length / pixels;
  double first = origin;
  if (origin < low) {
    // The patch's pixels start at origin + k · pitch; take the last such start
    // at or before `low`. Both remainders are exact, so an origin far out
    // loses no precision.
    first = low - positiveRemainder(std::fmod(low, pitch) - std::fmod(origin, pitch), pitch);
    // A patch that ends before `low` keeps its last pixel, which shows nothing.
    first = std::min(first, end - pitch);
  }
  const double count = end <= high ? std::round((end - first) / pitch) : std::ceil((high - first) / pitch);
  const double kept = std::max(1.0, count);
  return {first, kept * pitch, snapToWhole((origin - first) / pitch), pixels, true};
}

}  // namespace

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

  // A pixel of the frame reads the patch a pixel around it, the patch's blur
  // reads `reach` pixels around that, and the crop one more.
  const double margin = platform::GPUGaussianBlurFilter::reach(blurFilter.radius) + 3;
  const AxisWindow across = axisWindow(rect.origin.x, rect.size.width, -margin, sourceImage.width() + margin);
  const AxisWindow down = axisWindow(rect.origin.y, rect.size.height, -margin, sourceImage.height() + margin);
  const platform::CGRect region(across.origin, down.origin, across.length, down.length);
  // Where the whole patch lies, in pixels of the part worked on.
  std::optional<platform::CGRect> wholePatch;
  if (across.cut || down.cut) {
    wholePatch = platform::CGRect(across.patchOrigin, down.patchOrigin, across.patchPixels, down.patchPixels);
  }

  // Beyond the frame the patch goes on as the frame's edge: transparency
  // there would be blurred into the patch and let the sharp frame show
  // through along the edge of an element the edge cuts.
  cropFilter.region = region;
  cropFilter.beyondInput = platform::GPUCropFilter::BeyondInput::edgeCopies;
  cropFilter.wholeRect = wholePatch;
  cropFilter.inputImage = sourceImage;
  const std::optional<platform::GPUImage> cropped = cropFilter.outputImage();
  if (!cropped) return std::nullopt;

  // Faces get an almost round patch, plates a rounded rectangle.
  const double divisor = element.objectType == DetectedElement::DetectionType::face ? 2 : 4;
  platform::GPURoundCornerFilter roundCorner;
  roundCorner.cornerRadius = platform::CornerRadius(static_cast<float>(rect.size.width / divisor));
  roundCorner.cornerCurve = platform::CornerCurve::continuous;
  roundCorner.maskRect = wholePatch;

  // Rounding before the blur keeps the frame around the element out of the
  // patch; rounding after it gives the patch its clean edge.
  roundCorner.inputImage = cropped;
  blurFilter.inputImage = roundCorner.outputImage();
  roundCorner.inputImage = blurFilter.outputImage();
  const std::optional<platform::GPUImage> content = roundCorner.outputImage();
  if (!content) return std::nullopt;

  return platform::GPULayer(*content, region, platform::BlendMode::normal);
}

}  // namespace hazeon
