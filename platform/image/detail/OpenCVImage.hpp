#pragma once
// For platform/ sources only: the OpenCV matrix behind a bitmap. The engine
// never includes this header.

#include <atomic>
#include <opencv2/core.hpp>

#include "platform/image/CGImage.hpp"

namespace platform {

struct CGImage::Impl {
  cv::Mat rgba;                      // CV_8UC4, never written after construction
  mutable std::atomic<int> opaque{-1};  // -1 unknown, 0 no, 1 yes
};

namespace detail {

// The bitmap's pixels as a read-only CV_8UC4 matrix, without copying.
inline const cv::Mat& matOf(const CGImage& image) { return image.impl().rgba; }

// A bitmap that takes over `rgba` (CV_8UC4); the caller must not write to the
// matrix's pixels afterwards. `opaque` may say that alpha is 255 everywhere.
CGImagePtr makeCGImage(cv::Mat rgba, bool knownOpaque = false);

}  // namespace detail
}  // namespace platform
