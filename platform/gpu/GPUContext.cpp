/*
 * Renders a GPUImage into 8-bit four-channel memory. The destination is wrapped as a cv::Mat
 * without copying, and the image writes its pixels into it. Alpha is then divided out and the
 * channels reordered as asked. The overload that returns a bitmap allocates a tightly packed
 * buffer and goes the same way.
 */
#include "platform/gpu/GPUContext.hpp"

#include <algorithm>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include "platform/gpu/GPUImageImpl.hpp"

namespace platform {

namespace {

// In place; opaque and fully transparent pixels, the common ones, need no work.
void unpremultiply(cv::Mat& pixels) {
  cv::parallel_for_(cv::Range(0, pixels.rows), [&](const cv::Range& rows) {
    for (int y = rows.start; y < rows.end; ++y) {
      uint8_t* p = pixels.ptr<uint8_t>(y);
      for (int x = 0; x < 4 * pixels.cols; x += 4) {
        const int a = p[x + 3];
        if (a == 255 || a == 0) continue;
        // Rounds to the nearest value and clamps at 255: colour 64 at alpha 128 gives (16320 + 64)
        // / 128 = 128.
        for (int c = 0; c < 3; ++c) p[x + c] = static_cast<uint8_t>(std::min(255, (p[x + c] * 255 + a / 2) / a));
      }
    }
  });
}

}  // namespace

GPUContext::GPUContext() = default;

// In OpenCV, -1 restores the default thread count.
void GPUContext::setThreadCount(int count) { cv::setNumThreads(count > 0 ? count : -1); }

std::optional<RGBA8Bitmap> GPUContext::render(const GPUImage& image) const {
  RGBA8Bitmap bitmap;
  bitmap.width = image.width();
  bitmap.height = image.height();
  try {
    // width * height * 4 is computed in size_t; an allocation failure gives none.
    bitmap.pixels.resize(static_cast<std::size_t>(bitmap.width) * bitmap.height * 4);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
  if (!render(image, bitmap.pixels.data(), static_cast<std::size_t>(bitmap.width) * 4)) return std::nullopt;
  return bitmap;
}

bool GPUContext::render(const GPUImage& image, uint8_t* destination, std::size_t bytesPerRow, PixelOrder order,
                        AlphaStorage alpha) const {
  if (destination == nullptr || bytesPerRow < static_cast<std::size_t>(image.width()) * 4) return false;
  try {
    // The Mat takes the caller's row stride, so any bytes past 4 * width in a row are not part of
    // it.
    cv::Mat out(image.height(), image.width(), CV_8UC4, destination, bytesPerRow);
    image.impl().writePixels(out);
    if (alpha == AlphaStorage::straight) unpremultiply(out);
    if (order == PixelOrder::bgra) cv::cvtColor(out, out, cv::COLOR_RGBA2BGRA);
    return true;
  } catch (const cv::Exception&) {
    return false;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // namespace platform
