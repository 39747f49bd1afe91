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

// Pixels [first, end) of a patch along one axis.
struct PixelSpan {
  double first;
  double end;
};

// The middle `fraction` of a patch of `pixels` pixels along one axis, and at
// least its middle pixel or two.
PixelSpan middleSpan(double pixels, double fraction) {
  return {std::min(std::floor((pixels - 1) / 2), std::ceil((1 - fraction) / 2 * pixels - 0.5)),
          std::max(std::floor(pixels / 2) + 1, std::ceil((1 + fraction) / 2 * pixels - 0.5))};
}

// The middle fifth of a patch comes out of the blur fully opaque unless the
// blur is wide beside the element; such a thinned patch is made fully opaque
// over its middle two fifths, which leaves the rest for its soft edge.
constexpr double kOpaqueCore = 0.2;
constexpr double kOpaquePart = 0.4;

// The rectangle of the middle `fraction` of a patch, in its pixels.
platform::CGRect middleRect(double pixelsAcross, double pixelsDown, double fraction) {
  const PixelSpan across = middleSpan(pixelsAcross, fraction);
  const PixelSpan down = middleSpan(pixelsDown, fraction);
  return {across.first, down.first, across.end - across.first, down.end - down.first};
}

// The pixels a blur draws on for one pixel of a patch along one axis,
// clipped to the patch: where an element worked on through a window finds
// how opaque its whole patch is there.
struct AxisProbe {
  // Where the pixels start and how long they are, in frame pixels.
  double origin;
  double length;
  // Where the whole patch starts, counted in these pixels from `origin`.
  double patchOrigin;
  // The pixel probed, counted alike.
  double probed;
};

AxisProbe axisProbe(double origin, double length, double pixel, int reach) {
  const double pixels = std::round(length);
  const double pitch = length / pixels;
  const double first = std::max(0.0, pixel - reach - 1);
  const double end = std::min(pixels, pixel + reach + 2);
  return {origin + first * pitch, (end - first) * pitch, -first, pixel - first};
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

  // A blur much wider than the element thins the whole patch out, and the
  // sharp frame would show through its middle. A window onto a larger patch
  // finds how opaque the whole patch's middle is at its first corner, made
  // alike: the patch is symmetric about its middle, and the blur of its
  // rounded shape fades outwards from there.
  const double pixelsAcross = std::round(rect.size.width);
  const double pixelsDown = std::round(rect.size.height);
  platform::GPUGaussianBlurFilter::OpaqueMiddle middle{middleRect(pixelsAcross, pixelsDown, kOpaqueCore),
                                                       middleRect(pixelsAcross, pixelsDown, kOpaquePart)};
  if (wholePatch) {
    const int reach = platform::GPUGaussianBlurFilter::reach(blurFilter.radius);
    const auto probe = [&](platform::CGRect& corner) -> std::optional<platform::GPUImage> {
      const AxisProbe across = axisProbe(rect.origin.x, rect.size.width, corner.origin.x, reach);
      const AxisProbe down = axisProbe(rect.origin.y, rect.size.height, corner.origin.y, reach);
      const platform::CGRect patch(across.patchOrigin, down.patchOrigin, pixelsAcross, pixelsDown);
      corner = platform::CGRect(across.probed, down.probed, 1, 1);
      // Read for its opacity, which a frame's pixels, opaque, do not vary:
      // the window's alignment with the whole patch is not needed here.
      cropFilter.region = platform::CGRect(across.origin, down.origin, across.length, down.length);
      cropFilter.wholeRect = std::nullopt;
      roundCorner.maskRect = patch;
      roundCorner.inputImage = cropFilter.outputImage();
      return roundCorner.outputImage();
    };
    middle.coreImage = probe(middle.core);
    middle.partImage = probe(middle.part);
    roundCorner.maskRect = wholePatch;
  }
  const bool probed = !wholePatch || (middle.coreImage && middle.partImage);
  blurFilter.opaqueMiddle = probed ? std::optional(middle) : std::nullopt;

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
