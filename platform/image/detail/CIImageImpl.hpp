#pragma once
// For platform/ sources only: what a CIImage holds.

#include <opencv2/core.hpp>

#include "platform/image/CIImage.hpp"

namespace platform {

struct CIImage::Impl {
  cv::Mat premultiplied;  // CV_8UC4, colour premultiplied by alpha; never written once shared
  int x = 0;              // position of the top-left pixel in the plane
  int y = 0;
  bool opaque = false;    // alpha 255 everywhere
};

namespace detail {

inline CIImage makeCIImage(cv::Mat premultiplied, int x, int y, bool opaque) {
  auto impl = std::make_shared<CIImage::Impl>();
  impl->premultiplied = std::move(premultiplied);
  impl->x = x;
  impl->y = y;
  impl->opaque = opaque;
  return CIImage(std::shared_ptr<const CIImage::Impl>(std::move(impl)));
}

}  // namespace detail
}  // namespace platform
