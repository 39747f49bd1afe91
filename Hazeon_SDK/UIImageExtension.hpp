#pragma once
// Operations the SDK adds to images.
#include <optional>

#include "platform/core/CGGeometry.hpp"
#include "platform/image/UIImage.hpp"

namespace hazeon {

// A canvas of exactly `size` pixels (scale 1, orientation up), black, with the
// image drawn upright at its top-left corner: at its size in points when it
// fits strictly inside, else shrunk by the larger of the two size ratios. None
// when the canvas cannot be drawn.
std::optional<platform::UIImage> fitToModelInput(const platform::UIImage& image, const platform::CGSize& size);

// The same canvas of `size`, drawn from `largerCanvas`, the image's canvas of a
// larger size, instead of from the image: the picture lands at the same place,
// resampled from far fewer pixels when the image is large.
std::optional<platform::UIImage> fitToModelInput(const platform::UIImage& image, const platform::CGSize& size,
                                                 const platform::UIImage& largerCanvas);

// The image blurred with a Gaussian of standard deviation `radius`, cut back to
// the image's own rectangle, with its scale and orientation. None when a step fails.
std::optional<platform::UIImage> gaussianBlurred(const platform::UIImage& image, float radius);

// The image's bitmap blurred by up to `radius` where `mask` is bright (none
// under black), with the image's scale and orientation. The mask is laid over
// the stored bitmap pixel for pixel. The image itself when a step fails.
platform::UIImage maskedVariableBlur(const platform::UIImage& image, const platform::UIImage& mask, float radius);

// `mask`, drawn over the upright picture of `image` in points, turned into the
// space of the image's stored bitmap: scaled to its pixels and given the
// inverse of its orientation, so that it covers in the bitmap what it covers
// in the upright picture. None when it cannot be drawn.
std::optional<platform::UIImage> maskForStoredBitmap(const platform::UIImage& mask, const platform::UIImage& image);

}  // namespace hazeon
