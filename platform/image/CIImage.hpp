#pragma once
// Images for the filters of ImageFilters.hpp and CIFilter.hpp: a bitmap placed
// at a position in an unbounded plane (its extent), with the plane transparent
// outside it. Coordinates are pixels, x to the right and y downwards, like
// everything else here. Immutable; copies share the pixels.

#include <memory>

#include "platform/core/CGGeometry.hpp"
#include "platform/image/CGImage.hpp"
#include "platform/image/UIImage.hpp"

namespace platform {

class CIImage {
 public:
  // A bitmap placed with its top-left corner at (0, 0).
  explicit CIImage(const CGImagePtr& cgImage);
  // The image's stored bitmap, as it is (its orientation and scale are not
  // applied), at (0, 0). An image without a bitmap gives an empty extent.
  explicit CIImage(const UIImage& image);

  // Where the image has pixels; whole numbers.
  CGRect extent() const;

  struct Impl;
  explicit CIImage(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  const Impl& impl() const { return *impl_; }

 private:
  std::shared_ptr<const Impl> impl_;
};

// Renders images into bitmaps.
class CIContext {
 public:
  // The pixels of `image` within `rect` (rounded outwards to whole pixels) as
  // a new bitmap; transparent where `rect` goes beyond the image's extent.
  // Null when `rect` is empty or not finite.
  CGImagePtr createCGImage(const CIImage& image, const CGRect& rect) const;
};

}  // namespace platform
