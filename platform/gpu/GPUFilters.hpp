#pragma once
// Image operations of the image-processing facility. Each is an object with
// settings and an input; `outputImage()` describes the result of the settings
// and input of that moment, so an operation can be changed and reused without
// touching outputs already taken. The pixels are computed when needed (see
// GPUImage).

#include <memory>
#include <optional>

#include "platform/core/CGGeometry.hpp"
#include "platform/gpu/GPUImage.hpp"

namespace platform {

// The input's pixels inside `region` (pixels of the input, origin at the top
// left), as an image of the region's width and height each rounded to the
// nearest whole number (halves away from zero), sampled bilinearly; parts of
// the region outside the input are read as `beyondInput` says. No image
// without input, when the rounded width or height is 0 or less or above
// GPUImage::maximumSide, or when the region is not finite.
class GPUCropFilter {
 public:
  // What the crop reads beyond the input's edges, also where a bilinear read
  // straddles an edge.
  enum class BeyondInput {
    // Fully transparent pixels.
    transparent,
    // Copies of the nearest edge pixel, as if the input went on unchanged
    // (the way the Gaussian blur treats its own input's edges).
    edgeCopies,
  };

  CGRect region;
  BeyondInput beyondInput = BeyondInput::transparent;
  // Where a larger crop's output lies, in pixels of this one's, when the
  // region is a window onto it: a whole number of pixels away, with this
  // one's pixel size. The window is then read at the very positions the
  // larger crop reads, so that it gets the same pixels as the same part of
  // it. The region's own output when none.
  std::optional<CGRect> wholeRect;
  std::optional<GPUImage> inputImage;

  std::optional<GPUImage> outputImage() const;
};

// The input blurred in all four channels with a Gaussian whose standard
// deviation, in pixels, is `radius` rounded up to a whole number (at most
// `maximumDeviation`); pixels beyond the input's edges repeat the nearest edge
// pixel. Deviations above 3 are built from box filters of the same total
// variance, whose shape is within a few percent of the Gaussian's. Same size as the input. The input itself when the rounded radius is
// 0 or less or not a number; no image without input.
class GPUGaussianBlurFilter {
 public:
  static constexpr int maximumDeviation = 256;

  // The middle of a patch, which a blur wide beside the patch thins out
  // along with the rest of it. Rectangles hold the pixels whose centres lie
  // in them.
  struct OpaqueMiddle {
    // Where the blur leaves a patch it has not thinned fully opaque.
    CGRect core;
    // What is made fully opaque in a thinned patch.
    CGRect part;
    // For an input that is a window onto a larger image whose core or part
    // lies elsewhere in that: an image holding it, blurred alike, in whose
    // pixels it is given. In the output's own pixels when none.
    std::optional<GPUImage> coreImage = std::nullopt;
    std::optional<GPUImage> partImage = std::nullopt;
  };

  float radius = 0;
  // Keeps a patch that the blur has thinned hiding what lies under its
  // middle: a blur spreads the transparency around a patch that is small
  // beside its deviation over all of it, and what the patch covers would
  // show through. An output fully opaque throughout the core comes out as
  // without this. Otherwise its opacity is stretched by the factor that makes
  // the least opaque pixel of the part fully opaque, up to full opacity, each
  // pixel keeping its colour, so the patch's soft edge keeps its shape; a
  // faint patch is blurred with more precision than an output pixel holds,
  // so that it keeps its colours. An output with a fully transparent pixel
  // in the part, or no pixel in the core or the part, comes out as without
  // this.
  std::optional<OpaqueMiddle> opaqueMiddle;
  std::optional<GPUImage> inputImage;

  std::optional<GPUImage> outputImage() const;

  // How far, in pixels along each axis, an output pixel of a blur with that
  // radius draws from its input: pixels farther than this from the input's
  // edges come out the same however the input would go on beyond them.
  static int reach(float radius);
};

enum class CornerCurve {
  // Quarter circles.
  circular,
  // A smoother corner whose curvature grows gradually from the straight edge,
  // starting about 1.5 radii from the corner along each edge.
  continuous,
};

struct CornerRadius {
  float topLeft = 0;
  float topRight = 0;
  float bottomLeft = 0;
  float bottomRight = 0;

  CornerRadius() = default;
  explicit CornerRadius(float all) : topLeft(all), topRight(all), bottomLeft(all), bottomRight(all) {}
  CornerRadius(float topLeft, float topRight, float bottomLeft, float bottomRight)
      : topLeft(topLeft), topRight(topRight), bottomLeft(bottomLeft), bottomRight(bottomRight) {}
};

// The input with its alpha multiplied by a rounded-rectangle mask as large as
// the image (or as `maskRect`): 1 inside, 0 beyond the rounded corners,
// anti-aliased in between.
// The colours keep their value (in premultiplied storage they scale with the
// alpha). Where the corner regions of two corners overlap, the smaller mask
// value holds. A radius of 0 or less (or not a number) leaves its corner
// square; the input itself when no corner is rounded. No image without input.
class GPURoundCornerFilter {
 public:
  CornerRadius cornerRadius;
  CornerCurve cornerCurve = CornerCurve::circular;
  // Where the rounded rectangle lies, in pixels of the input, when the input
  // is a window onto a larger image: pixels outside it become transparent.
  // The input's own bounds when none.
  std::optional<CGRect> maskRect;
  std::optional<GPUImage> inputImage;

  std::optional<GPUImage> outputImage() const;

 private:
  struct MaskCache;
  mutable std::shared_ptr<MaskCache> maskCache_;
};

}  // namespace platform
